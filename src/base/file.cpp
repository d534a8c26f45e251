#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ravo::file {
namespace {

// Every flush of the file layer goes through here. The power-cut test's control build
// defines RAVO_TEST_NO_FLUSH to show that its checks see what a write without flushes
// loses; no other build may.
int flush(int fd) {
#ifdef RAVO_TEST_NO_FLUSH
    (void)fd;
    return 0;
#else
    return ::fsync(fd);
#endif
}

Status write_file(const std::string& path, std::string_view data, mode_t mode, bool durable, bool fresh) {
    // A fresh file never inherits the permissions of a leftover one of the same name.
    if (fresh) ::unlink(path.c_str());
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fresh ? O_EXCL : 0);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return fail(path_error("open", path, errno));
    auto st = write_all(fd, data, path);
    if (st && durable) st = sync(fd, path);
    if (::close(fd) != 0 && st) st = fail(path_error("close", path, errno));
    return st;
}

// Unlinks each name in the directory open as `dfd`; `dir` is its path, for the answer.
void unlink_named(int dfd, const std::string& dir, std::span<const std::string_view> names,
                  std::vector<std::string>& removed) {
    for (auto name : names) {
        const std::string n(name);
        // Without AT_REMOVEDIR a directory of that name fails and stays.
        if (::unlinkat(dfd, n.c_str(), 0) == 0) removed.push_back(join(dir, n));
    }
}

}  // namespace

std::vector<std::string> remove_named(const std::string& dir, std::span<const std::string_view> names) {
    std::vector<std::string> removed;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return removed;
    unlink_named(fd, dir, names, removed);
    ::close(fd);
    return removed;
}

std::vector<std::string> remove_named_below(const std::string& dir, std::span<const std::string_view> names) {
    std::vector<std::string> removed;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return removed;
    DIR* d = ::fdopendir(fd);  // owns fd from here on
    if (d == nullptr) {
        ::close(fd);
        return removed;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Opened relative to the directory already open, and never through a link.
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        unlink_named(sub, join(dir, name), names, removed);
        ::close(sub);
    }
    ::closedir(d);
    return removed;
}

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Status sync(int fd, const std::string& path) {
    if (flush(fd) != 0) return fail(path_error("sync", path, errno));
    return {};
}

Status sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", dir, errno));
    Status st;
    if (flush(fd) != 0 && errno != EINVAL) st = fail(path_error("sync", dir, errno));
    ::close(fd);
    return st;
}

Status write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(path_error("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", path, errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(path_error("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status mkdir_all(const std::string& path, mode_t mode) {
    if (path.empty()) return fail("mkdir: empty path");
    struct stat stbuf {};
    if (::stat(path.c_str(), &stbuf) == 0) {
        if (S_ISDIR(stbuf.st_mode)) return {};
        return fail(path_error("mkdir", path, ENOTDIR));
    }
    std::string parent = parent_dir(path);
    if (parent != path && parent != "." && parent != "/") {
        auto st = mkdir_all(parent, mode);
        if (!st) return st;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(path_error("mkdir", path, errno));
    return {};
}

Status write(const std::string& path, std::string_view data, mode_t mode) {
    return write_file(path, data, mode, false, false);
}

Status replace(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp = path + ".tmp";
    auto st = write_file(tmp, data, mode, true, true);
    if (!st) {
        // A part-written copy (a full disk, a failed flush) must neither take the old
        // file's place nor linger: it holds what the file holds, secrets included.
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = fail(path_error("rename", tmp, errno));
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself is only durable once the directory is on disk: until then a
    // power cut may still bring the old file back, so a failed flush is a failed write.
    return sync_dir(parent_dir(path));
}

Status remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    return {};
}

std::string join(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && !name.empty()) joined += '/';
    joined += name;
    // Clean: collapse repeated separators, drop "." elements and resolve "..".
    bool abs = !joined.empty() && joined[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!abs) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = abs ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace ravo::file
