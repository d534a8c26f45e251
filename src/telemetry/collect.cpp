#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/process.h"
#include "telemetry/kernel_files.h"
#include "telemetry/telemetry.h"
#include "telemetry/text.h"

namespace ravo::telemetry {
namespace {

using namespace std::chrono_literals;

// Host tools get this long, within the caller's own deadline.
constexpr auto kToolDeadline = 3s;

// Standard output of a host tool; nullopt when its run failed.
std::optional<std::string> tool_output(const Context& ctx, std::string bin, std::vector<std::string> args) {
    ScopedCancel limit(with_timeout(ctx, kToolDeadline));
    args.insert(args.begin(), std::move(bin));
    auto o = proc::run(limit.ctx(), proc::Command{.argv = std::move(args)});
    if (!o.status) return std::nullopt;
    return std::move(o.out);
}

// The same for a tool found on the host's PATH; nullopt also when it is not there.
std::optional<std::string> tool_output(const Context& ctx, const Host& host, const char* name,
                                       std::vector<std::string> args) {
    auto bin = proc::look_path(name, host.path);
    if (!bin) return std::nullopt;
    return tool_output(ctx, std::move(*bin), std::move(args));
}

// The maximum error the kernel reports for a clock that nothing keeps synchronised;
// systemd-timedated calls the clock synchronised below it.
constexpr long kUnsyncedMaxErrorUs = 16'000'000;

// What timedatectl would meet on its way to systemd-timedated over the system bus.
enum class TimedatedPath {
    Closed,   // it gives up: systemd is not the init system, or there is no system bus
    Open,     // the default bus, with timedated to be started on it
    Unknown,  // a setup of its own: only the program can tell
};

TimedatedPath timedated_path(const Host& host) {
    // timedatectl checks this directory before it does anything else.
    if (::access(host.file("/run/systemd/system/").c_str(), F_OK) != 0) return TimedatedPath::Closed;
    if (host.system_bus) return TimedatedPath::Unknown;
    struct stat st {};
    if (::stat(host.file("/run/dbus/system_bus_socket").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return TimedatedPath::Closed;
    }
    if (::access(host.file("/usr/share/dbus-1/system-services/org.freedesktop.timedate1.service").c_str(), F_OK) !=
        0) {
        return TimedatedPath::Unknown;
    }
    return TimedatedPath::Open;
}

// Towards zero without libm's trunc, which builds optimised for size and 32-bit ARM builds
// call: the agent loads no libm. A double of 2^52 or more is whole already; NaN and the
// infinities stay as they are.
double whole_part(double v) {
    if (!(std::fabs(v) < 0x1p52)) return v;
    return std::copysign(static_cast<double>(static_cast<std::int64_t>(v)), v);
}

double truncate_tenths(double v) { return whole_part(v * 10) / 10; }

bool qualifies(const IpNet& a) {
    if (!a.has_mask) return false;
    const auto& b = a.ip;
    std::uint8_t v4[4];
    if (b.size() == 4) {
        std::copy(b.begin(), b.end(), v4);
    } else if (b.size() == 16 && std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
               b[10] == 0xff && b[11] == 0xff) {
        std::copy(b.begin() + 12, b.end(), v4);
    } else {
        return false;
    }
    return !(v4[0] == 169 && v4[1] == 254);
}

std::string dotted(const IpNet& a) {
    auto off = a.ip.size() - 4;
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(a.ip[off + i]);
    }
    return out;
}

}  // namespace

double CpuSampler::sample(std::optional<std::string_view> first_line) {
    if (!first_line || first_line->size() > text::kMaxLine) return 0;
    auto f = text::fields(*first_line);
    if (f.size() < 5 || f[0] != "cpu") return 0;
    std::uint64_t total = 0;
    for (size_t i = 1; i < f.size(); ++i) total += text::number<std::uint64_t>(f[i]);
    const std::uint64_t idle = text::number<std::uint64_t>(f[4]);

    std::lock_guard lk(mu_);
    if (prev_total_ != 0 && total > prev_total_) {
        // Idle time can step back on some kernels: no idle time passed, and a share stays
        // a share whatever the counters did.
        const std::uint64_t idle_passed = idle > prev_idle_ ? idle - prev_idle_ : 0;
        double busy = 1 - static_cast<double>(idle_passed) / static_cast<double>(total - prev_total_);
        last_ = whole_part(std::clamp(busy, 0.0, 1.0) * 1000) / 10;
    }
    prev_total_ = total;
    prev_idle_ = idle;
    return last_;
}

CpuSampler& process_cpu() {
    static CpuSampler sampler;
    return sampler;
}

double cpu_percent(const Host& host, CpuSampler& sampler) {
    auto stat = read_kernel_file(host, "/proc/stat");
    if (!stat) return sampler.sample(std::nullopt);
    std::string_view first(*stat);
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // An empty file has no line at all.
    if (stat->empty()) return sampler.sample(std::nullopt);
    return sampler.sample(first);
}

Disk disk_figures(double block_size, double blocks, double available) {
    double total = blocks * block_size;
    double used = total - available * block_size;
    return {truncate_tenths(used / 1e9), truncate_tenths(total / 1e9)};
}

Disk disk(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0 && ::statfs("/", &st) != 0) return {};
    return disk_figures(static_cast<double>(st.f_bsize), static_cast<double>(st.f_blocks),
                        static_cast<double>(st.f_bavail));
}

double cpu_temp(const Host& host) {
    auto t = text::read(host.file("/sys/class/thermal/thermal_zone0/temp"));
    if (!t) return 0;
    return static_cast<double>(text::number<std::int64_t>(text::trim(*t))) / 1000;
}

std::int64_t uptime(const Host& host) {
    auto t = read_kernel_file(host, "/proc/uptime");
    if (!t) return 0;
    auto f = text::fields(*t);
    if (f.empty()) return 0;
    double secs = text::number<double>(f[0]);
    // Truncating a value outside the integer range is undefined: such a file says nothing.
    if (!std::isfinite(secs) || std::fabs(secs) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(secs);
}

bool throttled(const Context& ctx, const Host& host) {
    auto out = tool_output(ctx, host, "vcgencmd", {"get_throttled"});
    if (!out) return false;
    std::string_view s = text::trim(*out);
    auto eq = s.find('=');
    s = eq == std::string_view::npos ? std::string_view{} : s.substr(eq + 1);
    if (s.starts_with("0x")) s.remove_prefix(2);
    return (text::number<std::uint64_t>(s, 0, 16) & 0xF) != 0;
}

std::optional<long> kernel_clock_max_error() {
    timex tx{};
    if (::adjtimex(&tx) < 0) return std::nullopt;
    return tx.maxerror;
}

bool clock_ok(const Context& ctx, const Host& host) {
    // timedatectl only relays what timedated reads from adjtimex(): reading it here spares
    // a process, a bus round trip and often the start of timedated at every sample.
    const TimedatedPath way = timedated_path(host);
    if (way == TimedatedPath::Closed) return true;
    auto bin = proc::look_path("timedatectl", host.path);
    if (!bin) return true;
    if (way == TimedatedPath::Open) {
        if (auto max_error = host.clock_max_error ? host.clock_max_error() : std::nullopt) {
            return *max_error < kUnsyncedMaxErrorUs;
        }
    }
    auto out = tool_output(ctx, std::move(*bin), {"show", "-p", "NTPSynchronized", "--value"});
    return !out || text::trim(*out) != "no";
}

std::string pick_ip(const std::vector<Interface>& interfaces) {
    std::string chosen;
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        if (itf.name.starts_with("docker") || itf.name.starts_with("br-") || itf.name.starts_with("veth")) continue;
        for (const auto& a : itf.addrs) {
            if (!qualifies(a)) continue;
            if (chosen.empty() || itf.name.starts_with("e")) chosen = dotted(a);
        }
    }
    return chosen;
}

std::string ip(const Host& host) {
    if (!host.interfaces) return {};
    auto list = host.interfaces();
    if (!list) return {};
    return pick_ip(*list);
}

Result<std::vector<Interface>> system_interfaces() {
    // The IPv4 configuration ioctls rather than getifaddrs: that one dumps every link
    // with all its counters through netlink, several times the cost, on every heartbeat.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::wrap("interfaces: ", sys_error(errno)));
    std::vector<ifreq> reqs;
    ifconf conf{};
    for (;;) {
        // A null buffer asks for the length; the list may grow between the two calls.
        conf.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
        conf.ifc_req = reqs.empty() ? nullptr : reqs.data();
        if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
            int e = errno;
            ::close(fd);
            return fail(Error::wrap("interfaces: ", sys_error(e)));
        }
        auto n = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
        if (!reqs.empty() && n < reqs.size()) {
            reqs.resize(n);
            break;
        }
        reqs.resize(n + 4);
    }
    std::vector<Interface> out;
    for (const auto& r : reqs) {
        if (r.ifr_addr.sa_family != AF_INET) continue;
        std::string name(r.ifr_name, ::strnlen(r.ifr_name, IFNAMSIZ));
        // An alias ("eth0:1") belongs to its interface.
        std::string base = name.substr(0, name.find(':'));
        auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == base; });
        if (it == out.end()) {
            out.push_back(Interface{base, false, false, {}});
            it = out.end() - 1;
        }
        ifreq q{};
        std::copy(name.begin(), name.end(), q.ifr_name);
        if (::ioctl(fd, SIOCGIFFLAGS, &q) == 0) {
            it->up = it->up || (q.ifr_flags & IFF_UP) != 0;
            it->loopback = (q.ifr_flags & IFF_LOOPBACK) != 0;
        }
        IpNet net;
        ifreq m{};
        std::copy(name.begin(), name.end(), m.ifr_name);
        net.has_mask = ::ioctl(fd, SIOCGIFNETMASK, &m) == 0;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        net.ip.assign(p, p + 4);
        it->addrs.push_back(std::move(net));
    }
    ::close(fd);
    return out;
}

records::Telemetry collect(const Context& ctx, const Host& host, const docker::Engine* engine,
                         const std::string& disk_path, CpuSampler& sampler, bool docker_answered) {
    records::Telemetry t;
    t.cpu_percent = cpu_percent(host, sampler);
    auto mem = meminfo(host);
    t.mem_used_mb = mem.used_mb;
    t.mem_total_mb = mem.total_mb;
    auto d = disk(disk_path);
    t.disk_used_gb = d.used_gb;
    t.disk_total_gb = d.total_gb;
    t.cpu_temp_c = cpu_temp(host);
    t.uptime_s = uptime(host);
    t.throttled = throttled(ctx, host);
    t.ip = ip(host);
    t.clock_ok = clock_ok(ctx, host);
    t.docker_ok = engine != nullptr && (docker_answered || engine->ping(ctx).has_value());
    return t;
}

}  // namespace ravo::telemetry
