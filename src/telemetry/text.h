// Reading host files: whole, or as lines the way the host tools write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace ravo::telemetry::text {

using ravo::text::kSpace;
using ravo::text::trim;
// A longer line ends a scan; the lines before it still count.
inline constexpr size_t kMaxLine = 64 * 1024;

// The whole file; nullopt when it cannot be opened or read.
inline std::optional<std::string> read(const std::string& path) {
    auto r = file::read(path);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Lines without their line ends (nor a carriage return before them).
inline std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (line.size() > kMaxLine) break;
        s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

inline std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto b = s.find_first_not_of(kSpace);
        if (b == std::string_view::npos) return out;
        s.remove_prefix(b);
        auto e = std::min(s.find_first_of(kSpace), s.size());
        out.push_back(s.substr(0, e));
        s.remove_prefix(e);
    }
}

// The whole text as a number, or `fallback`.
template <class T>
T number(std::string_view s, T fallback = 0, int base = 10) {
    T v{};
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) {
        r = std::from_chars(s.data(), s.data() + s.size(), v);
    } else {
        r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    }
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fallback;
    return v;
}

}  // namespace ravo::telemetry::text
