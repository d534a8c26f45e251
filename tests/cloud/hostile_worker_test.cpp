// A worker that breaks the WebSocket rules, stops reading, or says odd things the rules
// allow, in raw bytes over real TLS: a broken rule ends the session with a reason that
// names it and the next session opens; what the rules allow keeps the session; and
// descriptors, threads and memory stay flat over many rounds of either.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cloud/session.h"
#include "cloud_test_util.h"
#include "support.h"

namespace ravo::test {
namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// One frame as a server writes it: unmasked, the length in its shortest form.
std::string frame(unsigned char head, std::string_view payload) {
    std::string f(1, static_cast<char>(head));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n < 65536) {
        f += '\x7E';
        for (int shift : {8, 0}) f += static_cast<char>((n >> shift) & 0xFF);
    } else {
        f += '\x7F';
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    return f.append(payload);
}

std::string close_payload(int code, std::string_view reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}.append(reason);
}

// `text` as a text message cut into fragments of `size` bytes, with `between` after each
// fragment but the last.
std::string fragmented(std::string_view text, std::size_t size, const std::string& between = "") {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += size) {
        const bool last = at + size >= text.size();
        out += frame(static_cast<unsigned char>((at == 0 ? kText : kCont) | (last ? kFin : 0)), text.substr(at, size));
        if (!last) out += between;
    }
    return out;
}

// A '*' in `want` stands for anything; without one the text matches whole.
bool matches(const std::string& text, const std::string& want) {
    const auto star = want.find('*');
    if (star == std::string::npos) return text == want;
    const std::string head = want.substr(0, star), tail = want.substr(star + 1);
    return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

std::string command(const std::string& id, std::size_t padding = 0) {
    return R"({"type":"command","command":{"id":")" + id + R"(","args":")" + std::string(padding, 'a') + "\"}}";
}

TEST(HostileWorkerTest, BrokenRulesEndTheSessionWithTheirReasonAndTheNextOneOpens) {
    const std::string violation = "websocket: protocol error from the worker: the WebSocket ";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const struct {
        const char* what;
        std::string frames;   // sent once the hello is in
        std::string upgrade;  // else the whole answer to the opening
        int close_code;       // what the agent answers with, 0 for nothing
        std::string reason;
    } cases[] = {
        {"close code 1005, which only stands for none", frame(kFin | kClose, close_payload(1005)), "", 1002,
         violation + "close frame reason code was invalid"},
        {"close code 1006", frame(kFin | kClose, close_payload(1006)), "", 1002,
         violation + "close frame reason code was invalid"},
        {"close code below 1000", frame(kFin | kClose, close_payload(999)), "", 1002,
         violation + "close frame reason code was invalid"},
        {"close code in the unassigned range", frame(kFin | kClose, close_payload(2000)), "", 1002,
         violation + "close frame reason code was invalid"},
        {"close code 1015, which only stands for a failed TLS handshake", frame(kFin | kClose, close_payload(1015)),
         "", 1002,
         violation + "close frame reason code was invalid"},
        {"close payload of one byte", frame(kFin | kClose, "\x03"), "", 1002,
         violation + "close frame payload size was invalid"},
        {"close reason not UTF-8", frame(kFin | kClose, close_payload(1000, "\xC3\x28")), "", 1002,
         violation + "close frame payload was not valid utf8"},
        {"fragmented close", frame(kClose, close_payload(1000)), "", 1002,
         violation + "control frame was fragmented"},
        {"fragmented pong", frame(kPong, ""), "", 1002, violation + "control frame was fragmented"},
        {"reserved control opcode", frame(kFin | 0xB, ""), "", 1002, violation + "frame contained an illegal opcode"},
        {"compression bit without the extension", frame(kFin | 0x40 | kText, "{}"), "", 1002,
         violation + "frame contained illegal reserved bits"},
        {"reserved bit on a continuation", frame(kText, "{") + frame(kFin | 0x10 | kCont, "}"), "", 1002,
         violation + "frame contained illegal reserved bits"},
        {"masked ping", std::string("\x89\x81\x01\x02\x03\x04\x70", 7), "", 1002, violation + "frame was masked"},
        {"pong over 125 bytes", frame(kFin | kPong, std::string(200, 'p')), "", 1002,
         violation + "control frame size was invalid"},
        {"length not in its shortest form", std::string("\x81\x7E\x00\x02{}", 6), "", 1002,
         violation + "frame size was not canonical"},
        {"new message inside a fragmented one", frame(kText, "{") + frame(kFin | kText, "{}"), "", 1002,
         violation + "data frame was unexpected"},
        {"UTF-8 broken across fragments", frame(kText, "\xE2") + frame(kFin | kCont, "\x82\x28"), "", 1007,
         violation + "frame payload was not valid utf8"},
        {"text ending inside a character", frame(kFin | kText, "\xE2\x82"), "", 1007,
         violation + "frame payload was not valid utf8"},
        {"overlong encoding", frame(kFin | kText, "\xC0\xAF"), "", 1007,
         violation + "frame payload was not valid utf8"},
        {"UTF-16 surrogate", frame(kFin | kText, "\xED\xA0\x80"), "", 1007,
         violation + "frame payload was not valid utf8"},
        {"code point past U+10FFFF", frame(kFin | kText, "\xF4\x90\x80\x80"), "", 1007,
         violation + "frame payload was not valid utf8"},
        {"fragments adding up past the message limit",
         frame(kText, std::string(600 << 10, 'a')) + frame(kFin | kCont, std::string(600 << 10, 'a')), "", 1009,
         "websocket: message from the worker over the limit of 1048576 bytes"},
        {"a megabyte of header in the opening answer", "",
         switching + "X-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n", 0,
         "dial wss://*/agent/v1/connect: websocket handshake: header limit exceeded"},
        {"an opening answer whose head never ends", "", switching + "X-Pad: " + std::string(2000, 'a'), 0,
         "dial wss://*/agent/v1/connect: websocket handshake: context deadline exceeded"},
    };

    FakeWorker w;
    auto t = short_timeouts();
    t.handshake = 500ms;
    auto client = make_client(w.url(), t);
    auto handler = std::make_shared<RecordingHandler>();

    // Each connection is bounded far above what it takes, so that a hang fails the case
    // instead of holding the test up.
    auto broken = [&](const auto& c) -> Error {
        if (c.upgrade.empty()) {
            w.on_message([&w, bytes = c.frames](const std::string& m) {
                if (type_of(m) == "hello") w.send_raw(bytes);
            });
        } else {
            w.answer_upgrade_raw(c.upgrade);
        }
        ScopedCancel scope(with_timeout(Context::background(), 10s));
        auto st = client.connect(scope.ctx(), "token-1", handler, 1h, {});
        w.on_message({});
        w.answer_upgrade_raw(std::nullopt);
        return st ? Error("the session ended without an error") : st.error();
    };
    auto reconnect = [&] {
        ScopedCancel scope(with_timeout(Context::background(), 10s));
        bool up = false;
        (void)client.connect(scope.ctx(), "token-1", handler, 1h, [&](std::shared_ptr<cloud::Session>) {
            up = true;
            scope.cancel();
        });
        return up;
    };

    int sessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto err = broken(c);
        EXPECT_TRUE(matches(err.message(), c.reason)) << err.message();
        // Not a refusal of the device: the agent dials again instead of enrolling anew.
        EXPECT_FALSE(is(err, cloud::kErrUnpaired) || is(err, cloud::kErrTokenRejected));
        if (c.upgrade.empty()) {
            ++sessions;
            ASSERT_TRUE(w.wait_ended());
            ASSERT_TRUE(w.agent_close()) << "no close frame from the agent";
            EXPECT_EQ(w.agent_close()->code, c.close_code);
        }
        EXPECT_TRUE(reconnect()) << "no session after the broken one";
        EXPECT_EQ(w.sessions(), ++sessions);
    }
    EXPECT_TRUE(handler->commands().empty());
    EXPECT_TRUE(handler->states().empty());

    // Many more rounds leave nothing behind.
    const auto before = Footprint::now();
    for (int round = 0; round < 4; ++round) {
        for (const auto& c : cases) EXPECT_TRUE(matches(broken(c).message(), c.reason)) << c.what;
    }
    std::this_thread::sleep_for(200ms);  // the worker's side of the last connection closes
    const auto after = Footprint::now();
    EXPECT_LE(after.fds, before.fds + 2);
    EXPECT_LE(after.threads, before.threads + 1);
    EXPECT_LT(after.heap, before.heap + (4u << 20)) << "heap grew from " << before.heap;
    EXPECT_TRUE(reconnect());
}

// Behind full buffers a worker that stopped reading is found by whichever limit runs out
// first: the send deadline, or the pings it leaves unanswered.
TEST(HostileWorkerTest, WorkerThatStopsReadingEndsTheSessionAtTheFirstLimit) {
    const struct {
        const char* what;
        Duration heartbeat;  // pings at half of three of these, never below a second
        Duration send;
        std::string reason;
    } cases[] = {
        {"the send deadline", 1h, 1s, "websocket: a send to the worker did not finish within 1000ms"},
        {"unanswered pings", 300ms, 10s, "websocket: no answer from the worker for 1000ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker w;
        auto t = short_timeouts();
        t.send = c.send;
        auto client = make_client(w.url(), t);
        auto handler = std::make_shared<RecordingHandler>();
        {
            RunningSession run(client, handler, c.heartbeat);
            auto s = run.session();
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(w.wait_received(1));
            w.stop_reading();
            const auto began = Clock::now();
            // Large messages until the buffers between are full and one cannot go.
            const std::string chunk(256 << 10, 'x');
            Status st;
            for (int i = 0; i < 400 && st; ++i) st = s->logs("c1", chunk);
            ASSERT_FALSE(st) << "every send went through to a worker that reads nothing";
            const auto err = run.result(15s);
            ASSERT_TRUE(err) << "the session outlived a worker that reads nothing";
            EXPECT_EQ(err->message(), c.reason);
            EXPECT_LT(Clock::now() - began, 10s);
        }
        RunningSession again(client, handler, 1h);
        EXPECT_NE(again.session(), nullptr);
        EXPECT_TRUE(w.wait_sessions(2));
    }
}

// Traffic the rules allow, however odd, keeps the session: each round carries a command
// that must come through, and the session, descriptors, threads and heap stay as they were.
TEST(HostileWorkerTest, OddButAllowedTrafficKeepsTheSession) {
    const std::string ping = frame(kFin | kPing, "are you there");
    const std::string pong = frame(kFin | kPong, "unasked");
    const struct {
        const char* what;
        std::function<std::string(const std::string& cmd)> bytes;  // carrying the command
        std::size_t padding = 0;                                   // of the command's arguments
        std::chrono::milliseconds pause{0};                        // trickled with this after each byte
    } cases[] = {
        {"a flood of pings",
         [](const std::string& cmd) {
             std::string out;
             for (int i = 0; i < 1000; ++i) out += frame(kFin | kPing, std::string(i % 2 ? 125 : 0, 'p'));
             return out + frame(kFin | kText, cmd);
         }},
        {"pongs nobody asked for",
         [&](const std::string& cmd) {
             std::string out;
             for (int i = 0; i < 500; ++i) out += pong;
             return out + frame(kFin | kText, cmd);
         }},
        {"pings and pongs between the fragments",
         [&](const std::string& cmd) { return fragmented(cmd, 7, ping + pong); }},
        {"a fragment per byte", [](const std::string& cmd) { return fragmented(cmd, 1); }},
        {"half a megabyte in 4096 fragments", [](const std::string& cmd) { return fragmented(cmd, 128); }, 512 << 10},
        {"empty messages",
         [](const std::string& cmd) {
             return frame(kFin | kText, "") + frame(kFin | kBinary, "") + frame(kText, "") + frame(kCont, "") +
                    frame(kFin | kCont, "") + frame(kFin | kText, cmd);
         }},
        {"a byte at a time", [](const std::string& cmd) { return frame(kFin | kText, cmd); }, 0, 2ms},
    };

    // Keeps each command's id only, so that what the rounds leave is what the session left.
    class IdsOnly : public RecordingHandler {
        void on_command(records::Command cmd) override {
            records::Command kept;
            kept.id = std::move(cmd.id);
            RecordingHandler::on_command(std::move(kept));
        }
    };
    FakeWorker w;
    auto client = make_client(w.url());
    auto handler = std::make_shared<IdsOnly>();
    RunningSession run(client, handler, 400ms);
    ASSERT_NE(run.session(), nullptr);

    std::size_t sent = 0;
    auto round = [&](int n) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << n);
            const std::string id = "c" + std::to_string(sent);
            const std::string bytes = c.bytes(command(id, c.padding));
            if (c.pause.count() > 0) {
                w.trickle(bytes, c.pause);
            } else {
                w.send_raw(bytes);
            }
            if (!handler->wait_commands(++sent, 10s)) return false;
            EXPECT_EQ(handler->commands().back().id, id);
            if (run.result(0ms)) return false;
        }
        return true;
    };

    ASSERT_TRUE(round(0));
    const auto before = Footprint::now();
    std::size_t peak = 0;
    {
        HeapPeak heap;
        for (int n = 1; n <= 10; ++n) ASSERT_TRUE(round(n)) << run.result(0ms).value_or(Error("")).message();
        peak = heap.rise();
    }
    const auto after = Footprint::now();
    EXPECT_FALSE(run.result(0ms));
    EXPECT_EQ(w.sessions(), 1);
    EXPECT_LE(after.fds, before.fds);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LT(after.heap, before.heap + (2u << 20)) << "heap grew from " << before.heap;
    // The message limit bounds what the reader holds at once; the worker's copy of the
    // large message is there as well.
    EXPECT_LT(peak, 8u << 20);
}

}  // namespace
}  // namespace ravo::test
