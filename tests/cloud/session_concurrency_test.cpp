// Sends from many threads, the reader and the heartbeat at once; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/session.h"
#include "cloud_test_util.h"

namespace ravo::test {
namespace {

class SessionConcurrencyTest : public SessionFixture {
protected:
    SessionConcurrencyTest() = default;
    explicit SessionConcurrencyTest(FakeWorker::Options opt) : SessionFixture(std::move(opt)) {}
    void many_threads();
    void flood();
};

// The same against a worker that takes up compression: the socket's thread then also
// deflates what goes out and inflates what comes in.
class SessionConcurrencyDeflateTest : public SessionConcurrencyTest {
protected:
    SessionConcurrencyDeflateTest() : SessionConcurrencyTest(deflating()) {
        client = make_client(worker.url(), short_timeouts(), true);
    }
    static FakeWorker::Options deflating() {
        FakeWorker::Options o;
        o.deflate = true;
        return o;
    }
};

std::string member(const std::string& msg, const std::string& key) {
    auto doc = json::Document::parse(msg);
    if (!doc) return {};
    for (size_t i = 0; i < doc->root().size(); ++i) {
        if (doc->root().member_key(i) == key) return doc->root().member_value(i).str();
    }
    return {};
}

// Each message arrives whole, and the messages of one thread in the order it sent them,
// while the heartbeat and the reader are busy too.
TEST_F(SessionConcurrencyTest, MessagesFromManyThreadsArriveWholeAndInOrder) { many_threads(); }
TEST_F(SessionConcurrencyDeflateTest, MessagesFromManyThreadsArriveWholeAndInOrder) { many_threads(); }

void SessionConcurrencyTest::many_threads() {
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    // The worker's answer to a ping waits behind every byte sent before it; under the
    // sanitizer on a loaded machine that backlog can outlast the 1 s silence of a 5 ms
    // heartbeat, so the heartbeat here leaves the worker 3 s.
    start(1s);
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 50; ++i) worker.send(R"({"type":"command","command":{"id":"c"}})");

    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n) {
                // Sizes from one frame to several TLS records.
                const std::string text = std::to_string(n) + ":" + std::string(1 + (n * 997) % 40000, 'a' + t);
                if (!s->logs("t" + std::to_string(t), text)) failed++;
            }
        });
    }
    for (auto& th : senders) th.join();
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(handler->wait_commands(50));

    std::map<std::string, int> next;
    int logs = 0;
    for (int wait = 0; wait < 100 && logs < kThreads * kEach; ++wait) {
        logs = 0;
        next.clear();
        for (const auto& m : worker.received()) {
            if (type_of(m) != "logs") continue;
            ++logs;
            const std::string id = member(m, "command_id");
            const std::string text = member(m, "logs");
            const int n = std::stoi(text.substr(0, text.find(':')));
            EXPECT_EQ(n, next[id]) << id;
            next[id] = n + 1;
            EXPECT_EQ(text.size() - text.find(':') - 1, 1u + (n * 997) % 40000);
        }
        if (logs < kThreads * kEach) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(logs, kThreads * kEach);
    const auto ended = run->result(0ms);
    EXPECT_FALSE(ended) << ended->message();
}

// A worker that floods the agent: every message is handled in order while the heartbeat
// keeps going out beside the reader.
TEST_F(SessionConcurrencyTest, FloodIsReadWhileHeartbeatsGoOut) { flood(); }
TEST_F(SessionConcurrencyDeflateTest, FloodIsReadWhileHeartbeatsGoOut) { flood(); }

void SessionConcurrencyTest::flood() {
    constexpr int kMessages = 5000;
    start(10ms);
    ASSERT_NE(run->session(), nullptr);
    const std::string big_state = R"({"type":"desired_state","state":{"version":1,"content":")" +
                                  std::string(256 * 1024, 'c') + "\"}}";
    for (int i = 0; i < kMessages; ++i) {
        worker.send(R"({"type":"command","command":{"id":")" + std::to_string(i) + R"("}})");
        if (i % 500 == 0) worker.send(big_state);
    }
    ASSERT_TRUE(handler->wait_commands(kMessages, 60s));
    const auto cmds = handler->commands();
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(cmds[i].id, std::to_string(i));
    EXPECT_EQ(handler->states().size(), 10u);
    const auto before = worker.received().size();
    ASSERT_TRUE(worker.wait_received(before + 3)) << "heartbeats stopped";
    EXPECT_FALSE(run->result(0ms));
}

// A write that cannot go out in time fails with the deadline and takes the connection
// down with it, so that the reader returns as well.
TEST_F(SessionConcurrencyTest, StalledWriteMissesItsDeadlineAndEndsTheSession) {
    auto t = short_timeouts();
    t.send = 300ms;
    auto impatient = make_client(worker.url(), t);
    RunningSession session(impatient, handler, 1h);
    auto s = session.session();
    ASSERT_NE(s, nullptr);
    worker.stop_reading();

    std::optional<Error> err;
    std::thread sender([&] {
        const std::string big(1 << 20, 'x');
        for (int i = 0; i < 200 && !err; ++i) {
            auto st = s->logs("c1", big);
            if (!st) err = st.error();
        }
    });
    sender.join();
    ASSERT_TRUE(err) << "the socket buffers never filled";
    EXPECT_TRUE(is(*err, kDeadlineExceeded)) << err->message();
    auto ended = session.result();
    ASSERT_TRUE(ended) << "the reader must end when a write is given up";
    EXPECT_FALSE(s->logs("c1", "after the end"));
}

// A handler still busy with a message holds up no sends: what other threads send goes
// out meanwhile, well within its deadline.
TEST_F(SessionConcurrencyTest, SendsGoOutWhileAHandlerIsBusy) {
    auto busy = std::make_shared<HoldingHandler>();
    {
        RunningSession session(client, busy, 1h);
        auto release = busy->release_at_end();
        auto s = occupied(session, *busy, worker);
        ASSERT_NE(s, nullptr);
        // A send that waited for the handler, which is held until the end, would miss its
        // deadline and fail.
        auto st = s->logs("c1", std::string(256 << 10, 'l'));
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_TRUE(worker.wait_received(2, 3s)) << "the send waited for the handler";
        busy->release();
        ASSERT_TRUE(busy->wait_commands(1));
        EXPECT_TRUE(s->logs("c2", "after"));
        EXPECT_FALSE(session.result(0ms));
    }
}

// Sends racing the end of the session fail cleanly; none of them waits for long.
TEST_F(SessionConcurrencyTest, SendsRacingTheEndFail) {
    start(2ms);
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) {
                auto began = Clock::now();
                (void)s->command_result("c", "completed", std::string(100, 'r'));
                EXPECT_LT(Clock::now() - began, 2s);
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    worker.drop();
    EXPECT_TRUE(run->result());
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& th : senders) th.join();
    EXPECT_FALSE(s->logs("c", "late"));
}

// Pings and their answers go between the messages of other threads, and a worker that
// stops answering ends the session under their feet; their sends then fail cleanly.
TEST_F(SessionConcurrencyTest, SilenceEndsTheSessionWhileOtherThreadsSend) {
    start(350ms);  // the worker may stay silent for 1.05 s
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            while (!stop) {
                if (s->logs("t" + std::to_string(t), std::string(200, 'l'))) sent++;
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(run->result(0ms)) << "the session ended while the worker answered";
    EXPECT_GE(worker.pings(), 1);
    worker.stop_reading();
    auto err = run->result();
    stop = true;
    for (auto& th : senders) th.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "websocket: no answer from the worker for 1050ms");
    EXPECT_GT(sent, 0);
    EXPECT_FALSE(s->logs("c", "late"));
}

// The end of a session does not wait for a heartbeat that is still gathering its status.
TEST_F(SessionConcurrencyTest, EndDoesNotWaitForASlowStatus) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    handler->before_status = [entered, release](int call) {
        if (call != 2) return;
        *entered = true;
        for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(10ms);
    };
    start(50ms);
    for (int i = 0; i < 200 && !*entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(*entered);
    const auto began = Clock::now();
    run->cancel();
    auto err = run->result();
    ASSERT_TRUE(err);
    EXPECT_LT(Clock::now() - began, 1s);
    *release = true;
    // The heartbeat thread lets go of the handler once its status is done.
    for (int i = 0; i < 500 && handler.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handler.use_count(), 1);
    EXPECT_EQ(worker.received().size(), 1u) << "no heartbeat after the end";
}

}  // namespace
}  // namespace ravo::test
