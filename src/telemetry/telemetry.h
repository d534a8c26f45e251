// What the device says about itself: the hardware record (once, at start-up), the
// software inventory and the periodic health figures. Every figure falls back to a fixed
// value on its own; nothing here ever fails.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"
#include "docker/engine.h"

namespace ravo::telemetry {

// One address of a network interface: 4 bytes for IPv4, 16 for IPv6.
struct IpNet {
    std::vector<std::uint8_t> ip;
    bool has_mask = true;
};

struct Interface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<IpNet> addrs;
};

using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

// The system's interfaces that have IPv4 addresses, in its own order, each with those
// addresses (an alias's under its interface's name).
Result<std::vector<Interface>> system_interfaces();

// The kernel clock's maximum error in microseconds, as adjtimex() reports it; nullopt
// when the kernel cannot be asked.
std::optional<long> kernel_clock_max_error();

// Where host facts come from: files under `root` (so that tests give fixture trees of
// /proc, /sys, /etc and /run), host tools found in the directories of `path`, the
// network interfaces from `interfaces` and the kernel clock from `clock_max_error`.
struct Host {
    std::string root = "/";
    std::string path;
    InterfaceLister interfaces;
    std::function<std::optional<long>()> clock_max_error = kernel_clock_max_error;
    // DBUS_SYSTEM_BUS_ADDRESS of the environment the host tools run in.
    std::optional<std::string> system_bus;

    // The running system: "/", the PATH of the environment, getifaddrs, adjtimex.
    static Host system();
    // `abs` (such as "/proc/meminfo") under the root.
    std::string file(std::string_view abs) const;
};

// ---- Hardware and inventory

struct MemInfo {
    std::int64_t used_mb = 0;
    std::int64_t total_mb = 0;
};

// Used and total memory in MB from /proc/meminfo; 0 and 0 without it.
MemInfo meminfo(const Host& host);
// The running kernel's release; empty when the kernel cannot be asked.
std::string kernel_release();
// The architecture this executable was built for: "amd64", "arm64", …
std::string build_arch();
// "x86_64" → "amd64", "aarch64" → "arm64"; anything else unchanged.
std::string norm_arch(std::string_view arch);
// Logical processors available to this process, counted when it started.
std::int64_t cpus();

// `engine` may be null: then nothing is asked of Docker. The context bounds only the
// Docker calls.
records::Hardware hardware(const Context& ctx, const Host& host, const docker::Engine* engine);
records::Inventory inventory(const Context& ctx, const Host& host, const docker::Engine* engine,
                           std::string_view agent_version);

// ---- Telemetry sample

// The busy share of all processors since the previous sample. One per process; safe to
// feed from several threads at once.
class CpuSampler {
public:
    // `first_line` is the first line of /proc/stat, nullopt when it could not be read.
    // Answers the percentage to report: 0 for an unusable line (the stored state then
    // stays), otherwise the latest computed figure.
    double sample(std::optional<std::string_view> first_line);

private:
    std::mutex mu_;
    std::uint64_t prev_total_ = 0;
    std::uint64_t prev_idle_ = 0;
    double last_ = 0;
};

CpuSampler& process_cpu();

struct Disk {
    double used_gb = 0;
    double total_gb = 0;
};

// Used (blocks reserved for root count as used) and total GB, each truncated to one
// decimal, from a file system's block size, block count and blocks available to users.
Disk disk_figures(double block_size, double blocks, double available);

double cpu_percent(const Host& host, CpuSampler& sampler = process_cpu());
// The file system holding `path`, else the one holding "/".
Disk disk(const std::string& path);
double cpu_temp(const Host& host);
std::int64_t uptime(const Host& host);
bool throttled(const Context& ctx, const Host& host);
std::string ip(const Host& host);
// The address to report from the interfaces in system order (see ip()).
std::string pick_ip(const std::vector<Interface>& interfaces);
// Whether the clock is synchronised, as "timedatectl show -p NTPSynchronized" would say
// (true when it cannot say), mostly without running it.
bool clock_ok(const Context& ctx, const Host& host);

// One sample of every figure; `disk_path` names the file system to describe.
// `docker_answered`: the daemon has just answered for the same report, so asking again
// whether it is up would only cost a request.
records::Telemetry collect(const Context& ctx, const Host& host, const docker::Engine* engine,
                         const std::string& disk_path, CpuSampler& sampler = process_cpu(),
                         bool docker_answered = false);

}  // namespace ravo::telemetry
