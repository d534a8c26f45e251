// Any content of the kernel's and the host's files that the samples and the hardware
// record read (/proc, /sys, /etc) gives figures without fault, and a CPU share between
// 0 and 100. The input is a set of files in the form `head` prints them:
//   ==> /proc/meminfo <==
//   MemTotal: ...
// files it does not name are absent; input without such a line is the content of them all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "scratch_dir.h"
#include "telemetry/telemetry.h"

namespace {

constexpr const char* kFiles[] = {
    "/proc/stat",
    "/proc/meminfo",
    "/proc/uptime",
    "/proc/cpuinfo",
    "/proc/mounts",
    "/proc/device-tree/model",
    "/sys/devices/virtual/dmi/id/product_name",
    "/sys/class/thermal/thermal_zone0/temp",
    "/etc/machine-id",
    "/etc/os-release",
};

void make_dirs(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
}

const ravo::telemetry::Host& host() {
    static const ravo::telemetry::Host h = [] {
        const std::string& dir = ravo::fuzz::scratch_dir("ravo-kernel-fuzz");
        ravo::telemetry::Host out{dir, "", nullptr, [] { return std::optional<long>(); }, std::nullopt};
        for (const char* f : kFiles) make_dirs(out.file(f));
        return out;
    }();
    return h;
}

void put(const std::string& path, std::string_view content) {
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) std::abort();
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), fp) != content.size()) std::abort();
    if (std::fclose(fp) != 0) std::abort();
}

// The named files of the input, or nothing when it names none.
std::map<std::string, std::string_view> sections(std::string_view text) {
    std::map<std::string, std::string_view> out;
    constexpr std::string_view kOpen = "==> ", kClose = " <==";
    std::string name;
    size_t body = std::string_view::npos;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with(kOpen) && line.ends_with(kClose) && line.size() >= kOpen.size() + kClose.size()) {
            if (body != std::string_view::npos) out[name] = text.substr(body, pos - body);
            name = std::string(line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size()));
            body = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (body != std::string_view::npos) out[name] = text.substr(body);
    return out;
}

void check_share(double v) {
    if (!(v >= 0 && v <= 100)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravo::telemetry;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Host& h = host();
    auto named = sections(text);
    for (const char* f : kFiles) {
        if (named.empty()) {
            put(h.file(f), text);
        } else if (auto it = named.find(f); it != named.end()) {
            put(h.file(f), it->second);
        } else {
            ::unlink(h.file(f).c_str());
        }
    }

    // Each "cpu" line of /proc/stat in turn is a later sample of the same processors.
    CpuSampler sampler;
    check_share(cpu_percent(h, sampler));
    auto stat = named.empty() ? text : (named.contains("/proc/stat") ? named["/proc/stat"] : std::string_view{});
    for (size_t pos = 0; pos < stat.size();) {
        size_t nl = std::min(stat.find('\n', pos), stat.size());
        std::string_view line = stat.substr(pos, nl - pos);
        if (line.starts_with("cpu ")) check_share(sampler.sample(line));
        pos = nl + 1;
    }

    auto mem = meminfo(h);
    (void)mem;
    (void)uptime(h);
    (void)cpu_temp(h);
    auto hw = hardware(ravo::Context::background(), h, nullptr);
    auto inv = inventory(ravo::Context::background(), h, nullptr, "2026.01.01");
    // The record goes to the worker as JSON; it must be writable whatever the files held.
    if (!ravo::json::to_json(hw) || !ravo::json::to_json(inv)) std::abort();
    return 0;
}
