// Duration text such as "30s", "1h30m", "1.5h" or "-300ms".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace ravo {

// Decimal numbers, each with an optional fraction and a unit among ns, us (µs), ms,
// s, m and h, after an optional sign; "0" alone is zero. Nullopt when it does not parse
// or does not fit in 64 bits of nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s);

}  // namespace ravo
