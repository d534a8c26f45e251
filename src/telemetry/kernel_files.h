// The kernel's own files that every sample reads (/proc/stat, /proc/meminfo, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravo::telemetry {

struct Host;

// The whole text of `abs` under the host's root, as text::read gives it. On the running
// system the file stays open and is read again from its start, which the kernel answers
// with fresh content and without a path lookup each time.
std::optional<std::string> read_kernel_file(const Host& host, std::string_view abs);

}  // namespace ravo::telemetry
