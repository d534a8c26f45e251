/*
 * Fills the hardware and inventory records by layering sources: a built-in value first, then files
 * found through Host, then what the Docker daemon reports. File lookups honour the host's root,
 * but host name, kernel release, processor count and build architecture come from the running
 * process and kernel, so a fixture tree does not change them. A source that cannot be read leaves
 * the earlier value standing or passes the turn to the next one, so the order of the steps decides
 * which source wins.
 */
#include <sched.h>
#include <sys/utsname.h>

#include <cstring>

#include "telemetry/kernel_files.h"
#include "telemetry/telemetry.h"
#include "telemetry/text.h"

namespace ravo::telemetry {
namespace {

std::string hostname() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string(u.nodename, ::strnlen(u.nodename, sizeof u.nodename));
}

std::int64_t count_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the affinity mask, not the processors fitted: a process pinned to 2 of 8 reports 2.
    // If the call fails, the answer is 1, so callers never see zero.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return 1;
}

// Counted once, as the process starts.
const std::int64_t kCpusAtStart = count_cpus();

}  // namespace

Host Host::system() {
    const char* path = std::getenv("PATH");
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    Host h{"/", path ? path : "", system_interfaces};
    // An unset variable leaves system_bus as nullopt, which stays distinct from one set to an
    // empty text.
    if (bus != nullptr) h.system_bus = bus;
    return h;
}

std::string Host::file(std::string_view abs) const {
    std::string out = root;
    // Drops one trailing slash because `abs` brings its own: "/" and "/proc/meminfo" give
    // "/proc/meminfo", while "/fx" and "/fx/" both give "/fx/proc/meminfo".
    if (!out.empty() && out.back() == '/') out.pop_back();
    out += abs;
    return out;
}

std::int64_t cpus() { return kCpusAtStart; }

std::string build_arch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "unknown build architecture"
#endif
}

std::string norm_arch(std::string_view arch) {
    if (arch == "x86_64") return "amd64";
    if (arch == "aarch64") return "arm64";
    return std::string(arch);
}

std::string kernel_release() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

MemInfo meminfo(const Host& host) {
    auto content = read_kernel_file(host, "/proc/meminfo");
    if (!content) return {};
    std::int64_t total = 0, available = 0;
    for (auto line : text::lines(*content)) {
        auto colon = line.find(':');
        std::string_view key = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        value = text::trim(value);
        // "8000000 kB" becomes "8000000 " here. The second trim is needed because text::number
        // rejects a text with anything left after the digits and would answer 0.
        if (value.ends_with("kB")) value.remove_suffix(2);
        std::int64_t n = text::number<std::int64_t>(text::trim(value));
        if (key == "MemTotal") total = n;
        if (key == "MemAvailable") available = n;
    }
    // The file is the kernel's, but a difference that does not fit says nothing either.
    std::int64_t used = 0;
    if (__builtin_sub_overflow(total, available, &used)) used = 0;
    // Each figure is truncated on its own: 8000000 kB total with 6000000 available gives 1953 used
    // and 7812 total.
    return {used / 1024, total / 1024};
}

records::Hardware hardware(const Context& ctx, const Host& host, const docker::Engine* engine) {
    records::Hardware hw;
    hw.model = "Linux host";
    hw.arch = norm_arch(build_arch());
    hw.storage = "disk";

    if (auto model = text::read(host.file("/proc/device-tree/model"))) {
        hw.model = std::move(*model);
        while (!hw.model.empty() && hw.model.back() == '\0') hw.model.pop_back();
    } else if (auto product = text::read(host.file("/sys/devices/virtual/dmi/id/product_name"))) {
        hw.model = std::string(text::trim(*product));
    }

    if (auto cpuinfo = text::read(host.file("/proc/cpuinfo"))) {
        for (auto line : text::lines(*cpuinfo)) {
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (text::trim(line.substr(0, colon)) == "Serial") hw.serial = text::trim(line.substr(colon + 1));
        }
    }
    // Also taken when a Serial line exists but is blank.
    if (hw.serial.empty()) {
        if (auto id = text::read(host.file("/etc/machine-id"))) {
            hw.serial = text::trim(*id);
        } else {
            hw.serial = hostname();
        }
    }

    hw.memory_mb = meminfo(host).total_mb;

    if (auto mounts = text::read(host.file("/proc/mounts"))) {
        // Searches the whole mount table, not just the root entry, and tests the card first: a
        // board with both mmcblk and nvme mounts reports "microsd".
        if (mounts->find("/dev/mmcblk") != std::string::npos) {
            hw.storage = "microsd";
        } else if (mounts->find("/dev/nvme") != std::string::npos || mounts->find("/dev/sd") != std::string::npos) {
            hw.storage = "ssd";
        }
    }

    if (engine != nullptr) {
        if (auto info = engine->info(ctx)) {
            if (hw.memory_mb == 0) hw.memory_mb = info->mem_total / 1024 / 1024;
            // The daemon's architecture replaces the compiled-in one, so an "arm" build beside a
            // daemon reporting "aarch64" is recorded as "arm64".
            if (!info->architecture.empty()) hw.arch = norm_arch(info->architecture);
        }
    }
    return hw;
}

records::Inventory inventory(const Context& ctx, const Host& host, const docker::Engine* engine,
                           std::string_view agent_version) {
    records::Inventory inv;
    inv.arch = norm_arch(build_arch());
    inv.agent_version = agent_version;
    inv.cpus = cpus();
    inv.hostname = hostname();

    if (auto release = text::read(host.file("/etc/os-release"))) {
        std::string_view rest = *release;
        for (;;) {
            auto nl = rest.find('\n');
            std::string_view piece = rest.substr(0, nl);
            auto eq = piece.find('=');
            std::string_view key = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            auto b = value.find_first_not_of('"');
            // Strips the double quotes at both ends: "12" in quotes has its first other character
            // at 1 and its last at 2, so substr(1, 2) yields 12. A value of quotes alone has no
            // such position, and substr would throw on npos without the check.
            value = b == std::string_view::npos ? std::string_view{} : value.substr(b, value.find_last_not_of('"') - b + 1);
            if (key == "NAME") inv.os = value;
            if (key == "VERSION_ID") inv.os_version = value;
            // Tested after the keys so that a last line without a line end still counts.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }

    inv.kernel = kernel_release();

    if (engine != nullptr) {
        if (auto info = engine->info(ctx)) {
            inv.docker_version = info->server_version;
            if (!info->architecture.empty()) inv.arch = norm_arch(info->architecture);
            if (inv.os.empty() || inv.os == "macOS") inv.os = info->operating_system;
            if (inv.kernel.empty()) inv.kernel = info->kernel_version;
        }
        // Never waits: on a busy board the standalone docker-compose alone can outlast a
        // report's deadline. Empty until the first probe has ended.
        inv.compose_version = engine->known_compose_version();
    }
    return inv;
}

}  // namespace ravo::telemetry
