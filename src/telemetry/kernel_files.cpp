#include "telemetry/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "telemetry/telemetry.h"
#include "telemetry/text.h"

namespace ravo::telemetry {
namespace {

struct Kept {
    std::string path;
    int fd;
};

// Kept for the life of the process; one lock also keeps two readers of one file from
// interleaving their reads.
std::mutex& kept_mu() {
    static auto* mu = new std::mutex;  // never destroyed: samples may run during exit
    return *mu;
}
std::vector<Kept>& kept() {
    static auto* files = new std::vector<Kept>;
    return *files;
}

// Reads from offset 0 to the end; false on a read error.
bool read_from_start(int fd, std::string& out) {
    out.resize(16 << 10);
    size_t have = 0;
    for (;;) {
        ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
        if (have == out.size()) out.resize(out.size() * 2);
    }
    out.resize(have);
    return true;
}

}  // namespace

std::optional<std::string> read_kernel_file(const Host& host, std::string_view abs) {
    // Only the system's own /proc: files of a fixture tree, or of /etc, can be replaced.
    if (host.root != "/" || !abs.starts_with("/proc/")) return text::read(host.file(abs));
    std::lock_guard lk(kept_mu());
    auto& files = kept();
    int fd = -1;
    for (const auto& k : files) {
        if (k.path == abs) fd = k.fd;
    }
    if (fd < 0) {
        std::string path(abs);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        files.push_back({std::move(path), fd});
    }
    std::string out;
    if (!read_from_start(fd, out)) return std::nullopt;
    return out;
}

}  // namespace ravo::telemetry
