/*
 * Pins which texts parse as durations and the exact form of log lines. The duration cases are a
 * table run through parse_duration. The log tests first call Logger::format directly with a fixed
 * time, so the whole line can be compared, and then log through a Logger whose sink collects
 * lines, where only the ends are compared.
 */
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/log.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesDecimalNumbersWithUnits) {
    struct Case {
        const char* text;
        // Empty when the text must be rejected. The limits are those of 64-bit nanoseconds:
        // 2562047h47m16.854775807s is INT64_MAX, and one nanosecond more fits only with a minus
        // sign.
        std::optional<std::chrono::nanoseconds> want;
    } cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"30s", 30s},
        {"5m", 5min},
        {"1h30m", 90min},
        {"1.5h", 90min},
        {"300ms", 300ms},
        {"-1.5s", -1500ms},
        {"+2s", 2s},
        {"1us", 1us},
        {"1\xc2\xb5s", 1us},
        {"1\xce\xbcs", 1us},
        {"7ns", 7ns},
        {".5s", 500ms},
        {"5.s", 5s},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
        {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
        {"2562047h47m16.854775808s", std::nullopt},
        {"9999999999999999999h", std::nullopt},
        {"45", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"s", std::nullopt},
        {".s", std::nullopt},
        {"1d", std::nullopt},
        {"1 s", std::nullopt},
        {" 1s", std::nullopt},
        {"1S", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

TEST(LogTest, LineHasFixedKeysThenAttributesInOrder) {
    // Unix seconds, nanoseconds and the offset from UTC in seconds: 3600 moves 03:04:05Z to
    // 04:04:05+01:00, and 123400000 prints as .1234.
    Time now{1767323045, 123400000, 3600};
    Time at{1767323045, 0, 0};
    std::string line = log::Logger::format(now, log::Level::Warn, "connection lost; reconnecting",
                                           {{"err", Error("boom <x>")},
                                            {"in", 2s},
                                            {"n", 42},
                                            {"ok", true},
                                            {"text", "a\"b"},
                                            {"at", at}});
    // A duration is written as whole nanoseconds, so 2s becomes 2000000000, and < and > are not
    // escaped here.
    EXPECT_EQ(line,
              R"({"time":"2026-01-02T04:04:05.1234+01:00","level":"WARN","msg":"connection lost; reconnecting",)"
              R"("err":"boom <x>","in":2000000000,"n":42,"ok":true,"text":"a\"b","at":"2026-01-02T03:04:05Z"})");
}

TEST(LogTest, WritesWholeLinesToItsSink) {
    std::vector<std::string> lines;
    log::Logger l([&](std::string_view s) { lines.emplace_back(s); });
    l.info("enrolled", {{"device_id", "dev-1"}});
    l.error("update config");
    ASSERT_EQ(lines.size(), 2u);
    // The newline belongs to what the sink receives.
    EXPECT_TRUE(lines[0].ends_with(R"("level":"INFO","msg":"enrolled","device_id":"dev-1"})"
                                   "\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"("level":"ERROR","msg":"update config"})"
                                   "\n"))
        << lines[1];
}

}  // namespace
}  // namespace ravo
