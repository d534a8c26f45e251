// A scratch ext4 file system on a loop device, for the tests that need a real disk to go
// wrong under the state files: power cuts, a full disk. Needs root, mkfs.ext4, losetup and
// loop devices; make() says why when this machine has none.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "power/power_files.h"
#include "support.h"

namespace ravo::power {

// Runs a system tool, looked up on PATH and in the sbin directories, within a minute;
// `env` entries are added to the test's own environment.
inline proc::Outcome run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    using namespace std::chrono_literals;
    auto found = proc::look_path(argv[0], test::env_or_empty("PATH") + ":/usr/sbin:/sbin");
    if (found) argv[0] = *found;
    auto all = proc::environment();
    all.insert(all.end(), env.begin(), env.end());
    const Context bg = Context::background();
    ScopedCancel limit(with_timeout(bg, 60s));
    return proc::run(limit.ctx(), proc::Command{.argv = argv, .env = all, .capture = proc::Capture::Combined});
}

class LoopDisk {
public:
    struct Options {
        std::uint64_t bytes = 0;
        std::vector<std::string> mkfs;       // options of mkfs.ext4 beside -q -F
        const char* mount_options = nullptr;  // the data argument of mount(2)
    };
    explicit LoopDisk(Options o) : opt_(std::move(o)) {}
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
    ~LoopDisk() {
        if (mounted_) unmount();
        if (!dev_.empty()) run({"losetup", "-d", dev_});
        if (!shm_dir_.empty()) std::filesystem::remove_all(shm_dir_);
    }

    // Empty when the disk is mounted at root(); otherwise why this machine cannot have one.
    std::string make() {
        if (::geteuid() != 0) return "needs root for loop devices and mounts";
        // A mount namespace of the test's own, gone with the process whatever happens to it,
        // and out of reach of the namespaces others make meanwhile (containers, sandboxes):
        // a copy of the mount there would keep a shut down file system alive past its unmount.
        static const bool own_namespace = ::unshare(CLONE_NEWNS) == 0 &&
                                          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        (void)own_namespace;
        // Memory behind the loop device when there is room: flushes then cost little.
        struct statvfs vfs {};
        if (::statvfs("/dev/shm", &vfs) == 0 && vfs.f_bavail * vfs.f_frsize > 3 * opt_.bytes) {
            std::string tmpl = "/dev/shm/ravo-disk-XXXXXX";
            if (::mkdtemp(tmpl.data())) shm_dir_ = tmpl;
        }
        const std::string image = (shm_dir_.empty() ? dir_.path() : shm_dir_) + "/disk.img";
        root_ = dir_ / "mnt";
        std::filesystem::create_directories(root_);
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(opt_.bytes)) != 0) {
            return "image: " + std::string(strerror(errno));
        }
        ::close(fd);
        std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
        mkfs.insert(mkfs.end(), opt_.mkfs.begin(), opt_.mkfs.end());
        mkfs.push_back(image);
        auto mk = run(mkfs);
        if (!mk.status) return "mkfs.ext4: " + mk.status.error().message() + ": " + mk.out;
        auto lo = run({"losetup", "--find", "--show", image});
        if (!lo.status) return "losetup: " + lo.status.error().message() + ": " + lo.out;
        dev_ = std::string(text::trim(lo.out));
        return mount();
    }

    std::string mount() {
        using namespace std::chrono_literals;
        for (int i = 0;; ++i) {
            if (::mount(dev_.c_str(), root_.c_str(), "ext4", 0, opt_.mount_options) != 0) {
                return "mount " + dev_ + ": " + strerror(errno);
            }
            mounted_ = true;
            // Still the file system that was shut down, kept by a copy of its mount
            // elsewhere: wait for the copy to go.
            int fd = ::open(probe_path(root_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            if (fd >= 0 || errno != EIO) return "";
            if (i == 300) return "the file system stays shut down after its unmount";
            unmount();
            std::this_thread::sleep_for(50ms);
        }
    }
    // A process killed a moment ago may still be leaving the mount.
    void unmount() {
        using namespace std::chrono_literals;
        for (int i = 0; ::umount2(root_.c_str(), 0) != 0; ++i) {
            ASSERT_TRUE(errno == EBUSY && i < 500) << "umount " << root_ << ": " << strerror(errno);
            std::this_thread::sleep_for(10ms);
        }
        mounted_ = false;
    }
    // Everything written so far, on disk.
    void sync() {
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(::syncfs(fd), 0) << strerror(errno);
        ::close(fd);
    }
    const std::string& root() const { return root_; }

private:
    const Options opt_;
    test::TempDir dir_;
    std::string shm_dir_;
    std::string dev_;
    std::string root_;
    bool mounted_ = false;
};

}  // namespace ravo::power
