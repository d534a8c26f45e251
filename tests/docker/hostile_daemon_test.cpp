// A daemon socket that answers with endless, oversized or lying bodies, or not at all:
// every request ends with an error within the client's limit, holding no more memory
// than its body limit, and many rounds leave nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "docker/engine.h"
#include "fakes/fake_engine.h"
#include "support.h"

namespace ravo::docker {
namespace {

using namespace std::chrono_literals;
using test::FakeEngine;
using test::Reply;

// Handed to the client as its timeout. The row that sends one byte every 20 ms would need 100000 ×
// 20 ms, over half an hour, to finish its announced length, so only this limit can end it.
constexpr Duration kLimit = 500ms;
// 1 MiB. The row with a Content-Length of 1073741824 announces 1024 times as much, and pieces of
// 64 KiB pass the limit after sixteen.
constexpr std::uint64_t kBodyLimit = 1 << 20;

// The same piece over and over, without end.
std::function<std::string()> endless(std::string piece) {
    // The closure owns the piece and returns a fresh copy on each call, so it stays valid after
    // endless() has returned and its argument is gone.
    return [piece = std::move(piece)] { return piece; };
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(HostileDaemonTest, EveryAnswerEndsWithinTheLimitsOfTimeAndMemory) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string block(64 << 10, 'x');
    const std::string timeout = "get http://docker/info: request timeout exceeded";
    const struct {
        const char* what;
        Reply reply;
        std::string error;  // whole, or its start when it ends with '*'
    } cases[] = {
        {"an endless body without a length", {.bytes = ok + "Connection: close\r\n\r\n", .more = endless(block)},
         "get http://docker/info: body limit exceeded"},
        {"an endless body in small chunks", {.bytes = chunked, .more = endless("400\r\n" + std::string(1024, 'x') + "\r\n")},
         "get http://docker/info: body limit exceeded"},
        {"a gigabyte announced and streamed", {.bytes = ok + "Content-Length: 1073741824\r\n\r\n", .more = endless(block)},
         "get http://docker/info: body limit exceeded"},
        {"an error status with an endless body", {.bytes = "HTTP/1.1 500 X\r\nConnection: close\r\n\r\n", .more = endless(block)},
         "docker /info: 500"},
        {"a chunk longer than its size", {.bytes = chunked + "2\r\n{}}}\r\n0\r\n\r\n", .close = true}, "get http://docker/info: bad chunk"},
        {"a chunk shorter than its size, then silence", {.bytes = chunked + "100\r\n{}", .hang = true}, timeout},
        {"a chunk shorter than its size, then the end", {.bytes = chunked + "100\r\n{}", .close = true},
         "get http://docker/info: partial message"},
        {"a chunk size that is not hexadecimal", {.bytes = chunked + "zz\r\n{}\r\n0\r\n\r\n", .close = true},
         "get http://docker/info: bad chunk"},
        {"a chunk size past 64 bits", {.bytes = chunked + "10000000000000000\r\n{}\r\n", .close = true},
         "get http://docker/info: bad chunk"},
        {"no last chunk, then silence", {.bytes = chunked + "2\r\n{}\r\n", .hang = true}, timeout},
        {"no last chunk, then the end", {.bytes = chunked + "2\r\n{}\r\n", .close = true}, "get http://docker/info: partial message"},
        {"an endless chunk-size line", {.bytes = chunked + "2", .more = endless(std::string(64 << 10, '0'))},
         "get http://docker/info: a line of the answer is too long"},
        {"an endless chunk extension", {.bytes = chunked + "2;x=", .more = endless(block)},
         "get http://docker/info: a line of the answer is too long"},
        {"an endless trailer", {.bytes = chunked + "2\r\n{}\r\n0\r\n", .more = endless(repeat("X-Trailer: yes\r\n", 4096))},
         "get http://docker/info: a line of the answer is too long"},
        {"an endless header line", {.bytes = ok + "X-Pad: ", .more = endless(block)},
         "get http://docker/info: header limit exceeded"},
        {"an endless body a byte at a time",
         {.bytes = ok + "Content-Length: 100000\r\n\r\n", .more = endless("x"), .pause = 20ms}, timeout},
        {"accepted and never answered", {.hang = true}, timeout},
    };

    // The parameter is auto because the row type has no name. A failed ASSERT returns from this
    // lambda alone, so the rows after it still run.
    auto run = [&](const auto& c, bool check) {
        SCOPED_TRACE(c.what);
        ravo::test::TempDir d;
        // The directory is declared before the fake and the fake before the engine. Destruction
        // runs in reverse, so the client goes first and the socket's directory last.
        FakeEngine fake(d / "s", [&](const std::string&) { return c.reply; });
        Engine e(fake.sock(), {.docker_bin = "", .timeout = kLimit, .body_limit = kBodyLimit});
        // The clock starts once the fake and the engine exist, so their setup does not count
        // towards the time limit.
        const auto began = Clock::now();
        ravo::test::HeapPeak heap;
        auto got = e.info(Context::background());
        const auto took = Clock::now() - began;
        ASSERT_FALSE(got);
        if (!check) return;
        const std::string& msg = got.error().message();
        if (c.error.ends_with('*')) {
            EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << msg;
        } else {
            EXPECT_EQ(msg, c.error);
        }
        // Bounds, not speeds: the client's own limit with room for a loaded machine, and
        // the body limit with room for the string growing and the fake's pieces.
        EXPECT_LT(took, kLimit + 3s);
        EXPECT_LT(heap.rise(), 4 * kBodyLimit) << "the request held this much at its peak";
    };

    // This checked pass also warms up whatever is allocated once on first use. The footprint is
    // taken after it, so such one-time costs do not look like a leak.
    for (const auto& c : cases) run(c, true);
    const auto before = ravo::test::Footprint::now();
    // Two rounds of 17 rows make 34 requests. One descriptor or thread left behind by each would
    // show as 34 extra, and a heap leak of about 31 KB a request would cross the 1 MiB allowance
    // below.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) run(c, false);
    }
    const auto after = ravo::test::Footprint::now();
    EXPECT_LE(after.fds, before.fds);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LT(after.heap, before.heap + (1u << 20)) << "heap grew from " << before.heap;
}

}  // namespace
}  // namespace ravo::docker
