#include "agent/status_file.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>

#include "base/file.h"

namespace ravo::agent {

std::string process_start(std::int64_t pid) {
    auto stat = file::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return {};
    // The name in parentheses may hold blanks and parentheses: fields count from the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return {};
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Field 22 (starttime) is the 20th after the name.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        if (field == 22) return std::string(rest.substr(0, end));
        if (end == std::string_view::npos) return {};
        rest.remove_prefix(end);
    }
    return {};
}

StatusFile::StatusFile(std::string path, log::Logger log) : path_(std::move(path)), log_(std::move(log)) {
    if (path_.empty()) return;
    const std::string dir = file::parent_dir(path_);
    (void)file::mkdir_all(dir, 0700);  // the write reports its own failure
    struct statfs fs{};
    // The type is a signed word of the machine's width (32 bits on armhf); the magic
    // numbers are 32-bit patterns.
    const bool known = ::statfs(dir.c_str(), &fs) == 0;
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    in_ram_ = known && (type == TMPFS_MAGIC || type == RAMFS_MAGIC);
}

void StatusFile::change(const std::function<void(RunState&)>& fn) {
    if (path_.empty()) return;
    std::lock_guard lk(mu_);
    RunState next = state_;
    fn(next);
    if (written_ && next == state_) return;
    state_ = std::move(next);
    // What the file holds is behind until a write succeeds: the next change tries again
    // even when it changes nothing more.
    written_ = false;
    auto text = json::to_json(state_);
    if (!text) return;
    if (auto st = file::replace(path_, *text + "\n", kStatusFileMode); !st) {
        // Once: a read-only /run would otherwise fill the log at every change.
        if (!warned_) log_.warn("status file not written", {{"path", path_}, {"err", st.error()}});
        warned_ = true;
        return;
    }
    written_ = true;
}

Result<RunState> StatusFile::read(const std::string& path) {
    auto text = file::read(path);
    if (!text) return fail(text.error());
    return json::from_json<RunState>(*text);
}

}  // namespace ravo::agent
