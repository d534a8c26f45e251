// Hardware and inventory over fixture trees of /proc, /sys and /etc.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fakes/fake_engine.h"
#include "support.h"
#include "telemetry/telemetry.h"

namespace ravo::telemetry {
namespace {

using Files = std::map<std::string, std::string>;

// A host whose root holds exactly `files`, with no tools and no interfaces.
struct FixtureHost {
    explicit FixtureHost(const Files& files) {
        for (const auto& [path, content] : files) {
            std::filesystem::create_directories(std::filesystem::path(dir.path() + path).parent_path());
            test::write_file(dir.path() + path, content);
        }
        host.root = dir.path();
        host.path = dir / "no-tools";
    }
    test::TempDir dir;
    Host host;
};

std::string nodename() {
    utsname u{};
    ::uname(&u);
    return u.nodename;
}

const std::string kLongLine(70 * 1024, 'x');

TEST(MeminfoTest, ReadsTotalAndAvailable) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        MemInfo want;
    } cases[] = {
        {"usual", "MemTotal:        8041232 kB\nMemFree: 1 kB\nMemAvailable:    6000000 kB\n", {1993, 7852}},
        {"no available line", "MemTotal: 2048000 kB\n", {2000, 2000}},
        {"later line wins", "MemTotal: 1024 kB\nMemTotal: 2048 kB\nMemAvailable: 1024 kB\n", {1, 2}},
        {"without unit", "MemTotal: 2097152\nMemAvailable: 1048576\n", {1024, 2048}},
        {"keys are exact", "memtotal: 2048000 kB\n MemTotal: 2048000 kB\n", {0, 0}},
        {"long line ends the scan", "MemTotal: 4096000 kB\n" + kLongLine + "\nMemAvailable: 1024000 kB\n", {4000, 4000}},
        {"carriage returns", "MemTotal: 2048 kB\r\nMemAvailable: 1024 kB\r\n", {1, 2}},
        {"unreadable value", "MemTotal: lots kB\nMemAvailable: 1024 kB\n", {-1, 0}},
        {"a difference beyond the integers",
         "MemTotal: 9223372036854775807 kB\nMemAvailable: -9223372036854775807 kB\n", {0, 9007199254740991}},
        {"binary", std::string("\0\x01MemTotal\xff: 9 kB\0\n", 19), {0, 0}},
        {"empty", "", {0, 0}},
        {"missing", std::nullopt, {0, 0}},
    };
    for (const auto& c : cases) {
        Files files;
        if (c.file) files["/proc/meminfo"] = *c.file;
        FixtureHost fx(files);
        auto got = meminfo(fx.host);
        EXPECT_EQ(got.used_mb, c.want.used_mb) << c.name;
        EXPECT_EQ(got.total_mb, c.want.total_mb) << c.name;
    }
}

TEST(HardwareTest, FieldsFromHostFiles) {
    struct Case {
        std::string name;
        Files files;
        records::Hardware want;  // memory and arch checked separately
    } cases[] = {
        {"nothing at all", {}, {"Linux host", nodename(), "", 0, "disk"}},
        {"pi",
         {{"/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)},
          {"/proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv7\n\nHardware\t: BCM2835\nSerial\t\t: 10000000abcdef01\n"},
          {"/etc/machine-id", "0123456789abcdef\n"},
          {"/proc/mounts", "/dev/nvme0n1p2 / ext4 rw 0 0\n/dev/mmcblk0p1 /boot vfat rw 0 0\n"}},
         {"Raspberry Pi 4 Model B Rev 1.4", "10000000abcdef01", "", 0, "microsd"}},
        {"model keeps blanks, loses every trailing NUL",
         {{"/proc/device-tree/model", std::string(" Board X  \0\0", 12)},
          {"/sys/devices/virtual/dmi/id/product_name", "ignored\n"}},
         {" Board X  ", nodename(), "", 0, "disk"}},
        {"empty model file",
         {{"/proc/device-tree/model", ""}, {"/sys/devices/virtual/dmi/id/product_name", "ignored\n"}},
         {"", nodename(), "", 0, "disk"}},
        {"pc",
         {{"/sys/devices/virtual/dmi/id/product_name", "  OptiPlex 7090\n"},
          {"/proc/cpuinfo", "processor\t: 0\nserial\t\t: 1234\nSerialNumber: 99\n"},
          {"/etc/machine-id", "  4f1c9e2d\n"},
          {"/proc/mounts", "sysfs /sys sysfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n"}},
         {"OptiPlex 7090", "4f1c9e2d", "", 0, "ssd"}},
        {"later serial wins, empty machine id unused",
         {{"/proc/cpuinfo", "Serial : 1\nSerial : 2\n"}, {"/etc/machine-id", ""},
          {"/proc/mounts", "overlay / overlay rw 0 0\n/dev/vda1 /data ext4 rw 0 0\n"}},
         {"Linux host", "2", "", 0, "disk"}},
        {"empty machine id", {{"/etc/machine-id", ""}}, {"Linux host", "", "", 0, "disk"}},
        {"serial after an over-long line is not seen",
         {{"/proc/cpuinfo", kLongLine + "\nSerial : 7\n"}, {"/etc/machine-id", "m\n"}},
         {"Linux host", "m", "", 0, "disk"}},
        {"binary files",
         {{"/sys/devices/virtual/dmi/id/product_name", std::string("\xff\xfe\0", 3)},
          {"/proc/cpuinfo", std::string("\0\0\0", 3)}, {"/etc/machine-id", "id"}},
         {std::string("\xff\xfe\0", 3), "id", "", 0, "disk"}},
    };
    for (const auto& c : cases) {
        FixtureHost fx(c.files);
        auto hw = hardware(Context::background(), fx.host, nullptr);
        EXPECT_EQ(hw.model, c.want.model) << c.name;
        EXPECT_EQ(hw.serial, c.want.serial) << c.name;
        EXPECT_EQ(hw.storage, c.want.storage) << c.name;
        EXPECT_EQ(hw.arch, norm_arch(build_arch())) << c.name;
        EXPECT_EQ(hw.memory_mb, 0) << c.name;
    }
}

TEST(HardwareTest, ArchitectureNames) {
    struct Case {
        std::string in, out;
    } cases[] = {{"amd64", "amd64"}, {"x86_64", "amd64"}, {"arm64", "arm64"}, {"aarch64", "arm64"},
                 {"armv7l", "armv7l"}, {"X86_64", "X86_64"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(norm_arch(c.in), c.out) << c.in;
#if defined(__x86_64__)
    EXPECT_EQ(build_arch(), "amd64");
#elif defined(__aarch64__)
    EXPECT_EQ(build_arch(), "arm64");
#endif
    utsname u{};
    ::uname(&u);
    EXPECT_EQ(kernel_release(), u.release);
    EXPECT_GE(cpus(), 1);
}

// What the daemon answers decides the Docker-derived fields; the real daemon cannot be
// made to report another machine, so a stand-in answers "/info".
class TelemetryFakeDaemonTest : public ::testing::Test {
protected:
    void serve(const std::string& info_json) {
        fake_ = std::make_unique<docker::test::FakeEngine>(dir / "docker.sock", [info_json](const std::string& head) {
            if (head.starts_with("GET /info ")) return docker::test::answer(200, info_json);
            return docker::test::answer(404, "");
        });
    }
    // A `docker` program that answers the compose version.
    std::string cli() {
        test::write_file(dir / "docker", "#!/bin/sh\necho v2.29.1\n");
        ::chmod((dir / "docker").c_str(), 0755);
        return dir / "docker";
    }
    test::TempDir dir;
    std::unique_ptr<docker::test::FakeEngine> fake_;
};

TEST_F(TelemetryFakeDaemonTest, HardwareTakesMemoryAndArchitectureFromTheDaemon) {
    struct Case {
        std::string name;
        std::string meminfo;
        std::string info;
        std::int64_t memory_mb;
        std::string arch;
    } cases[] = {
        {"memory only from the daemon", "", R"({"MemTotal":8000000000,"Architecture":"x86_64"})", 7629, "amd64"},
        {"host memory kept", "MemTotal: 2048000 kB\n", R"({"MemTotal":8000000000,"Architecture":"aarch64"})", 2000,
         "arm64"},
        {"other architectures unchanged", "", R"({"Architecture":"armv7l"})", 0, "armv7l"},
        {"empty architecture keeps the built-in one", "", R"({"Architecture":"","MemTotal":1048576})", 1,
         norm_arch(build_arch())},
        {"daemon answer not understood", "", R"({"MemTotal":"lots"})", 0, norm_arch(build_arch())},
    };
    for (const auto& c : cases) {
        serve(c.info);
        FixtureHost fx(c.meminfo.empty() ? Files{} : Files{{"/proc/meminfo", c.meminfo}});
        docker::Engine engine(fake_->sock(), {.docker_bin = ""});
        auto hw = hardware(Context::background(), fx.host, &engine);
        EXPECT_EQ(hw.memory_mb, c.memory_mb) << c.name;
        EXPECT_EQ(hw.arch, c.arch) << c.name;
        fake_.reset();
    }
}

TEST_F(TelemetryFakeDaemonTest, InventoryFromOsReleaseAndDaemon) {
    struct Case {
        std::string name;
        std::optional<std::string> os_release;
        bool daemon;
        std::string os, os_version;
    } cases[] = {
        {"quoted", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         false, "Debian GNU/Linux", "12"},
        {"unquoted and single-quoted", "NAME=Alpine Linux\nVERSION_ID='3.20'\n", false, "Alpine Linux", "'3.20'"},
        {"keys exact, later wins", "name=x\nNAME=a\nNAME=\"\"b\"\"\n VERSION_ID=9\nVERSION_ID\n", false, "b", ""},
        {"no file, daemon names the system", std::nullopt, true, "Ubuntu 24.04 LTS", ""},
        {"macOS is replaced", "NAME=macOS\nVERSION_ID=14\n", true, "Ubuntu 24.04 LTS", "14"},
        {"empty name is replaced", "NAME=\nVERSION_ID=1\n", true, "Ubuntu 24.04 LTS", "1"},
        {"no file, no daemon", std::nullopt, false, "", ""},
    };
    for (const auto& c : cases) {
        serve(R"({"ServerVersion":"27.1.1","OperatingSystem":"Ubuntu 24.04 LTS","Architecture":"aarch64",)"
              R"("KernelVersion":"6.1.0-rpi"})");
        FixtureHost fx(c.os_release ? Files{{"/etc/os-release", *c.os_release}} : Files{});
        docker::Engine engine(c.daemon ? fake_->sock() : dir / "absent.sock", {.docker_bin = cli()});
        (void)engine.compose_version(Context::background());  // the first probe has ended
        auto inv = inventory(Context::background(), fx.host, &engine, "2026.09.05-local");
        EXPECT_EQ(inv.os, c.os) << c.name;
        EXPECT_EQ(inv.os_version, c.os_version) << c.name;
        EXPECT_EQ(inv.docker_version, c.daemon ? "27.1.1" : "") << c.name;
        EXPECT_EQ(inv.arch, c.daemon ? "arm64" : norm_arch(build_arch())) << c.name;
        // The local kernel is known, so the daemon's is not used.
        EXPECT_EQ(inv.kernel, kernel_release()) << c.name;
        // The compose version comes from the program whether or not the daemon answers.
        EXPECT_EQ(inv.compose_version, "2.29.1") << c.name;
        EXPECT_EQ(inv.hostname, nodename());
        EXPECT_EQ(inv.agent_version, "2026.09.05-local");
        EXPECT_EQ(inv.cpus, cpus());
        fake_.reset();
    }

    FixtureHost bare({});
    auto alone = inventory(Context::background(), bare.host, nullptr, "v");
    EXPECT_EQ(alone.docker_version, "");
    EXPECT_EQ(alone.compose_version, "");
    EXPECT_EQ(alone.arch, norm_arch(build_arch()));
}

// A compose probe that outlasts a report's deadline (the standalone docker-compose on a
// busy board) holds up no report and runs once for all of them.
TEST_F(TelemetryFakeDaemonTest, InventoryIsNotHeldUpByASlowComposeProbe) {
    const std::string runs = dir / "runs", release = dir / "release";
    test::write_file(dir / "slow-docker", "#!/bin/sh\necho run >> " + runs + "\nwhile [ ! -e " + release +
                                              " ]; do sleep 0.02; done\necho v2.29.1\n");
    ::chmod((dir / "slow-docker").c_str(), 0755);
    FixtureHost fx({});
    docker::Engine engine(dir / "absent.sock", {.docker_bin = dir / "slow-docker"});
    for (int report = 0; report < 3; ++report) {
        // A status report's deadline, as the agent gives each one.
        ScopedCancel deadline(with_timeout(Context::background(), std::chrono::seconds(10)));
        auto inv = inventory(deadline.ctx(), fx.host, &engine, "v");
        EXPECT_FALSE(deadline.ctx().done()) << "report " << report << " waited for the probe";
        EXPECT_EQ(inv.compose_version, "") << "report " << report;
    }
    test::write_file(release, "");
    EXPECT_EQ(engine.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(inventory(Context::background(), fx.host, &engine, "v").compose_version, "2.29.1");
    EXPECT_EQ(test::read_file(runs), "run\n");
}

}  // namespace
}  // namespace ravo::telemetry
