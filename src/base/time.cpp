/*
 * Converts between clock time, a count of Unix seconds with nanoseconds and an offset, and RFC
 * 3339 text. The seconds always count from the epoch in UTC; the offset only shifts what is
 * printed. The format functions share `append`, which adds the offset, and `parse_rfc3339`
 * subtracts it again, so a parsed time keeps both its instant and the offset it was written with.
 */
#include "base/time.h"

#include <ctime>

namespace ravo {
namespace {

using namespace std::chrono;

void put2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// The zone's offset at that very instant, in seconds east of UTC, so a summer date gets summer
// time even when asked in winter. A failed conversion falls back to 0, which prints as UTC.
std::int32_t local_offset(std::int64_t unix_sec) {
    time_t t = static_cast<time_t>(unix_sec);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void append(std::string& out, const Time& t, bool fraction) {
    std::int64_t local = t.unix_sec + t.offset_s;
    // Rounds down, where plain division would round toward zero. For local second -1 this gives
    // day -1 and 86399 seconds into it, so 1969-12-31T23:59:59; `secs` thus stays within 0 to
    // 86399.
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t secs = local - days * 86400;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    int y = static_cast<int>(ymd.year());
    if (y < 0) {
        out += '-';
        y = -y;
    }
    out += static_cast<char>('0' + y / 1000 % 10);
    out += static_cast<char>('0' + y / 100 % 10);
    put2(out, static_cast<unsigned>(y % 100));
    out += '-';
    put2(out, static_cast<unsigned>(ymd.month()));
    out += '-';
    put2(out, static_cast<unsigned>(ymd.day()));
    out += 'T';
    put2(out, static_cast<unsigned>(secs / 3600));
    out += ':';
    put2(out, static_cast<unsigned>(secs / 60 % 60));
    out += ':';
    put2(out, static_cast<unsigned>(secs % 60));
    if (fraction && t.nsec != 0) {
        char digits[9];
        std::int32_t n = t.nsec;
        // Filled from the right to keep leading zeros: 5000000 ns becomes "005000000" and, once
        // the trailing zeros are cut, ".005".
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        int len = 9;
        while (len > 0 && digits[len - 1] == '0') --len;
        out += '.';
        out.append(digits, static_cast<size_t>(len));
    }
    if (t.offset_s == 0) {
        out += 'Z';
    } else {
        std::int32_t off = t.offset_s;
        // The sign is written first and the value made positive, so that the divisions give plain
        // digits: -12600 prints as "-03:30".
        out += off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        put2(out, static_cast<unsigned>(off / 3600));
        out += ':';
        put2(out, static_cast<unsigned>(off / 60 % 60));
    }
}

// Reads exactly `n` decimal digits at `pos`; a sign or a space is refused. The length is checked
// first, so callers may pass a position beyond the end. `v` may hold a partial value after a
// failure.
bool digits(std::string_view s, size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Time Time::from_sys(system_clock::time_point tp, std::int32_t offset_s) {
    auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t sec = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    // Division leaves a negative remainder before 1970. One nanosecond before the epoch becomes
    // second -1 with 999999999 ns, which keeps `nsec` from 0 to 999999999 as `append` needs.
    if (rem < 0) {
        rem += 1000000000;
        --sec;
    }
    return Time{sec, static_cast<std::int32_t>(rem), offset_s};
}

Time Time::now_utc() { return from_sys(system_clock::now()); }

Time Time::now_local() { return now_utc().local(); }

Time Time::local() const { return Time{unix_sec, nsec, local_offset(unix_sec)}; }

system_clock::time_point Time::sys() const {
    return system_clock::time_point{duration_cast<system_clock::duration>(seconds{unix_sec} + nanoseconds{nsec})};
}

void append_rfc3339_nano(std::string& out, const Time& t) { append(out, t, true); }

std::string format_rfc3339_nano(const Time& t) {
    std::string s;
    append(s, t, true);
    return s;
}

// Drops the fraction without rounding, so the printed second is never later than the time itself.
std::string format_rfc3339(const Time& t) {
    std::string s;
    append(s, t, false);
    return s;
}

std::optional<Time> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test must come before the single characters are indexed; the first 19 are the
    // fixed part, "YYYY-MM-DDTHH:MM:SS".
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    size_t pos = 19;
    std::int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        std::int32_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but not counted, so a finer fraction is cut to
            // nanoseconds. ".5" adds 5 * 100000000.
            if (pos - start < 9) {
                nsec += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int32_t off = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The sign and "HH:MM" take six characters, and the bound on `pos + 3` guards the colon's
        // index. An offset or "Z" is required: a time without one names no instant.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // `ok` refuses dates the calendar lacks, such as 30 February. Second 60 is refused too, so a
    // leap second does not parse.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    // "1970-01-01T01:00:00+01:00" gives 3600 - 3600, the epoch itself.
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
    return Time{sec, nsec, off};
}

}  // namespace ravo
