/*
 * Turns duration text into signed nanoseconds. The sign is taken off first, then each pass of the
 * loop consumes one number with its unit, looks the unit up in the table and adds the product to
 * an unsigned total. The sign is applied only at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace ravo {
namespace {

struct Unit {
    std::string_view name;
    std::uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return std::nullopt;
    // The magnitude limit is 2^63, one more than the largest positive result, since the most
    // negative 64-bit value has that magnitude.
    constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
    std::uint64_t total = 0;
    while (!s.empty()) {
        // Integer part; on overflow the text does not parse.
        std::uint64_t whole = 0;
        size_t i = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            // Checked before multiplying, so the product plus a digit cannot wrap 64 unsigned
            // bits.
            if (whole > (kMax - 1) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (whole > kMax) return std::nullopt;
        }
        bool had_whole = i > 0;
        s.remove_prefix(i);
        // Fraction: digits beyond what 64 bits hold only lose precision.
        std::uint64_t frac = 0;
        double scale = 1;
        bool had_frac = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && is_digit(s[j]); ++j) {
                // Further digits are consumed but change neither frac nor scale, so their ratio
                // stays right.
                if (overflow) continue;
                if (frac > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                    overflow = true;
                    continue;
                }
                frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
                scale *= 10;
            }
            had_frac = j > 0;
            s.remove_prefix(j);
        }
        if (!had_whole && !had_frac) return std::nullopt;
        // The unit runs to the next digit or point, so "1h30m" splits after the h; a blank or a
        // second sign lands in the name and matches nothing.
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
        if (u == 0) return std::nullopt;
        std::string_view uname = s.substr(0, u);
        s.remove_prefix(u);
        const Unit* unit = nullptr;
        for (const auto& cand : kUnits) {
            if (cand.name == uname) unit = &cand;
        }
        if (unit == nullptr) return std::nullopt;
        if (whole > (kMax) / unit->ns) return std::nullopt;
        std::uint64_t v = whole * unit->ns;
        if (frac > 0) {
            // For "1.5h" frac is 5 and scale 10, so this adds 1.8e12 to the 3.6e12 of the whole
            // hour.
            v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
            if (v > kMax) return std::nullopt;
        }
        total += v;
        if (total > kMax) return std::nullopt;
    }
    if (!neg && total > kMax - 1) return std::nullopt;
    // Negating while unsigned keeps 2^63 from overflowing a signed value.
    auto n = neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
    return std::chrono::nanoseconds{n};
}

}  // namespace ravo
