// A full disk under the state files, as an SD card ends up after enough releases: an ext4
// file system on a loop device that the test fills to its last block (or its last inode),
// then frees again. A save that fails must leave the previous file whole and no temporary
// file; the reconciler keeps running from memory and says so once, and once again when a
// save succeeds; the disk figures of telemetry show the file system full.
//
// ext4 rather than a small tmpfs: it is what devices run, and it shows the faults of its
// own (space that a write only reserves, freed blocks that come back at the next commit).
// Needs root, mkfs.ext4, losetup and loop devices; without them the tests skip and say why.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/process.h"
#include "power/loop_disk.h"
#include "power/power_files.h"
#include "reconcile/reconciler.h"
#include "support.h"
#include "telemetry/telemetry.h"

namespace ravo::power {
namespace {

// errno for the next flushes of regular files on the device `fault_dev`; 0 lets them through.
std::atomic<int> fsync_fault{0};
std::atomic<dev_t> fault_dev{0};

}  // namespace
}  // namespace ravo::power

// This program's fsync: storage that runs out of room only at the flush (thin-provisioned
// or network storage) is a fault that no local file system gives on demand.
extern "C" int fsync(int fd) {
    if (int e = ravo::power::fsync_fault.load(); e != 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == ravo::power::fault_dev.load()) {
            errno = e;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ravo::power {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Large enough that the disk figures, in tenths of a GB, are not 0; sparse and filled
// with allocations, not data, so it costs little.
constexpr std::uint64_t kImageBytes = 256ull << 20;
constexpr int kBlock = 4096;

// A small disk with few inodes and no blocks kept for root (the agent runs as root and
// would write into them).
class SmallDisk : public LoopDisk {
public:
    SmallDisk()
        : LoopDisk({kImageBytes, {"-b", std::to_string(kBlock), "-m", "0", "-N", "64", "-E", "nodiscard"}}) {}

    // Empty when the disk is mounted; otherwise why this machine cannot have one.
    std::string make() {
        if (auto why = LoopDisk::make(); !why.empty()) return why;
        fs::create_directories(fill_dir());
        struct stat st {};
        if (::stat(root().c_str(), &st) != 0) return "stat " + root() + ": " + strerror(errno);
        dev_id_ = st.st_dev;
        return "";
    }

    dev_t device() const { return dev_id_; }

    // Takes every free block: one file allocated as far as it goes, then small writes until
    // not one more block is to be had, also once reservations that a flush releases are back.
    void fill_blocks() {
        int fd = ::open((fill_dir() + "/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        off_t off = 0;
        for (off_t len = static_cast<off_t>(kImageBytes); len >= kBlock;) {
            if (::fallocate(fd, 0, off, len) == 0) {
                off += len;
            } else {
                ASSERT_EQ(errno, ENOSPC) << strerror(errno);
                len /= 2;
            }
        }
        ::close(fd);
        const std::string chunk(kBlock, 'f');
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 20) << "the file system keeps finding room";
            size_t added = 0;
            int small = ::open((fill_dir() + "/small").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ASSERT_GE(small, 0) << strerror(errno);
            for (;;) {
                ssize_t n = ::write(small, chunk.data(), chunk.size());
                if (n <= 0) break;
                added += static_cast<size_t>(n);
            }
            ::close(small);
            sync();
            if (added == 0) break;
        }
        // The fault itself: not one byte more goes into a new file.
        const std::string probe = fill_dir() + "/probe";
        int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(p, 0) << strerror(errno);
        EXPECT_EQ(::write(p, "x", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        ::close(p);
        ::unlink(probe.c_str());
    }

    // Takes every free inode: empty files until none can be made.
    void fill_inodes() {
        for (int i = 0;; ++i) {
            ASSERT_LT(i, 10000) << "the file system keeps making files";
            int fd = ::open((fill_dir() + "/i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC) << strerror(errno);
                return;
            }
            ::close(fd);
        }
    }

    // Frees what the fills took, as an operator removing old images would.
    void free_space() {
        fs::remove_all(fill_dir());
        fs::create_directories(fill_dir());
        sync();
    }

private:
    std::string fill_dir() const { return root() + "/fill"; }

    dev_t dev_id_ = 0;
};

// The state directory on the small disk; the application root elsewhere, so that an
// apply gets as far as "applied.json".
struct Rig {
    SmallDisk disk;
    test::TempDir apps;
    std::string skip;
    std::string logs;
    std::unique_ptr<docker::Engine> eng;
    std::unique_ptr<reconcile::Reconciler> rec;

    Rig() {
        skip = disk.make();
        if (!skip.empty()) return;
        eng = std::make_unique<docker::Engine>(disk.root() + "/no-docker.sock",
                                               docker::Engine::Options{.docker_bin = "/bin/true"});
        log::Logger logger([this](std::string_view line) {
            logs += line;
            logs += '\n';
        });
        rec = std::make_unique<reconcile::Reconciler>(*eng, logger, state(), apps.path(), 1s);
    }
    std::string state() const { return state_dir(disk.root()); }
    // The entries of the state directory whose names end in ".tmp".
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(state())) {
            if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
        }
        return out;
    }
    int count(std::string_view text) const {
        int n = 0;
        for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
        return n;
    }
};

// One state file: its name, how version `n` of it is saved (the error a caller sees, when
// the caller sees one), and which version the file on disk holds.
struct StateFile {
    std::string name;
    std::function<Status(Rig&, std::int64_t)> save;
    std::function<std::optional<std::int64_t>(const std::string&)> version;
    bool returns_error;  // otherwise the reconciler goes on from memory and logs
};

std::vector<StateFile> state_files() {
    return {
        {"device.json", [](Rig& r, std::int64_t n) { return identity::save(r.state(), identity_of(n)); },
         identity_version, true},
        {"desired.json",
         [](Rig& r, std::int64_t n) -> Status {
             records::DesiredState ds;
             ds.version = n;
             ds.content.bytes = content_json(n);
             if (!r.rec->set(ds)) return fail("desired state " + std::to_string(n) + " not taken");
             return {};
         },
         desired_version, false},
        {"applied.json",
         [](Rig& r, std::int64_t n) -> Status {
             auto k = reconcile::decode_content(content_json(n));
             if (!k) return fail(k.error());
             return r.rec->apply(Context::background(), *k);
         },
         applied_version, false},
    };
}

// Flushes of files on the small disk fail with `err` from now on; 0 ends that.
void flush_fails(const Rig& r, int err) {
    fault_dev = r.disk.device();
    fsync_fault = err;
}

std::string warn_line(const std::string& path) {
    return R"("level":"WARN","msg":"state not saved; running from memory","path":")" + path + R"(","err":")";
}
std::string info_line(const std::string& path) {
    return R"("level":"INFO","msg":"state saved again","path":")" + path + "\"";
}

TEST(FullDisk, AFailedSaveLeavesTheOldFileWholeAndNoTemporaryFile) {
    struct Fault {
        std::string name;
        std::string error;  // what the failure says
        std::function<void(Rig&)> set, clear;
    };
    const std::vector<Fault> faults{
        {"no block left: the write fails", "no space left on device", [](Rig& r) { r.disk.fill_blocks(); },
         [](Rig& r) { r.disk.free_space(); }},
        {"no inode left: the temporary file cannot be made", "no space left on device",
         [](Rig& r) { r.disk.fill_inodes(); }, [](Rig& r) { r.disk.free_space(); }},
        {"the flush finds no room", "no space left on device", [](Rig& r) { flush_fails(r, ENOSPC); },
         [](Rig& r) { flush_fails(r, 0); }},
        {"the flush finds the quota used up", "disk quota exceeded", [](Rig& r) { flush_fails(r, EDQUOT); },
         [](Rig& r) { flush_fails(r, 0); }},
    };
    for (const auto& file : state_files()) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(file.name + ", " + fault.name);
            Rig rig;
            if (!rig.skip.empty()) GTEST_SKIP() << "no scratch ext4 file system: " << rig.skip;
            const std::string path = rig.state() + "/" + file.name;
            ASSERT_TRUE(file.save(rig, 1));
            const std::string before = test::read_file(path);
            ASSERT_EQ(file.version(before), 1);

            ASSERT_NO_FATAL_FAILURE(fault.set(rig));
            auto st = file.save(rig, 2);
            flush_fails(rig, 0);
            if (file.returns_error) {
                ASSERT_FALSE(st);
                EXPECT_NE(st.error().message().find(fault.error), std::string::npos) << st.error().message();
            } else {
                EXPECT_TRUE(st) << "the reconciler goes on from memory";
                EXPECT_EQ(rig.count(warn_line(path)), 1) << rig.logs;
                EXPECT_NE(rig.logs.find(fault.error), std::string::npos) << rig.logs;
            }
            EXPECT_EQ(test::read_file(path), before) << "the old file, byte for byte";
            EXPECT_EQ(rig.temporaries(), std::vector<std::string>{});
            if (file.name == "desired.json") {
                EXPECT_EQ(rig.rec->app().state_version, 2) << "memory holds the new state";
            }

            ASSERT_NO_FATAL_FAILURE(fault.clear(rig));
            ASSERT_TRUE(file.save(rig, 3));
            EXPECT_EQ(file.version(test::read_file(path)), 3);
            EXPECT_EQ(rig.temporaries(), std::vector<std::string>{});
            if (!file.returns_error) {
                EXPECT_EQ(rig.count(info_line(path)), 1) << rig.logs;
            }
        }
    }
}

// The reconciler's files: one WARN while the disk stays full, one INFO at the first save
// that succeeds again, and the next failure warns anew. Each file speaks for itself: a
// small file that still fits must not hide a large one that does not.
TEST(FullDisk, WarnsOnceWhileFullAndTellsOnceWhenSavedAgain) {
    for (const auto& file : state_files()) {
        if (file.returns_error) continue;
        SCOPED_TRACE(file.name);
        Rig rig;
        if (!rig.skip.empty()) GTEST_SKIP() << "no scratch ext4 file system: " << rig.skip;
        const std::string path = rig.state() + "/" + file.name;
        ASSERT_TRUE(file.save(rig, 1));
        EXPECT_EQ(rig.count(warn_line(path)) + rig.count(info_line(path)), 0) << rig.logs;

        ASSERT_NO_FATAL_FAILURE(rig.disk.fill_blocks());
        for (int n = 2; n <= 4; ++n) ASSERT_TRUE(file.save(rig, n));
        EXPECT_EQ(rig.count(warn_line(path)), 1) << rig.logs;
        EXPECT_EQ(rig.count("no space left on device"), 1) << rig.logs;
        EXPECT_EQ(rig.count(info_line(path)), 0) << rig.logs;
        EXPECT_EQ(file.version(test::read_file(path)), 1);

        ASSERT_NO_FATAL_FAILURE(rig.disk.free_space());
        for (int n = 5; n <= 6; ++n) ASSERT_TRUE(file.save(rig, n));
        EXPECT_EQ(rig.count(info_line(path)), 1) << rig.logs;
        EXPECT_EQ(rig.count(warn_line(path)), 1) << rig.logs;
        EXPECT_EQ(file.version(test::read_file(path)), 6);
        EXPECT_LT(rig.logs.find(warn_line(path)), rig.logs.find(info_line(path)));

        ASSERT_NO_FATAL_FAILURE(rig.disk.fill_blocks());
        ASSERT_TRUE(file.save(rig, 7));
        EXPECT_EQ(rig.count(warn_line(path)), 2) << rig.logs;
        EXPECT_EQ(file.version(test::read_file(path)), 6);
        EXPECT_EQ(rig.temporaries(), std::vector<std::string>{});
    }
}

// The agent samples the disk figures of its state directory: on the full disk they read
// used as much as there is.
TEST(FullDisk, DiskFiguresOfTheStateDirectoryShowItFull) {
    Rig rig;
    if (!rig.skip.empty()) GTEST_SKIP() << "no scratch ext4 file system: " << rig.skip;
    ASSERT_TRUE(identity::save(rig.state(), identity_of(1)));
    const auto empty = telemetry::disk(rig.state());
    // The small disk's own figures, not those of "/" or of the machine.
    EXPECT_GT(empty.total_gb, 0.0);
    EXPECT_LE(empty.total_gb, static_cast<double>(kImageBytes) / 1e9);
    EXPECT_LT(empty.used_gb, empty.total_gb);

    ASSERT_NO_FATAL_FAILURE(rig.disk.fill_blocks());
    const auto full = telemetry::disk(rig.state());
    EXPECT_EQ(full.total_gb, empty.total_gb);
    EXPECT_EQ(full.used_gb, full.total_gb);

    ASSERT_NO_FATAL_FAILURE(rig.disk.free_space());
    EXPECT_LT(telemetry::disk(rig.state()).used_gb, empty.total_gb);
}

}  // namespace
}  // namespace ravo::power
