// Points in time with their zone offset, as they travel on the wire and in files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravo {

// Seconds since the Unix epoch plus nanoseconds, and the zone offset it was written
// in. The zero value is 0001-01-01T00:00:00Z, the "no time" of stored records.
struct Time {
    static constexpr std::int64_t kZeroUnix = -62135596800;

    std::int64_t unix_sec = kZeroUnix;
    std::int32_t nsec = 0;       // 0..999999999
    std::int32_t offset_s = 0;   // east of UTC

    bool is_zero() const { return unix_sec == kZeroUnix && nsec == 0; }
    bool operator==(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }

    static Time now_utc();
    static Time now_local();
    static Time from_sys(std::chrono::system_clock::time_point tp, std::int32_t offset_s = 0);
    // The same instant in UTC, or in the machine's local zone.
    Time utc() const { return Time{unix_sec, nsec, 0}; }
    Time local() const;
    std::chrono::system_clock::time_point sys() const;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for a zero
// offset, else ±hh:mm.
std::string format_rfc3339_nano(const Time& t);
// RFC 3339 to whole seconds.
std::string format_rfc3339(const Time& t);
void append_rfc3339_nano(std::string& out, const Time& t);
// Strict RFC 3339 ("2006-01-02T15:04:05[.fraction](Z|±hh:mm)").
std::optional<Time> parse_rfc3339(std::string_view s);

}  // namespace ravo
