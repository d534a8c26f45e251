// Power cuts under every state file the agent keeps. An ext4 file system on a loop device
// is shut down hard (EXT4_IOC_SHUTDOWN without a journal flush: whatever is not on disk yet
// is gone, as in a power cut) at a random moment while a writer saves one of the files
// through the agent's own code; the file system is then mounted again, which replays its
// journal, and every file must be the version before the cut or the one being written,
// whole. A save the writer saw finish must never be undone. The same run with a writer
// whose file layer never flushes must show losses: the checks can see one.
//
// Needs root, mkfs.ext4, losetup and loop devices; without them the test skips and says
// why. RAVO_POWER_CUTS sets the number of cuts (the long run in bench/ asks for thousands).
#include <fcntl.h>
#include <linux/types.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "fakes/signing.h"
#include "power/loop_disk.h"
#include "power/power_files.h"
#include "support.h"
#include "test_paths.h"

namespace ravo::power {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr unsigned long kShutdown = _IOR('X', 125, __u32);  // EXT4_IOC_SHUTDOWN
constexpr __u32 kNoLogFlush = 2;                            // EXT4_GOING_FLAGS_NOLOGFLUSH
constexpr const char* kMountOptions = "noauto_da_alloc";     // no help from ext4's own heuristics
constexpr std::uint64_t kImageBytes = 384ull << 20;          // two executables, a download and the rest

const std::string kAbsent = "absent";
const std::string kTorn = "torn";

// The disk the power is cut under.
class Disk : public LoopDisk {
public:
    Disk() : LoopDisk({kImageBytes, {"-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"}, kMountOptions}) {}

    // The power cut: the file system drops everything it has not written yet.
    void cut() {
        int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        __u32 flags = kNoLogFlush;
        ASSERT_EQ(::ioctl(fd, kShutdown, &flags), 0) << "EXT4_IOC_SHUTDOWN: " << strerror(errno);
        ::close(fd);
    }
};

// The writer: one process for the whole run that forks a child per cut, in the child's
// own process group. Its standard input takes the commands, its standard output is read
// line by line.
class Writer {
public:
    explicit Writer(const std::vector<std::string>& argv) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + strerror(rc));
    }
    ~Writer() {
        if (child_ > 0) kill();
        ::close(in_);  // the writer ends at the end of its input
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    // Starts a child that runs `command`; false when none started.
    bool start(const std::string& command) {
        lines_.clear();
        const std::string text = command + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        while (auto l = line(Clock::now() + 60s)) {
            if (auto pid = number_after(*l, "child ")) {
                child_ = static_cast<pid_t>(*pid);
                return true;
            }
            if (*l == "ended") return false;
        }
        return false;
    }
    // The next line, or nullopt at the deadline or the end of the output.
    std::optional<std::string> line(Clock::time_point deadline) {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_.push_back(l);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || eof_) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
            } else {
                buf_.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    // Waits for a line that starts with `prefix`.
    bool wait_for(std::string_view prefix, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (auto l = line(deadline)) {
            if (l->starts_with(prefix)) return true;
            if (l->starts_with("failed") || *l == "ended") return false;
        }
        return false;
    }
    // Ends the child and whatever it started; every line it wrote is then in lines().
    void kill() {
        ::kill(-child_, SIGKILL);
        child_ = -1;
        while (auto l = line(Clock::now() + 60s)) {
            if (*l == "ended") return;
        }
        ADD_FAILURE() << "the writer does not see its child end";
    }
    // What the last child (and the writer about it) said.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    pid_t child_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
    bool eof_ = false;
    std::vector<std::string> lines_;
};

// Which versions a file may hold after the cut: the one before it or the last finished
// save, and any save begun after that.
std::set<std::string> allowed(const std::vector<std::string>& lines, const std::string& kind, std::string before) {
    std::set<std::string> begun;
    const std::string b = "begin " + kind + " ", d = "done " + kind + " ";
    for (const auto& l : lines) {
        if (l.starts_with(b)) begun.insert(l.substr(b.size()));
        if (l.starts_with(d)) {
            before = l.substr(d.size());
            begun.clear();
        }
    }
    begun.insert(before);
    return begun;
}

std::string last_done(const std::vector<std::string>& lines, const std::string& kind, std::string before) {
    const std::string d = "done " + kind + " ";
    for (const auto& l : lines) {
        if (l.starts_with(d)) before = l.substr(d.size());
    }
    return before;
}

// A state file as found: its version, kAbsent or kTorn.
std::string seen(const std::string& path, std::optional<std::int64_t> (*version)(const std::string&)) {
    auto text = file::read(path);
    if (!text) return is(text.error(), kNotExist) ? kAbsent : kTorn;
    auto n = version(*text);
    return n ? std::to_string(*n) : kTorn;
}

struct Payload {
    std::string path;
    std::string version;
    std::string sha256;
};

struct Tally {
    int cuts = 0;
    int old_version = 0;  // the version before the cut, or the last one finished
    int new_version = 0;  // a save under way when the power went
    int lost = 0;         // a finished save undone
    int torn = 0;         // a file that is no version at all, or gone
    int done = 0;         // saves finished across the cuts
    Clock::duration took{};
};

// The agent's state on the scratch disk, cut under one writer after another.
class PowerCuts {
public:
    PowerCuts(Disk& disk, std::string program) : disk_(disk), program_(std::move(program)) {}

    // The executables to swap, signed; the first one is in place.
    void setup(const std::vector<Payload>& payloads, const test::SigningKey& key) {
        payloads_ = payloads;
        const std::string root = disk_.root();
        for (auto d : {state_dir(root), app_root(root), root + "/bin"}) fs::create_directories(d);
        test::write_file(probe_path(root), "probe");
        fs::copy_file(payloads[0].path, binary_path(root));
        fs::permissions(binary_path(root), fs::perms(0755));
        disk_.sync();
        list_ = disk_.root() + "/../payloads";
        std::string text = key.public_base64() + "\n";
        for (const auto& p : payloads) {
            text += p.version + " " + p.path + " " + p.sha256 + " " + key.sign_base64(test::read_file(p.path)) + "\n";
        }
        test::write_file(list_, text);
        writer_ = std::make_unique<Writer>(std::vector<std::string>{program_, root, list_});
        ASSERT_TRUE(writer_->wait_for("ready", 120s)) << "the writer does not start";
        state_ = {{"identity", kAbsent}, {"desired", kAbsent}, {"applied", kAbsent}, {"env", kAbsent}, {"compose", kAbsent},
                  {"marker", kAbsent},   {"binary", payloads[0].version},          {"prev", kAbsent}};
        confirmed_ = payloads[0].version;
    }

    // One cut under `kind`'s writer; false once a check has failed.
    bool cut(const std::string& kind, std::mt19937& rng, bool tolerant) {
        const auto start = Clock::now();
        struct Time {
            Clock::duration& total;
            Clock::time_point start;
            ~Time() { total += Clock::now() - start; }
        } timed{tallies_[kind].took, start};
        std::string command = kind;
        if (kind == "swap") {
            if (tolerant) usable_executables();
            command += " " + state_.at("binary");
        } else if (kind != "marker") {
            command += " " + std::to_string(next_version(state_.at(kind)));
        }
        Writer& w = *writer_;
        if (!w.start(command) || !w.wait_for("ready", 60s)) {
            ADD_FAILURE() << kind << " writer did not start: " << (w.lines().empty() ? "" : w.lines().back());
            return false;
        }
        if (kind == "swap") {
            swap_pause(w, rng, tolerant);
        } else if (tolerant) {
            // Without flushes a loss needs a finished save to undo.
            w.wait_for("done", 10s);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        } else {
            // Mostly once a save has finished, so that there is one to lose; some before.
            if (std::uniform_int_distribution<int>(0, 3)(rng) != 0) w.wait_for("done", 10s);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
        }
        disk_.cut();
        w.kill();
        disk_.unmount();
        if (auto err = disk_.mount(); !err.empty()) {
            ADD_FAILURE() << err;
            return false;
        }
        return check(kind, w.lines(), tolerant);
    }

    const std::map<std::string, Tally>& tallies() const { return tallies_; }

private:
    // Without flushes the executables can be lost as well: a torn one is put back whole
    // for the next swap to start from.
    void usable_executables() {
        const std::string bin = binary_path(disk_.root());
        if (state_.at("prev") == kTorn) {
            fs::remove(bin + ".prev");
            state_["prev"] = kAbsent;
        }
        if (state_.at("binary") == kTorn || state_.at("binary") == kAbsent) {
            fs::remove(bin);
            fs::copy_file(payloads_[0].path, bin);
            fs::permissions(bin, fs::perms(0755));
            state_["binary"] = payloads_[0].version;
        }
        disk_.sync();
    }

    static std::int64_t next_version(const std::string& v) {
        auto n = number(v);
        return n ? *n + 1 : 1;
    }

    // Most cuts land in the swap itself, from the verified download to the confirmation;
    // some anywhere, the download included.
    void swap_pause(Writer& w, std::mt19937& rng, bool tolerant) {
        auto pick = [&](std::chrono::microseconds upto) {
            return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, upto.count())(rng));
        };
        if (!tolerant && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            std::this_thread::sleep_for(pick(kSwapSpan));
            return;
        }
        if (!w.wait_for("step new file written", 60s)) return;
        if (tolerant) {
            w.wait_for("done binary", 10s);
            std::this_thread::sleep_for(pick(1000us));
            return;
        }
        std::this_thread::sleep_for(pick(kSwapTail));
    }

    // Records one file's outcome; false when it is not allowed.
    bool judge(const std::string& name, const std::string& kind, const std::string& now, const std::set<std::string>& ok,
               const std::string& finished, std::string& why) {
        auto& t = tallies_[kind];
        bool fine = ok.contains(now);
        if (fine) {
            // The application's files go with "applied.json", and are not counted twice.
            if (name != "env" && name != "compose") (now == finished ? t.old_version : t.new_version)++;
        } else if (now == kTorn || now == kAbsent) {
            t.torn++;
        } else {
            t.lost++;
        }
        if (!fine) {
            why += name + " is " + now + ", allowed:";
            for (const auto& v : ok) why += " " + v;
            why += "; ";
        }
        return fine;
    }

    bool check(const std::string& kind, const std::vector<std::string>& lines, bool tolerant) {
        const std::string root = disk_.root();
        const std::string state = state_dir(root);
        std::map<std::string, std::string> now{
            {"identity", seen(identity::path(state), identity_version)},
            {"desired", seen(file::join(state, "desired.json"), desired_version)},
            {"applied", seen(file::join(state, "applied.json"), applied_version)},
            {"env", seen(env_path(root), env_version)},
            {"compose", seen(compose_path(root), compose_version)},
            {"marker", seen(file::join(state, "update-pending"), marker_version)},
            {"binary", executable(binary_path(root))},
            {"prev", executable(binary_path(root) + ".prev")},
        };
        auto& t = tallies_[kind];
        t.cuts++;
        for (const auto& l : lines) t.done += l.starts_with("done ");
        std::string why;
        bool fine = true;
        for (const auto& [name, v] : now) {
            if (name == "prev" || (name == "marker" && kind == "swap")) continue;  // below
            // The application's files go with "applied.json".
            const std::string tag = name == "env" || name == "compose" ? "applied" : name;
            const std::string before = state_.at(name);
            if ((name == "binary" ? "swap" : tag) != kind) {
                // Untouched by this writer: exactly as before.
                if (v != before) fine &= judge(name, kind, v, {before}, before, why);
                continue;
            }
            fine &= judge(name, kind, v, allowed(lines, tag, before), last_done(lines, tag, before), why);
        }
        if (kind == "swap") fine &= check_swap(now, lines, why);
        if (!fine && !tolerant) {
            ADD_FAILURE() << "after a cut under the " << kind << " writer: " << why << "\nwriter said:\n"
                          << tail(lines);
        }
        state_ = now;
        return fine || tolerant;
    }

    // The executable swap: what is at the path starts and tells its version; the previous
    // one is whole; an executable that was never confirmed is guarded by the marker and
    // has the confirmed one beside it to go back to.
    bool check_swap(const std::map<std::string, std::string>& now, const std::vector<std::string>& lines,
                    std::string& why) {
        bool fine = true;
        const std::string bin = now.at("binary");
        if (bin != kTorn && bin != kAbsent) {
            auto o = run({binary_path(disk_.root()), "version"}, {"ASAN_OPTIONS=detect_leaks=0"});
            if (!o.status || text::trim(o.out) != bin) {
                why += "the executable at the path does not start: " + o.out + "; ";
                fine = false;
            }
        }
        if (now.at("prev") == kTorn) {
            why += "the previous executable is torn; ";
            fine = false;
        }
        const std::string marker = now.at("marker");
        if (marker == kTorn) {
            why += "the update marker is torn; ";
            fine = false;
        }
        auto confirmed = allowed(lines, "confirm", confirmed_);
        if (!confirmed.contains(bin) && (marker == kAbsent || !confirmed.contains(now.at("prev")))) {
            why += "executable " + bin + " is neither confirmed nor guarded (marker " + marker + ", previous " +
                   now.at("prev") + "); ";
            fine = false;
        }
        if (!fine) tallies_["swap"].torn++;
        // What the next start treats as confirmed.
        if (marker == kAbsent) {
            confirmed_ = bin;
        } else if (now.at("prev") != kAbsent) {
            confirmed_ = now.at("prev");
        } else {
            confirmed_ = bin;
        }
        return fine;
    }

    // An executable's version by its digest, read again only when its inode, size or
    // time of change differ from the last look.
    std::string executable(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? kAbsent : kTorn;
        const std::string id = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
                               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        auto& known = executables_[path];
        if (known.first == id) return known.second;
        std::string version = kTorn;
        auto bytes = file::read(path);
        const std::string digest = bytes ? test::sha256_hex(*bytes) : "";
        for (const auto& p : payloads_) {
            if (p.sha256 == digest) version = p.version;
        }
        known = {id, version};
        return version;
    }

    static std::string tail(const std::vector<std::string>& lines) {
        std::string out;
        for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
        return out;
    }

    Disk& disk_;
    const std::string program_;
    std::unique_ptr<Writer> writer_;
    std::string list_;
    std::vector<Payload> payloads_;
    std::map<std::string, std::string> state_;
    std::string confirmed_;
    std::map<std::string, Tally> tallies_;
    // From the start to past the written download, and from there to past the confirmation.
    static constexpr std::chrono::microseconds kSwapSpan = 1500ms;
    static constexpr std::chrono::microseconds kSwapTail = 60ms;
    std::map<std::string, std::pair<std::string, std::string>> executables_;  // path: stat, version
};

std::vector<Payload> payloads() {
    std::vector<Payload> out;
    for (std::string path : {RAVO_AGENT_BIN, RAVO_AGENT_NEXT_BIN}) {
        auto o = run({path, "version"});
        EXPECT_TRUE(o.status) << path << ": " << o.out;
        out.push_back({path, std::string(text::trim(o.out)), test::sha256_hex(test::read_file(path))});
    }
    return out;
}

void print(const std::string& title, const std::map<std::string, Tally>& tallies, Clock::duration took) {
    int cuts = 0;
    std::string text = title + "\n";
    for (const auto& [kind, t] : tallies) {
        cuts += t.cuts;
        auto each = std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() / std::max(t.cuts, 1);
        text += "  " + kind + ": " + std::to_string(t.cuts) + " cuts (" + std::to_string(each) + " ms each), " +
                std::to_string(t.done) + " saves finished; " +
                "after the cut " + std::to_string(t.old_version) + " old, " + std::to_string(t.new_version) +
                " new, " + std::to_string(t.lost) + " lost, " + std::to_string(t.torn) + " torn or missing\n";
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    text += "  " + std::to_string(cuts) + " cuts in " + std::to_string(ms) + " ms (" +
            std::to_string(cuts ? ms / cuts : 0) + " ms each)\n";
    std::printf("%s", text.c_str());
}

const std::vector<std::string> kKinds{"identity", "desired", "applied", "marker", "swap"};

// The order of the writers: the quick files in turn, and every 17th cut the executable
// swap, which writes and checks two large files.
std::string kind_of_cut(int i) {
    static const std::vector<std::string> quick{"identity", "desired", "applied", "marker"};
    return i % 17 == 4 ? "swap" : quick[static_cast<size_t>(i % 17 - (i % 17 > 4)) % quick.size()];
}

int cuts_wanted() {
    auto n = number(test::env_or_empty("RAVO_POWER_CUTS"));
    return std::max(n ? static_cast<int>(*n) : 270, 5);  // every writer at least once
}

TEST(PowerCut, EveryStateFileIsTheOldOrTheNewVersion) {
    Disk disk;
    if (auto why = disk.make(); !why.empty()) GTEST_SKIP() << "no scratch ext4 file system: " << why;
    test::SigningKey key;
    PowerCuts cuts(disk, RAVO_POWER_WRITER);
    ASSERT_NO_FATAL_FAILURE(cuts.setup(payloads(), key));
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    const auto start = Clock::now();
    const int wanted = cuts_wanted();
    for (int i = 0; i < wanted; ++i) {
        ASSERT_TRUE(cuts.cut(kind_of_cut(i), rng, false)) << "cut " << i << " of " << wanted << ", seed " << seed;
    }
    print("power cuts (seed " + std::to_string(seed) + "):", cuts.tallies(), Clock::now() - start);
    for (const auto& kind : kKinds) {
        const auto& t = cuts.tallies().at(kind);
        EXPECT_EQ(t.lost + t.torn, 0) << kind;
        // The writers must get on between the cuts, or the cuts prove little.
        EXPECT_GE(t.done * 2, t.cuts) << kind << ": the writer finished too few saves";
    }
}

TEST(PowerCut, WithoutFlushesTheChecksSeeLosses) {
    Disk disk;
    if (auto why = disk.make(); !why.empty()) GTEST_SKIP() << "no scratch ext4 file system: " << why;
    test::SigningKey key;
    PowerCuts cuts(disk, RAVO_POWER_WRITER_NOFLUSH);
    ASSERT_NO_FATAL_FAILURE(cuts.setup(payloads(), key));
    std::mt19937 rng(std::random_device{}());
    const auto start = Clock::now();
    for (int round = 0; round < 4; ++round) {
        for (const auto& kind : kKinds) ASSERT_TRUE(cuts.cut(kind, rng, true));
    }
    print("power cuts without flushes:", cuts.tallies(), Clock::now() - start);
    for (const auto& kind : kKinds) {
        const auto& t = cuts.tallies().at(kind);
        EXPECT_GT(t.lost + t.torn, 0) << kind << ": no loss seen without flushes";
    }
}

}  // namespace
}  // namespace ravo::power
