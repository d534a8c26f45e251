// Compressed WebSocket messages: offered by the agent on every opening, taken up or
// refused by the worker; either way every message arrives whole, and the size limit
// holds for what a compressed message inflates to.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "cloud/session.h"
#include "cloud_test_util.h"
#include "fakes/sockets.h"

namespace ravo::test {
namespace {

constexpr std::string_view kOffer = "permessage-deflate; server_max_window_bits=13; client_max_window_bits=13";
constexpr std::string_view kHead = R"({"type":"desired_state","state":{"version":1,"content":")";
constexpr std::string_view kTail = R"("}})";

// Letters and digits drawn at random: text that compresses little.
std::string noise(std::size_t n, std::uint32_t seed) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string s(n, ' ');
    for (auto& c : s) c = kChars[pick(gen)];
    return s;
}

// A desired state of exactly `total` bytes whose content string is `fill` repeated.
std::string desired_of(std::size_t total, const std::string& fill) {
    std::string body;
    const std::size_t n = total - kHead.size() - kTail.size();
    while (body.size() < n) body += fill;
    body.resize(n);
    return std::string(kHead) + body + std::string(kTail);
}

// A session through a relay that counts the bytes on the wire, against a worker that
// takes up the compression (true) or refuses it (false).
class SessionDeflateTest : public ::testing::TestWithParam<bool> {
protected:
    bool accepted() const { return GetParam(); }
    FakeWorker::Options worker_options() const {
        FakeWorker::Options o;
        o.deflate = accepted();
        return o;
    }

    FakeWorker worker{worker_options()};
    TcpRelay relay{worker.port()};
    cloud::Client client = make_client("https://127.0.0.1:" + std::to_string(relay.port()), timeouts(), true);
    // Deflating megabytes of noise is slow in a sanitized debug build: the agent's own
    // deadline for a send.
    static cloud::Timeouts timeouts() {
        auto t = short_timeouts();
        t.send = 10s;
        return t;
    }
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::optional<RunningSession> run;
};

TEST_P(SessionDeflateTest, MessagesOfAllSizesArriveWholeAndCompressedOnlyWhenTakenUp) {
    run.emplace(client, handler, 1h);
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(worker.wait_received(1));
    EXPECT_EQ(worker.upgrades().at(0).header("Sec-WebSocket-Extensions"), kOffer);

    // Agent to worker: each size as repeated text and as noise. The "logs" message adds
    // its envelope to the text.
    const std::size_t sizes[] = {0, 1, 125, 126, 4096, 65535, 65536, 1 << 20, (3 << 20) + 7};
    std::size_t n = 1;
    for (std::size_t size : sizes) {
        for (bool repeated : {true, false}) {
            const std::string text = repeated ? std::string(size, 'r') : noise(size, static_cast<std::uint32_t>(size));
            const auto before = relay.bytes_up();
            const auto st = s->logs("c", text);
            ASSERT_TRUE(st) << size << ": " << st.error().message();
            ASSERT_TRUE(worker.wait_received(++n, 20s)) << size;
            const std::string want = text.empty() ? R"({"type":"logs","command_id":"c"})"
                                                  : R"({"type":"logs","command_id":"c","logs":")" + text + "\"}";
            EXPECT_EQ(worker.received().back(), want) << size << (repeated ? " repeated" : " noise");
            if (repeated && size >= (1 << 20)) {
                const auto wire = relay.bytes_up() - before;
                if (accepted()) {
                    EXPECT_LT(wire, size / 50) << "a repeated text goes compressed";
                } else {
                    EXPECT_GT(wire, size) << "a worker that refused gets the text as it is";
                }
            }
        }
    }

    // Worker to agent, up to the largest message accepted.
    const std::size_t in_sizes[] = {kHead.size() + kTail.size() + 1, 4096, 65536, 1 << 20};
    std::size_t states = 0;
    for (std::size_t size : in_sizes) {
        for (bool repeated : {true, false}) {
            const std::string msg = desired_of(size, repeated ? "abc" : noise(size, 7));
            const auto before = relay.bytes_down();
            worker.send(msg);
            ASSERT_TRUE(handler->wait_states(++states, 20s)) << size;
            const auto content = handler->states().back().content.bytes;
            EXPECT_EQ(content, msg.substr(kHead.size() - 1, size - kHead.size() - kTail.size() + 2)) << size;
            if (repeated && size == (1 << 20)) {
                const auto wire = relay.bytes_down() - before;
                if (accepted()) {
                    EXPECT_LT(wire, size / 50);
                } else {
                    EXPECT_GT(wire, size);
                }
            }
        }
    }
    EXPECT_FALSE(run->result(0ms));
}

TEST_P(SessionDeflateTest, HeartbeatsLikeTheOneBeforeCostLittleOnTheWire) {
    // The status of a device, much the same from one heartbeat to the next.
    for (int i = 0; i < 5; ++i) {
        handler->report.containers.push_back({"svc" + std::to_string(i), "ravo-app-svc" + std::to_string(i) + "-1",
                                              "ravo-test/busybox:latest", "running", "healthy", 0, ""});
    }
    handler->report.inventory.os = noise(900, 3);  // a first heartbeat that compresses little on its own
    run.emplace(client, handler, 1h);
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(worker.wait_received(1));
    const auto hello = worker.received().at(0);

    std::vector<std::uint64_t> wire;
    for (int i = 0; i < 4; ++i) {
        const auto before = relay.bytes_up();
        const auto r = handler->report;
        ASSERT_TRUE(s->heartbeat(r.inventory, r.telemetry, r.app, r.containers));
        ASSERT_TRUE(worker.wait_received(2 + i));
        wire.push_back(relay.bytes_up() - before);
        const auto got = worker.received().back();
        EXPECT_EQ(type_of(got), "heartbeat");
        EXPECT_EQ(got.substr(19), hello.substr(15)) << "the same status as the hello";
    }
    const std::size_t plain = hello.size() + 4;  // "heartbeat" is four bytes longer than "hello"
    for (auto bytes : wire) {
        if (accepted()) {
            EXPECT_LT(bytes, plain / 4) << "the window holds the message before";
        } else {
            EXPECT_GT(bytes, plain);
        }
    }
}

TEST_P(SessionDeflateTest, LimitHoldsForTheInflatedSize) {
    run.emplace(client, handler, 1h);
    ASSERT_NE(run->session(), nullptr);
    worker.send(desired_of(1 << 20, "x"));
    ASSERT_TRUE(handler->wait_states(1, 20s));

    // A message one byte over the limit, and one far over it, each a small frame when
    // compressed: the session ends at the first, as for a message sent plain.
    const auto before = relay.bytes_down();
    worker.send(desired_of((1 << 20) + 1, "x"));
    worker.send(desired_of(8 << 20, "x"));
    auto err = run->result(20s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "websocket: message from the worker over the limit of 1048576 bytes");
    EXPECT_EQ(handler->states().size(), 1u);
    ASSERT_TRUE(worker.wait_ended());
    ASSERT_TRUE(worker.agent_close());
    EXPECT_EQ(worker.agent_close()->code, 1009);
    if (accepted()) {
        EXPECT_LT(relay.bytes_down() - before, 256u * 1024) << "the frames came compressed";
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, SessionDeflateTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TakesItUp" : "Refuses"; });

}  // namespace
}  // namespace ravo::test
