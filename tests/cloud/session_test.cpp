#include "cloud/session.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "cloud_test_util.h"
#include "fakes/sockets.h"
#include "support.h"

namespace ravo::test {
namespace {

using cloud::kErrTokenRejected;
using cloud::kErrUnpaired;

// Arrival times of the agent's messages by type, as the worker saw them.
class SessionTest : public SessionFixture {};

class Arrivals {
public:
    explicit Arrivals(FakeWorker& w) {
        w.on_message([this](const std::string& m) {
            std::lock_guard lk(mu_);
            seen_.emplace_back(type_of(m), Clock::now());
        });
    }
    std::vector<Clock::time_point> of(const std::string& type) const {
        std::lock_guard lk(mu_);
        std::vector<Clock::time_point> out;
        for (const auto& [t, at] : seen_) {
            if (t == type) out.push_back(at);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

TEST(SessionUrlTest, FromTheBaseUrl) {
    const struct {
        const char* base;
        const char* want;
    } cases[] = {
        {"https://w.example", "wss://w.example/agent/v1/connect"},
        {"http://w.example:8080/base", "ws://w.example:8080/base/agent/v1/connect"},
        {"https://w.example:8443/a/b", "wss://w.example:8443/a/b/agent/v1/connect"},
        {"ftp://w.example", "ftp://w.example/agent/v1/connect"},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::Client::session_url(c.base), c.want);
}

TEST_F(SessionTest, OpeningCarriesTheTokenAndTheHelloComesFirst) {
    worker.accept_token("token-1");
    auto prefixed = make_client(worker.url() + "/base/");
    RunningSession session(prefixed, handler, 1h);
    ASSERT_NE(session.session(), nullptr);
    ASSERT_TRUE(worker.wait_received(1));

    const auto up = worker.upgrades().at(0);
    EXPECT_EQ(up.target, "/base/agent/v1/connect");
    EXPECT_EQ(up.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(up.header("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(up.header("Sec-WebSocket-Extensions"), "");  // compression only when the settings ask
    const auto hello = worker.received().at(0);
    EXPECT_EQ(type_of(hello), "hello");
    EXPECT_NE(hello.find(R"("inventory":{"hostname":"dev-box")"), std::string::npos) << hello;
    EXPECT_NE(hello.find(R"("telemetry":{)"), std::string::npos);
    EXPECT_NE(hello.find(R"("app":{)"), std::string::npos);
    EXPECT_EQ(hello.find(R"("containers")"), std::string::npos) << "an empty list is left out";
}

TEST_F(SessionTest, RefusedOpenings) {
    const struct {
        int status;
        bool rejected;
    } cases[] = {{401, true}, {403, false}, {500, false}};
    for (const auto& c : cases) {
        worker.answer_upgrade(c.status);
        bool called = false;
        auto st = client.connect(Context::background(), "token-1", handler, 1h,
                                 [&](std::shared_ptr<cloud::Session>) { called = true; });
        ASSERT_FALSE(st);
        EXPECT_EQ(is(st.error(), kErrTokenRejected), c.rejected) << st.error().message();
        if (c.rejected) {
            EXPECT_EQ(st.error().message(), "device token rejected");
        } else {
            EXPECT_NE(st.error().message().find(std::to_string(c.status)), std::string::npos) << st.error().message();
        }
        EXPECT_FALSE(called);
    }

    FakeWorker strict;
    strict.accept_token("right");
    auto other = make_client(strict.url());
    auto st = other.connect(Context::background(), "wrong", std::make_shared<RecordingHandler>(), 1h, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kErrTokenRejected));
}

TEST_F(SessionTest, HeartbeatsFollowTheHelloAtTheInterval) {
    Arrivals arrivals(worker);
    start(300ms);
    ASSERT_TRUE(worker.wait_received(4));
    const auto hello = arrivals.of("hello");
    const auto beats = arrivals.of("heartbeat");
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_GE(beats.size(), 3u);
    EXPECT_GE(beats[0] - hello[0], 250ms) << "the first heartbeat waits one interval";
    for (size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i] - beats[i - 1], 150ms);
    EXPECT_EQ(type_of(worker.received().at(0)), "hello");
}

// Ticks fall on whole intervals from the ticker's start, whatever a heartbeat costs. A
// heartbeat that overran is followed by one at once, which takes the first tick missed
// meanwhile; further missed ticks are dropped, and the next heartbeat waits for the next
// tick of the original schedule.
TEST_F(SessionTest, HeartbeatsKeepTheTickerScheduleAfterSlowSamples) {
    constexpr Duration kInterval = 400ms;
    constexpr int kAtOnce = 0;
    const struct {
        const char* what;
        std::vector<double> slow;  // each heartbeat's status sample, in intervals, from the first on
        std::vector<int> starts;   // the tick each heartbeat starts on, or kAtOnce after the one before
    } cases[] = {
        // Each slow sample ends just after a tick: a loaded machine only makes a heartbeat
        // later, and each of these schedules holds until the heartbeat after it is ready
        // nearly an interval late.
        // 1 -> 2.1; tick 2 fell meanwhile and goes at once; tick 3 on time.
        {"one slow sample", {1.1}, {1, kAtOnce, 3, 4}},
        // 1 -> 2.1, at once 2.1 -> 3.2 (tick 2), at once 3.2 (tick 3), then tick 4.
        {"two slow samples in a row", {1.1, 1.1}, {1, kAtOnce, kAtOnce, 4, 5}},
        // 1 -> 3.1: tick 2 goes at once, tick 3 is dropped, tick 4 on time.
        {"a sample longer than two intervals", {2.1}, {1, kAtOnce, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared with the heartbeat thread, which may still be in a sample when the
        // session has gone.
        struct Record {
            std::mutex mu;
            std::optional<Clock::time_point> ticker;  // when the connected callback returned
            std::vector<std::pair<Clock::time_point, Clock::time_point>> samples;  // start, end
        };
        auto rec = std::make_shared<Record>();
        auto h = std::make_shared<RecordingHandler>();
        h->before_status = [rec, slow = c.slow, kInterval](int call) {
            if (call < 2) return;  // the hello's
            const auto start = Clock::now();
            const std::size_t n = static_cast<std::size_t>(call) - 2;
            if (n < slow.size()) std::this_thread::sleep_for(kInterval * slow[n]);
            std::lock_guard lk(rec->mu);
            rec->samples.emplace_back(start, Clock::now());
        };
        const std::size_t before = worker.received().size();
        WakeLateness machine;
        run.emplace(client, h, kInterval, "token-1", [rec](std::shared_ptr<cloud::Session>) {
            std::lock_guard lk(rec->mu);
            rec->ticker = Clock::now();
        });
        ASSERT_TRUE(worker.wait_received(before + 1 + c.starts.size()));
        run.reset();
        std::lock_guard lk(rec->mu);
        ASSERT_TRUE(rec->ticker);
        const auto ticker = *rec->ticker;
        const auto& samples = rec->samples;
        ASSERT_GE(samples.size(), c.starts.size());
        std::string seen = "starts in intervals:";
        for (const auto& [start, end] : samples) {
            seen += " " + std::to_string(std::chrono::duration<double>(start - ticker) / kInterval).substr(0, 4);
        }
        const auto late = machine.worst();
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "heartbeat " << i + 1 << "; " << seen << "; threads woke up to "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                                            << " ms late");
            const auto start = samples[i].first;
            if (c.starts[i] == kAtOnce) {
                ASSERT_GT(i, 0u);
                // Before the tick that a heartbeat waiting for one would have started on.
                const auto ended = samples[i - 1].second;
                EXPECT_LT(start, ticker + kInterval * ((ended - ticker) / kInterval + 1))
                    << "not at once after the one before";
            } else {
                const auto tick = ticker + kInterval * c.starts[i];
                EXPECT_GE(start - tick, -10ms) << "before tick " << c.starts[i];
                // Nearer this tick than the next.
                EXPECT_LT(start - tick, kInterval / 2) << "not on tick " << c.starts[i];
            }
        }
        const auto got = worker.received();
        for (std::size_t i = before + 1; i < before + 1 + c.starts.size(); ++i) {
            EXPECT_EQ(type_of(got.at(i)), "heartbeat");
        }
    }
}

TEST_F(SessionTest, NonPositiveIntervalKeepsTheSessionQuiet) {
    std::size_t seen = 0;
    for (Duration interval : {Duration::zero(), Duration(-5s)}) {
        start(interval);
        auto s = run->session();
        ASSERT_NE(s, nullptr);
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(s->logs("c1", "still here"));
        seen += 2;
        ASSERT_TRUE(worker.wait_received(seen));
        EXPECT_EQ(worker.received().size(), seen) << "hello and the log, no heartbeat";
        EXPECT_FALSE(run->result(0ms)) << "the session is still running";
    }
}

constexpr std::string_view kHead = R"({"type":"desired_state","state":{"version":7,"content":")";
constexpr std::string_view kTail = R"("}})";

// A desired state of exactly `total` bytes, its content a long string.
std::string padded_desired_state(std::size_t total) {
    return std::string(kHead) + std::string(total - kHead.size() - kTail.size(), 'a') + std::string(kTail);
}

TEST_F(SessionTest, InboundMessagesAreDispatchedOrIgnored) {
    start();
    ASSERT_NE(run->session(), nullptr);
    const std::string command = R"({"type":"command","command":{"id":"c1","type":"restart_app","args":{"a": 1},)"
                                R"("at":"2026-01-02T03:04:05Z"}})";
    worker.send(R"({"type":"command"})");
    worker.send(R"({"type":"desired_state"})");
    worker.send(R"({"type":"pong"})");
    worker.send(R"({"type":"reboot_now","command":{"id":"x"}})");
    worker.send("not json at all");
    worker.send(R"({"type":"command","command":{"id":"bad","at":"yesterday"}})");
    worker.send_binary(R"({"type":"desired_state","state":{"version":3,"content":{ "k" : [1, 2] }}})");
    worker.send(command);
    ASSERT_TRUE(handler->wait_commands(1));
    ASSERT_TRUE(handler->wait_states(1));
    ASSERT_EQ(handler->commands().size(), 1u);
    EXPECT_EQ(handler->commands()[0].id, "c1");
    EXPECT_EQ(handler->commands()[0].args.bytes, R"({"a": 1})");
    ASSERT_EQ(handler->states().size(), 1u);
    EXPECT_EQ(handler->states()[0].version, 3);
    EXPECT_EQ(handler->states()[0].content.bytes, R"({ "k" : [1, 2] })");
    EXPECT_FALSE(run->result(0ms));
}

TEST_F(SessionTest, LargestMessageIsAcceptedAndOneByteMoreEndsTheSession) {
    start();
    ASSERT_NE(run->session(), nullptr);
    worker.send(padded_desired_state(1 << 20));
    ASSERT_TRUE(handler->wait_states(1));
    EXPECT_EQ(handler->states()[0].content.bytes.size(), (1u << 20) - kHead.size() - kTail.size() + 2);

    worker.send(padded_desired_state((1 << 20) + 1));
    auto err = run->result();
    ASSERT_TRUE(err);
    EXPECT_EQ(handler->states().size(), 1u);
    ASSERT_TRUE(worker.wait_ended());
    ASSERT_TRUE(worker.agent_close());
    EXPECT_EQ(worker.agent_close()->code, 1009);
}

TEST_F(SessionTest, UnpairedEndsTheSessionWithByeAndNoMoreHeartbeats) {
    start(100ms);
    ASSERT_TRUE(worker.wait_received(3));  // the hello and two heartbeats
    worker.send(R"({"type":"unpaired"})");
    auto err = run->result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(*err, kErrUnpaired));
    EXPECT_EQ(err->message(), "unpaired by the control plane");
    ASSERT_TRUE(worker.wait_ended());
    ASSERT_TRUE(worker.agent_close());
    EXPECT_EQ(worker.agent_close()->code, 1000);
    EXPECT_EQ(worker.agent_close()->reason, "bye");
    const auto count = worker.received().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(worker.received().size(), count);
}

TEST_F(SessionTest, WorkerClosingEndsTheSessionAndLaterSendsFail) {
    const struct {
        int code;
        const char* reason;
        const char* want;
    } cases[] = {
        {1001, "going away", "websocket: closed by the worker with status 1001 (going away)"},
        {4000, "", "websocket: closed by the worker with status 4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        start();
        auto s = run->session();
        ASSERT_NE(s, nullptr);
        worker.close(c.code, c.reason);
        auto err = run->result();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.want);
        auto st = s->command_result("c1", "completed", std::string("ok"));
        ASSERT_FALSE(st);
        EXPECT_FALSE(s->deployment_result({}));
    }
}

TEST_F(SessionTest, CancellationClosesWithBye) {
    start();
    ASSERT_NE(run->session(), nullptr);
    const auto began = Clock::now();
    run->cancel();
    auto err = run->result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(*err, kCanceled)) << err->message();
    EXPECT_LT(Clock::now() - began, 1s);
    ASSERT_TRUE(worker.wait_ended());
    ASSERT_TRUE(worker.agent_close());
    EXPECT_EQ(worker.agent_close()->code, 1000);
    EXPECT_EQ(worker.agent_close()->reason, "bye");
}

// The connection closes at once while the reader is busy: on shutdown the "bye" goes out
// at once, and the worker's own close is answered at once; sends fail from then on.
TEST(SessionBusyReaderTest, CloseIsNotHeldUpByTheReader) {
    const struct {
        const char* what;
        bool cancel;  // else the worker closes
        std::string err;
    } cases[] = {
        {"the agent shuts down", true, "websocket read: context canceled"},
        {"the worker closes", false, "websocket: closed by the worker with status 1001 (restart)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker worker;
        auto client = make_client(worker.url());
        auto busy = std::make_shared<HoldingHandler>();
        RunningSession session(client, busy, 1h);
        auto release = busy->release_at_end();
        auto s = occupied(session, *busy, worker);
        ASSERT_NE(s, nullptr);
        if (c.cancel) {
            session.cancel();
        } else {
            worker.close(1001, "restart");
        }
        // Within the close's own bound (1 s), not after the reader.
        EXPECT_TRUE(worker.wait_ended(2s)) << "the connection waited for the reader";
        if (c.cancel) {
            const auto bye = worker.agent_close();
            EXPECT_TRUE(bye && bye->code == 1000 && bye->reason == "bye");
        }
        EXPECT_FALSE(s->logs("c1", "after the close"));
        EXPECT_FALSE(session.result(0ms)) << "connect returned before its reader did";
        busy->release();
        auto err = session.result();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.err);
    }
}

// A worker that stops reading never answers the closing handshake; the shutdown does
// not wait for it.
TEST_F(SessionTest, CancellationDoesNotWaitForAnUnansweredClose) {
    start();
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(worker.wait_received(1));
    worker.stop_reading();
    // The worker's reader parks before this message or right after it, so the close
    // frame behind it is never read.
    ASSERT_TRUE(s->logs("c1", "last words"));
    std::this_thread::sleep_for(100ms);
    const auto began = Clock::now();
    run->cancel();
    EXPECT_TRUE(run->result());
    EXPECT_LT(Clock::now() - began, 1s);
}

// Nothing is read while the connected callback runs: a message the worker sent at once is
// handled only after the callback has returned.
TEST_F(SessionTest, NothingIsReadBeforeTheConnectedCallbackReturns) {
    worker.on_message([&](const std::string& m) {
        if (type_of(m) == "hello") worker.send(R"({"type":"command","command":{"id":"early"}})");
    });
    std::atomic<bool> returned{false};
    std::atomic<bool> early{false};
    RunningSession session(client, handler, 1h, "token-1", [&](std::shared_ptr<cloud::Session>) {
        std::this_thread::sleep_for(300ms);
        early = !handler->commands().empty();
        returned = true;
    });
    ASSERT_TRUE(handler->wait_commands(1));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(early);
}

TEST_F(SessionTest, FailedHelloSkipsTheConnectedCallback) {
    auto scope = with_cancel(Context::background());
    handler->before_status = [&](int) { scope.cancel(); };
    bool called = false;
    auto st = client.connect(scope.ctx, "token-1", handler, 1h, [&](std::shared_ptr<cloud::Session>) { called = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kCanceled)) << st.error().message();
    EXPECT_FALSE(called);
}

// On a slow link two large messages sent at once both arrive and the session stays: the
// send deadline of each starts when it begins to go out, not while it waits behind the
// other (which, counted from the queue, the second one would miss).
TEST(SessionSlowLinkTest, LargeMessagesSentAtOnceEachHaveTheirWholeDeadline) {
    constexpr std::size_t kSize = 4 << 20;
    constexpr std::uint64_t kRate = 2'000'000;  // a message takes 2.1 s of its 3 s, the two 4.2 s
    FakeWorker w;
    TcpRelay slow(w.port(), kRate);
    auto t = short_timeouts();
    t.send = 3s;
    auto client = make_client("https://127.0.0.1:" + std::to_string(slow.port()), t);
    auto handler = std::make_shared<RecordingHandler>();
    RunningSession run(client, handler, 1h);
    auto s = run.session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(w.wait_received(1));

    const auto began = Clock::now();
    std::array<Status, 2> sent;
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        senders.emplace_back([&, i] { sent[i] = s->logs("c" + std::to_string(i), std::string(kSize, 'a' + i)); });
    }
    for (auto& th : senders) th.join();
    for (const auto& st : sent) EXPECT_TRUE(st) << st.error().message();
    ASSERT_TRUE(w.wait_received(3, 20s));
    EXPECT_GT(Clock::now() - began, t.send) << "the link was not slow enough to show anything";
    EXPECT_FALSE(run.result(0ms)) << run.result(0ms)->message();
    const auto got = w.received();
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(got[i].size(), kSize + 43) << i;
}

TEST_F(SessionTest, OutboundMessagesOfEachKind) {
    start();
    auto s = run->session();
    ASSERT_NE(s, nullptr);
    records::Container box{"web", "web-1", "nginx", "running", "none", 0, ""};
    records::DeploymentReport report{"dep1", "rel1", "healthy", "", {}, Time::from_sys({}, 0)};

    ASSERT_TRUE(s->command_result("c1", "completed", std::vector<records::Container>{box}));
    ASSERT_TRUE(s->command_result("c2", "failed", std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(s->command_result("c3", "completed", json::Raw{R"({ "raw" : true })"}));
    ASSERT_TRUE(s->logs("c4", "line 1\nline 2"));
    ASSERT_TRUE(s->logs("c5", ""));
    ASSERT_TRUE(s->deployment_result(report));
    ASSERT_TRUE(s->heartbeat({}, {}, {}, {box}));
    ASSERT_TRUE(worker.wait_received(8));
    const auto got = worker.received();
    const std::vector<std::string> want = {
        R"({"type":"command_result","command_id":"c1","status":"completed","result":[{"service":"web","name":"web-1","image":"nginx","state":"running","health":"none","restarts":0}]})",
        R"({"type":"command_result","command_id":"c2","status":"failed"})",
        R"({"type":"command_result","command_id":"c3","status":"completed","result":{"raw":true}})",
        R"({"type":"logs","command_id":"c4","logs":"line 1\nline 2"})",
        R"({"type":"logs","command_id":"c5"})",
        R"({"type":"deployment_result","deployment":{"deployment_id":"dep1","release_id":"rel1","status":"healthy","at":"1970-01-01T00:00:00Z"}})",
    };
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.at(i + 1), want[i]);
    EXPECT_EQ(type_of(got.at(7)), "heartbeat");
    EXPECT_NE(got.at(7).find(R"("containers":[{"service":"web")"), std::string::npos) << got.at(7);
}

}  // namespace
}  // namespace ravo::test
