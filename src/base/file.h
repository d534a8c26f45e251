// Whole-file reads and writes, including the power-cut-safe replacement of state files.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ravo::file {

// The whole file; kNotExist when it is missing.
Result<std::string> read(const std::string& path);
// Creates the directory and its parents with `mode` (before the umask).
Status mkdir_all(const std::string& path, mode_t mode);
// Writes in place: creates with `mode` or truncates.
Status write(const std::string& path, std::string_view data, mode_t mode);
// Writes `path`.tmp with `mode`, flushes it to disk, renames it over `path` and flushes
// the directory, so a power cut leaves the old file or the new one, never a torn one.
// A failure before the rename (a full disk included) leaves the old file as it was and
// removes `path`.tmp.
Status replace(const std::string& path, std::string_view data, mode_t mode);
// Writes all of `data` to `fd`; `path` names the file in the error.
Status write_all(int fd, std::string_view data, const std::string& path);
// Flushes the file behind `fd` to disk; `path` names it in the error.
Status sync(int fd, const std::string& path);
// Flushes the directory itself, which makes the renames, links and removals in it durable.
// A file system that cannot flush directories counts as success.
Status sync_dir(const std::string& dir);
// The directory part of `path`: "." without a separator, "/" for a name at the root.
std::string parent_dir(const std::string& path);
// Removes the file; a missing file counts as success.
Status remove(const std::string& path);
// Removes the entries of `dir` called one of `names` (a directory among them stays) and
// gives the paths removed. A symbolic link is removed itself, never followed.
std::vector<std::string> remove_named(const std::string& dir, std::span<const std::string_view> names);
// The same in every directory directly below `dir`. A link to a directory is not entered,
// so nothing outside `dir` is touched.
std::vector<std::string> remove_named_below(const std::string& dir, std::span<const std::string_view> names);
// Joins a directory and a name with one separator and cleans the result.
std::string join(std::string_view dir, std::string_view name);

}  // namespace ravo::file
