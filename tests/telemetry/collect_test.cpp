// Telemetry figures: fixture files, host tools as small scripts on the host's PATH,
// interface lists, a network namespace with real interfaces, and the real daemon.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "base/process.h"
#include "fakes/fake_engine.h"
#include "support.h"
#include "telemetry/telemetry.h"

namespace ravo::telemetry {
namespace {

using namespace std::chrono_literals;

// Checks the telemetry figures by planting a small host in a temporary directory and comparing
// each answer with one worked out by hand. Most tests follow one path: fixture files and script
// tools go under the directory, a `Host` is pointed at it, and a figure function or `collect`
// reads through that `Host`. CPU share depends on two samples, so a `CpuSampler` carries state
// from call to call and the order of calls matters in those tests. The last tests turn to real
// interfaces, the real daemon and many threads at once.
Host host_with(const test::TempDir& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
        // The fixture paths start with a slash, so they are appended to the directory as text;
        // joining them with `std::filesystem`'s `/` operator would drop the directory and write to
        // the real host.
        std::filesystem::create_directories(std::filesystem::path(dir.path() + path).parent_path());
        test::write_file(dir.path() + path, content);
    }
    Host h;
    h.root = dir.path();
    // The search path is the fixture's `bin` alone, so a tool installed on the machine running the
    // tests is not picked up in place of a missing script.
    h.path = dir / "bin";
    return h;
}

// Puts a host tool on the host's PATH: a script printing `out` and ending with `status`.
void tool(const test::TempDir& dir, const std::string& name, const std::string& script) {
    // The directory may already be there from an earlier tool; `create_directories` accepts that,
    // so several tools can share one fixture.
    std::filesystem::create_directories(dir / "bin");
    test::write_file(dir / ("bin/" + name), "#!/bin/sh\n" + script + "\n");
    ::chmod((dir / "bin/" + name).c_str(), 0755);
}

// The figure is 100 * (total difference - idle difference) / total difference, rounded to tenths,
// with idle as the fourth number. From 200/800 to 250/950 the total grows by 200 and idle by 150,
// which gives 25.0. A total that stays put repeats the last figure but stores the new idle: after
// idle 900, the line with 1000 adds 100 to both and gives 0.0, where the older 950 would have
// given 50.0.
TEST(CpuSampleTest, BusyShareBetweenSamples) {
    // Each step: the first line of /proc/stat (nullopt: unreadable), and the answer.
    struct Step {
        // The case owns its text; the sampler is handed only a view of it, valid for the call.
        std::optional<std::string> line;
        double want;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"first sample is 0, then the share", {{"cpu 200 0 0 800", 0}, {"cpu  250 0 0 950", 25.0}}},
        {"differences 3 and 2", {{"cpu 100 0 0 100 0", 0}, {"cpu 101 0 0 102 0", 33.3}}},
        {"differences 1000 and 333", {{"cpu 1000 0 0 1000", 0}, {"cpu 1667 0 0 1333", 66.7}}},
        {"I/O wait and the rest count as busy",
         {{"cpu 0 0 0 100 0 0 0 0 0 0", 0}, {"cpu 0 0 0 150 50 0 0 0 0 0", 50.0}}},
        {"no advance repeats the figure and keeps the new idle",
         {{"cpu 200 0 0 800", 0},
          {"cpu 250 0 0 950", 25.0},
          {"cpu 300 0 0 900", 25.0},
          {"cpu 300 0 0 1000", 0.0}}},
        {"unusable lines give 0 and leave the state",
         {{"cpu 200 0 0 800", 0},
          {std::nullopt, 0},
          {"cpu0 1 2 3 4 5", 0},
          {"cpu 1 2 3", 0},
          {"", 0},
          {"intr 1 2 3 4 5", 0},
          {"cpu 250 0 0 950", 25.0}}},
        {"fields that do not read count as 0", {{"cpu x 100 0 800", 0}, {"cpu x 150 0 850 y", 50.0}}},
        {"idle stepping back is no idle time", {{"cpu 250 0 0 950", 0}, {"cpu 400 0 0 900", 100.0}}},
        {"idle passing more than the total is no busy time", {{"cpu 1000 0 0 1000", 0}, {"cpu 500 0 0 1600", 0.0}}},
        {"over-long line is unreadable", {{"cpu 200 0 0 800", 0}, {"cpu 250 0 0 950" + std::string(70000, ' '), 0}}},
    };
    for (const auto& c : cases) {
        // Each case needs a sampler of its own, as the first sample must answer 0; the steps
        // within a case share it, since every later figure is measured against what came before.
        CpuSampler s;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            std::optional<std::string_view> line;
            if (step.line) line = *step.line;
            EXPECT_DOUBLE_EQ(s.sample(line), step.want) << c.name << ", step " << i;
        }
    }
}

// The second sample's line ends in a carriage return and must still read as 950 idle.
TEST(CpuSampleTest, ReadsTheFirstLineOfProcStat) {
    test::TempDir dir;
    Host h = host_with(dir, {{"/proc/stat", "cpu 200 0 0 800\ncpu0 100 0 0 400\nintr 5\n"}});
    CpuSampler s;
    EXPECT_EQ(cpu_percent(h, s), 0);
    test::write_file(dir / "proc/stat", "cpu 250 0 0 950\r\ncpu0 1\n");
    EXPECT_EQ(cpu_percent(h, s), 25.0);
    // Missing and empty files answer 0 and leave the state as it was.
    test::TempDir empty;
    // Another host is read with the same sampler: the state belongs to the sampler, not to the
    // host.
    EXPECT_EQ(cpu_percent(host_with(empty, {}), s), 0);
    EXPECT_EQ(cpu_percent(host_with(empty, {{"/proc/stat", ""}}), s), 0);
    test::write_file(dir / "proc/stat", "cpu 350 0 0 1050\n");
    // Measured against 250/950, the last good sample: the total grows by 200 and idle by 100, so
    // 50.0. Had the missing or empty file reset the sampler, this would be a first sample and
    // answer 0.
    EXPECT_EQ(cpu_percent(h, s), 50.0);
}

// Sizes are in units of 10^9 bytes and cut, not rounded: 4096 * 15,000,000 is 61.44 and gives
// 61.4, and the used part, 20.48, gives 20.4 where rounding would give 20.5.
TEST(DiskTest, FiguresOfTheFileSystem) {
    auto d = disk_figures(4096, 15'000'000, 10'000'000);
    EXPECT_DOUBLE_EQ(d.used_gb, 20.4);
    EXPECT_DOUBLE_EQ(d.total_gb, 61.4);
    auto zero = disk_figures(4096, 0, 0);
    EXPECT_EQ(zero.used_gb, 0);
    EXPECT_EQ(zero.total_gb, 0);

    // Cut towards zero to tenths exactly as trunc would, the sign of a zero and values past
    // every integer type included.
    struct Case {
        double block_size, blocks, available;
    };
    // More available than there are blocks makes the used figure negative: 150,000,000 bytes over
    // is -0.15, cut to -0.1, and 10,000,000 over is -0.01, cut to a negative zero.
    for (const Case c : {Case{1, 999'999'999, 0}, Case{1, 0, 1'500'000'000}, Case{1, 0, 150'000'000},
                         Case{1, 0, 10'000'000}, Case{4096, 1e300, 0}, Case{1, 0x1p53 * 1e8, 0x1p52 * 1e8},
                         Case{1, 1e30, 0}, Case{0.5, 3, 1}}) {
        auto got = disk_figures(c.block_size, c.blocks, c.available);
        // Each product is formed before the subtraction, in double arithmetic. The comparisons
        // below are exact, so another order of operations here could differ in the last bits and
        // change a cut tenth.
        const double used = c.blocks * c.block_size - c.available * c.block_size;
        const double want_used = std::trunc(used / 1e9 * 10) / 10;
        const double want_total = std::trunc(c.blocks * c.block_size / 1e9 * 10) / 10;
        EXPECT_EQ(got.used_gb, want_used) << c.blocks << " " << c.available;
        // -0.0 compares equal to 0.0, so the sign of a zero needs a check of its own.
        EXPECT_EQ(std::signbit(got.used_gb), std::signbit(want_used)) << c.blocks << " " << c.available;
        EXPECT_EQ(got.total_gb, want_total) << c.blocks;
    }

    test::TempDir dir;
    auto here = disk(dir.path());
    EXPECT_GT(here.total_gb, 0);
    EXPECT_LE(here.used_gb, here.total_gb);
    auto root = disk("/");
    // A path that does not exist gets the figures of the root file system. Only the totals are
    // compared, because the used space can change between the two calls.
    auto missing = disk(dir / "does/not/exist");
    EXPECT_EQ(missing.total_gb, root.total_gb);
}

// The temperature file holds thousandths of a degree as a whole number, blanks around it allowed:
// 48312 is 48.312, while "48.3" is refused and gives 0. Uptime is the first field of its file with
// the fraction cut off, and a value that is not finite or does not fit the integer gives 0.
TEST(HostFigureTest, TemperatureAndUptime) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        double temp;
        std::int64_t up;
    } cases[] = {
        {"usual",
         {{"/sys/class/thermal/thermal_zone0/temp", "48312\n"}, {"/proc/uptime", "12345.67 54321.00\n"}},
         48.312,
         12345},
        {"missing", {}, 0, 0},
        {"empty", {{"/sys/class/thermal/thermal_zone0/temp", ""}, {"/proc/uptime", ""}}, 0, 0},
        {"blank", {{"/sys/class/thermal/thermal_zone0/temp", " \n"}, {"/proc/uptime", " \n\t"}}, 0, 0},
        {"negative and whole", {{"/sys/class/thermal/thermal_zone0/temp", " -5000 "}, {"/proc/uptime", "7"}}, -5, 7},
        {"not numbers", {{"/sys/class/thermal/thermal_zone0/temp", "48.3"}, {"/proc/uptime", "abc 1"}}, 0, 0},
        {"out of range", {{"/sys/class/thermal/thermal_zone0/temp", "99999999999999999999"}, {"/proc/uptime", "1e300"}},
         0, 0},
        {"not finite", {{"/proc/uptime", "nan 1"}}, 0, 0},
        {"binary",
         {{"/sys/class/thermal/thermal_zone0/temp", std::string("\0\xff", 2)},
          {"/proc/uptime", std::string("\x01\x02\0", 3)}},
         0,
         0},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Host h = host_with(dir, c.files);
        EXPECT_DOUBLE_EQ(cpu_temp(h), c.temp) << c.name;
        EXPECT_EQ(uptime(h), c.up) << c.name;
    }
}

// The answer must come on standard output from a run ending with status 0, start with `throttled=`
// once blanks are trimmed, and read as hexadecimal with or without a lower-case 0x. Only low bits
// count: 0x50000 is false, while 0x50005 and 0x8 are true.
TEST(HostToolTest, Throttled) {
    struct Case {
        std::string script;  // empty: no vcgencmd at all
        bool want;
    } cases[] = {
        {"echo throttled=0x0", false},       {"echo throttled=0x50000", false},
        {"echo throttled=0x50005", true},    {"echo throttled=0x8", true},
        {"printf ' throttled=0x1 \\n'", true}, {"echo throttled=1", true},
        {"echo throttled=0X8", false},       {"echo 0x8", false},
        {"echo throttled=zz", false},        {"echo throttled=0x8; exit 1", false},
        {"echo throttled=0x8 >&2", false},   {"", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // The script ends with status 9 unless its first argument is `get_throttled`, so a wrong
        // call would turn the cases that want true into failures.
        if (!c.script.empty()) tool(dir, "vcgencmd", "[ \"$1\" = get_throttled ] || exit 9\n" + c.script);
        EXPECT_EQ(throttled(Context::background(), host_with(dir, {})), c.want) << c.script;
    }
}

// What timedatectl meets on its way to systemd-timedated, as fixture files under the
// host's root: systemd as the init system, the system bus and timedated's bus service.
struct TimedatedSetup {
    bool booted = true;
    // What lies at the bus path: nothing, an ordinary file, or a bound socket.
    enum Bus { NoBus, PlainFile, Socket } bus = Socket;
    bool service = true;
    // Copied to the host's `system_bus`; when set, the cases below expect the program to be asked
    // and not the kernel clock.
    std::optional<std::string> bus_address;
};

// Keeps a unix socket bound at a fixture path while it lives.
class BoundSocket {
public:
    // Binding is what creates the socket file; nothing listens or answers on it, so a test can
    // rely only on the file being a socket.
    explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // `sun_path` is a small fixed array, so a long temporary directory could overflow it. The
        // copy below stops one byte short, and the zeroed struct supplies the terminator.
        EXPECT_LT(path.size(), sizeof a.sun_path) << path;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    }
    // Closing does not remove the socket file; that goes with the temporary directory.
    ~BoundSocket() { ::close(fd_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd_;
};

// The caller must hold the returned pointer for as long as the socket is to stay bound; it is null
// when the setup has no socket. Declared after the directory, it is closed before the directory is
// removed.
std::unique_ptr<BoundSocket> set_up_timedated(const test::TempDir& dir, Host& h, const TimedatedSetup& s) {
    if (s.booted) std::filesystem::create_directories(dir / "run/systemd/system");
    std::filesystem::create_directories(dir / "run/dbus");
    if (s.service) {
        // Called only for the file it writes; the `Host` it returns is dropped, and `h` keeps its
        // own settings.
        host_with(dir, {{"/usr/share/dbus-1/system-services/org.freedesktop.timedate1.service", "[D-BUS Service]\n"}});
    }
    h.system_bus = s.bus_address;
    if (s.bus == TimedatedSetup::PlainFile) test::write_file(dir / "run/dbus/system_bus_socket", "");
    if (s.bus == TimedatedSetup::Socket) return std::make_unique<BoundSocket>(dir / "run/dbus/system_bus_socket");
    return nullptr;
}

// The limit for a synchronised clock lies at 16,000,000: one less is true, that value itself is
// false. In the cases answered from the kernel clock the script says the opposite, so an answer
// taken from the wrong source fails. When the program is asked, only a successful, exact "no" with
// blanks trimmed gives false; "No", empty output or a failing run gives true.
TEST(HostToolTest, ClockOk) {
    const TimedatedSetup open;
    const TimedatedSetup own_bus{.bus_address = "unix:path=/run/elsewhere"};
    struct Case {
        std::string name;
        TimedatedSetup setup;
        std::string script;                 // timedatectl; empty: none on PATH
        std::optional<long> max_error;      // the kernel clock's; nullopt: cannot be asked
        bool want;
        // Checked apart from the answer, since both sources can lead to the same one.
        bool asks_the_program;
    } cases[] = {
        // timedated reads the kernel clock's maximum error: it is read here instead.
        {"synchronised clock", open, "echo no", 250'000, true, false},
        {"just synchronised", open, "echo no", 15'999'999, true, false},
        {"unsynchronised clock", open, "echo yes", 16'000'000, false, false},
        {"clock that cannot be asked here", open, "echo no", std::nullopt, false, true},
        // Where timedatectl gives up, its failure answer stands.
        {"not booted with systemd", {.booted = false}, "echo no", 16'000'000, true, false},
        {"no system bus", {.bus = TimedatedSetup::NoBus}, "echo no", 16'000'000, true, false},
        {"bus path that is no socket", {.bus = TimedatedSetup::PlainFile}, "echo no", 16'000'000, true, false},
        {"no timedatectl", open, "", 16'000'000, true, false},
        // Setups of their own: the program's answer, as it gives it.
        {"own bus address, yes", own_bus, "echo yes", 16'000'000, true, true},
        {"own bus address, no", own_bus, "echo no", 250'000, false, true},
        {"own bus address, no in blanks", own_bus, "printf ' no \\n'", 250'000, false, true},
        {"own bus address, No", own_bus, "echo No", 16'000'000, true, true},
        {"own bus address, nothing", own_bus, "echo", 16'000'000, true, true},
        {"own bus address, failing", own_bus, "echo no; exit 1", 250'000, true, true},
        {"no timedated service", {.service = false}, "echo no", 250'000, false, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Host h = host_with(dir, {});
        auto bus = set_up_timedated(dir, h, c.setup);
        h.clock_max_error = [&c] { return c.max_error; };
        if (!c.script.empty()) {
            // The script records the run before it checks its arguments, so a call with wrong
            // arguments still leaves a trace. `/` binds tighter than `+`, so the path is built
            // first and then joined to the text.
            tool(dir, "timedatectl",
                 "echo ran >> " + dir / "ran" + "\n[ \"$*\" = 'show -p NTPSynchronized --value' ] || exit 9\n" +
                     c.script);
        }
        EXPECT_EQ(clock_ok(Context::background(), h), c.want) << c.name;
        // The exact content also shows that the program ran once and not twice. With no run the
        // file does not exist, and the comparison relies on `read_file` giving "" for that.
        EXPECT_EQ(test::read_file(dir / "ran"), c.asks_the_program ? "ran\n" : "") << c.name;
    }
}

// Asks the running kernel, so only presence and sign can be checked; whether the machine's clock
// is synchronised is left open.
TEST(HostToolTest, KernelClockIsReadable) {
    auto max_error = kernel_clock_max_error();
    ASSERT_TRUE(max_error);
    EXPECT_GE(*max_error, 0);
}

// Both scripts print the answer that would flip the result and then hang, so output from a run
// that was cut short must not be used.
TEST(HostToolTest, HangingToolsGiveTheirFallbackWhenTheContextEnds) {
    test::TempDir dir;
    // `exec` puts `sleep` in the shell's own process, so ending that process leaves no sleeping
    // child holding the output open.
    tool(dir, "vcgencmd", "echo throttled=0x8; exec sleep 60");
    tool(dir, "timedatectl", "echo no; exec sleep 60");
    Host h = host_with(dir, {});
    // A bus address of its own sends `clock_ok` to the program; otherwise it could answer from the
    // kernel clock and never meet the hanging script.
    auto bus = set_up_timedated(dir, h, {.bus_address = "unix:path=/run/elsewhere"});
    // One deadline covers both calls: the first uses up the 300 ms, so the second meets a context
    // at or past its end.
    ScopedCancel ctx(with_timeout(Context::background(), 300ms));
    auto start = Clock::now();
    EXPECT_FALSE(throttled(ctx.ctx(), h));
    EXPECT_TRUE(clock_ok(ctx.ctx(), h));
    // Loose enough for a loaded machine, yet well under the 60 seconds the scripts would sleep.
    EXPECT_LT(Clock::now() - start, 20s);
}

IpNet v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }
Interface itf(std::string name, std::vector<IpNet> addrs, bool up = true, bool loopback = false) {
    return {std::move(name), up, loopback, std::move(addrs)};
}

TEST(IpTest, PicksTheAddressToReport) {
    const IpNet mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 7, 7}};
    const IpNet v6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const Interface lo = itf("lo", {v4(127, 0, 0, 1)}, true, true);
    const Interface wlan0 = itf("wlan0", {v4(192, 168, 1, 20)});
    const Interface docker0 = itf("docker0", {v4(172, 17, 0, 1)});
    const Interface eth0 = itf("eth0", {v4(10, 0, 0, 5)});
    struct Case {
        std::string name;
        std::vector<Interface> list;
        std::string want;
    } cases[] = {
        {"wired wins", {lo, wlan0, docker0, eth0}, "10.0.0.5"},
        {"no wired", {lo, wlan0, docker0}, "192.168.1.20"},
        {"wired first", {eth0, wlan0}, "10.0.0.5"},
        {"link-local and IPv6 contribute nothing",
         {itf("eth0", {v4(169, 254, 10, 1), v6}), wlan0}, "192.168.1.20"},
        {"only link-local", {itf("eth0", {v4(169, 254, 10, 1)})}, ""},
        {"last address of the last e-interface", {itf("eth0", {v4(10, 0, 0, 5), v4(10, 0, 0, 6)}), itf("enp1s0", {v4(10, 1, 0, 1)}), wlan0}, "10.1.0.1"},
        {"first address elsewhere", {itf("wlan0", {v4(192, 168, 1, 20), v4(192, 168, 1, 21)}), itf("wlan1", {v4(1, 2, 3, 4)})}, "192.168.1.20"},
        {"down, bridges and veths skipped",
         {itf("eth1", {v4(10, 9, 9, 9)}, false), itf("br-1a2b", {v4(172, 18, 0, 1)}), itf("veth12", {v4(172, 18, 0, 2)}), itf("dockerx", {v4(1, 1, 1, 1)})},
         ""},
        {"IPv4-mapped counts", {itf("wlan0", {mapped})}, "192.168.7.7"},
        {"address without mask", {itf("eth0", {IpNet{{10, 0, 0, 7}, false}})}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_ip(c.list), c.want) << c.name;

    Host failing;
    failing.interfaces = []() -> Result<std::vector<Interface>> { return fail("listing failed"); };
    // A failed listing gives the same empty answer as a host with no usable address.
    EXPECT_EQ(ip(failing), "");
}

// Real interfaces, made in a network namespace of this thread alone.
TEST(IpTest, RealInterfacesInANetworkNamespace) {
    auto ip_tool = proc::look_path("ip", "/usr/sbin:/sbin:/usr/bin:/bin");
    if (!ip_tool) GTEST_SKIP() << "no ip program (iproute2)";
    std::string got, skipped, failed;
    // `unshare` moves only the calling thread, so the rest of the test program keeps its own
    // network. The strings are written in the thread and read after `join`, which needs no lock.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            // `GTEST_SKIP` returns from the function it stands in, here just the lambda, so the
            // reason is carried out and the skip is made after the join.
            skipped = "cannot make a network namespace here";
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"link", "set", "lo", "up"},
            {"link", "add", "wlan0", "type", "veth", "peer", "name", "eth0"},
            {"link", "add", "docker0", "type", "veth", "peer", "name", "veth0"},
            {"addr", "add", "192.168.1.20/24", "dev", "wlan0"},
            {"addr", "add", "10.0.0.5/24", "dev", "eth0"},
            {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
            {"addr", "add", "169.254.3.3/16", "dev", "eth0"},
            // An alias is listed under its own label; it belongs to eth0 and goes down with it.
            {"addr", "add", "10.0.0.9/24", "dev", "eth0", "label", "eth0:1"},
        };
        // Taken by copy because the program's path is put in front of the arguments.
        for (auto args : steps) {
            args.insert(args.begin(), *ip_tool);
            auto o = proc::run(Context::background(), proc::Command{.argv = args, .capture = proc::Capture::Combined});
            // Output of failing steps is gathered so that the assertion after the join shows what
            // went wrong.
            if (!o.status) failed += o.out;
        }
        for (const char* name : {"wlan0", "eth0", "docker0", "veth0"}) {
            (void)proc::run(Context::background(), proc::Command{.argv = {*ip_tool, "link", "set", name, "up"}});
        }
        Host h;
        h.interfaces = system_interfaces;
        got = ip(h);
        // Down, the wired interface no longer counts.
        (void)proc::run(Context::background(), proc::Command{.argv = {*ip_tool, "link", "set", "eth0", "down"}});
        // The interfaces are listed afresh. wlan0 is the other end of the same veth pair but stays
        // set up itself, so its address takes over.
        got += " " + ip(h);
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_EQ(failed, "");
    EXPECT_EQ(got, "10.0.0.9 192.168.1.20");
}

// The used figure of the machine's own disk, which others write to meanwhile: one read
// just before the collection, one just after, or between them. The rest must match exactly.
void expect_disk_between(records::Telemetry t, const Disk& before, const Disk& after, records::Telemetry want) {
    EXPECT_GE(t.disk_used_gb, std::min(before.used_gb, after.used_gb));
    EXPECT_LE(t.disk_used_gb, std::max(before.used_gb, after.used_gb));
    // The measured value is copied into the expected record once its range is checked, so the JSON
    // comparison covers all the other fields exactly.
    want.disk_used_gb = t.disk_used_gb;
    want.disk_total_gb = before.total_gb;
    EXPECT_EQ(json::to_json(t), json::to_json(want));
}

// With no files, tools, interfaces or engine, the figures are zero or empty apart from the clock,
// which counts as good when it cannot be judged. The missing data directory falls back to the root
// file system, hence `disk("/")` on both sides.
TEST(CollectTest, EveryFigureFallsBackOnItsOwn) {
    test::TempDir dir;
    Host h = host_with(dir, {});
    h.interfaces = []() -> Result<std::vector<Interface>> { return fail("no interfaces"); };
    CpuSampler s;
    const auto before = disk("/");
    auto t = collect(Context::background(), h, nullptr, dir / "missing", s);
    expect_disk_between(t, before, disk("/"), {.clock_ok = true});
}

// The memory figures are kB divided by 1024 and cut: 8041232 gives 7852, and 8041232 - 6000000 =
// 2041232 gives 1993. The two zeros after them are the disk figures, which `expect_disk_between`
// fills in.
TEST(CollectTest, FiguresFromEverySource) {
    test::TempDir dir;
    Host h = host_with(dir, {{"/proc/stat", "cpu 200 0 0 800\n"},
                             {"/proc/meminfo", "MemTotal: 8041232 kB\nMemAvailable: 6000000 kB\n"},
                             {"/sys/class/thermal/thermal_zone0/temp", "48312\n"},
                             {"/proc/uptime", "12345.67 54321.00\n"}});
    tool(dir, "vcgencmd", "echo throttled=0x50005");
    tool(dir, "timedatectl", "echo no");
    auto bus = set_up_timedated(dir, h, {});
    // At the limit, so the clock counts as unsynchronised without `timedatectl` being run.
    h.clock_max_error = [] { return std::optional<long>(16'000'000); };
    h.interfaces = [] { return Result<std::vector<Interface>>(std::vector<Interface>{itf("eth0", {v4(10, 0, 0, 5)})}); };
    docker::test::FakeEngine fake(dir / "d.sock", [](const std::string&) { return docker::test::answer(200, "{}"); });
    docker::Engine engine(fake.sock(), {.docker_bin = ""});
    CpuSampler s;
    (void)collect(Context::background(), h, &engine, dir.path(), s);
    // The collection before this only gave the sampler its first sample; this second one yields
    // 25.0.
    test::write_file(dir / "proc/stat", "cpu 250 0 0 950\n");
    const auto before = disk(dir.path());
    auto t = collect(Context::background(), h, &engine, dir.path(), s);
    expect_disk_between(t, before, disk(dir.path()), {25.0, 1993, 7852, 0, 0, 48.312, true, 12345, "10.0.0.5", false, true});
    // One request for each of the two collections.
    EXPECT_EQ(fake.requests().size(), 2u);

    // The daemon answered for the same report: no second request to ask whether it is up.
    t = collect(Context::background(), h, &engine, dir.path(), s, true);
    EXPECT_TRUE(t.docker_ok);
    EXPECT_EQ(fake.requests().size(), 2u);
    // Without an engine the flag alone does not make the daemon count as up.
    EXPECT_FALSE(collect(Context::background(), h, nullptr, dir.path(), s, true).docker_ok);
}

// The fake accepts the request and never replies, so the 300 ms context is what must end the wait;
// the daemon then counts as down.
TEST(CollectTest, SilentDaemonEndsWithTheCallersContext) {
    test::TempDir dir;
    docker::test::FakeEngine fake(dir / "d.sock", [](const std::string&) { return docker::test::Reply{.hang = true}; });
    docker::Engine engine(fake.sock(), {.docker_bin = ""});
    ScopedCancel ctx(with_timeout(Context::background(), 300ms));
    auto start = Clock::now();
    CpuSampler s;
    auto t = collect(ctx.ctx(), host_with(dir, {}), &engine, dir.path(), s);
    EXPECT_FALSE(t.docker_ok);
    EXPECT_LT(Clock::now() - start, 20s);
}

// Against the real host and the test daemon started by scripts/test-docker.sh.
TEST(CollectDaemonTest, RealHostAndDaemon) {
    const char* sock = std::getenv("RAVO_TEST_DOCKER_SOCK");
    if (sock == nullptr) GTEST_SKIP() << "no test Docker daemon: RAVO_TEST_DOCKER_SOCK is not set";
    docker::Engine engine(sock);
    Host h = Host::system();
    auto info = engine.info(Context::background());
    // Stops here on failure, because the checks below read through `info`.
    ASSERT_TRUE(info) << info.error().message();

    auto hw = hardware(Context::background(), h, &engine);
    EXPECT_EQ(hw.arch, norm_arch(info->architecture));
    EXPECT_EQ(hw.memory_mb, meminfo(h).total_mb);
    EXPECT_GT(hw.memory_mb, 0);

    const std::string compose = engine.compose_version(Context::background());  // reports carry it from now on
    auto inv = inventory(Context::background(), h, &engine, "2026.09.05-local");
    EXPECT_EQ(inv.docker_version, info->server_version);
    EXPECT_EQ(inv.compose_version, compose);
    EXPECT_FALSE(inv.compose_version.empty());
    EXPECT_EQ(inv.kernel, kernel_release());
    EXPECT_FALSE(inv.os.empty());

    // The collection that follows takes the first CPU sample, which is 0 by rule; the next one can
    // report a real share.
    CpuSampler s;
    (void)collect(Context::background(), h, &engine, "/", s);
    auto t = collect(Context::background(), h, &engine, "/", s);
    EXPECT_TRUE(t.docker_ok);
    EXPECT_GT(t.mem_total_mb, 0);
    EXPECT_GT(t.uptime_s, 0);
    EXPECT_GT(t.disk_total_gb, 0);
    EXPECT_GE(t.cpu_percent, 0);
    EXPECT_LE(t.cpu_percent, 100);
}

// Checks that one sampler can be fed from six threads without mixing the parts of different
// samples.
TEST(CpuSampleConcurrencyTest, ManyThreadsSampleAtOnce) {
    CpuSampler shared;
    std::atomic<int> out_of_range{0};
    std::vector<std::thread> threads;
    // Busy time grows 3 for every 7 of idle: whatever order the threads feed the samples
    // in, a computed figure is 30, else the one before it (0 at first).
    std::atomic<std::uint64_t> tick{1};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // `fetch_add` gives each sample its own number, but threads may deliver them out
                // of order. Sample n has a total of 10n and 7n idle, so going from 10 to 20 adds
                // 100 and 70, which is 30%.
                std::uint64_t n = tick.fetch_add(1);
                std::string line = "cpu " + std::to_string(n * 3) + " 0 0 " + std::to_string(n * 7);
                double v = shared.sample(line);
                if (v != 0 && v != 30.0) ++out_of_range;
                // Called without a sampler, so the threads also meet in whatever the one-argument
                // form uses; real load is unknown, and only the range can be checked.
                double real = cpu_percent(Host::system());
                if (real < 0 || real > 100) ++out_of_range;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(out_of_range.load(), 0);
}

}  // namespace
}  // namespace ravo::telemetry
