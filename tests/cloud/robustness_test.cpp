// A worker that misbehaves at every step never crashes the client, never holds up a
// shutdown and leaves nothing behind across reconnects.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/session.h"
#include "cloud_test_util.h"
#include "support.h"

namespace ravo::test {
namespace {

cloud::Timeouts impatient() {
    auto t = short_timeouts();
    t.handshake = 300ms;
    return t;
}

TEST(RobustnessTest, FaultsWhileOpeningTheSession) {
    for (Step step : {Step::accept, Step::tls, Step::request, Step::response}) {
        for (Action action : {Action::drop, Action::stall}) {
            SCOPED_TRACE(testing::Message() << "step " << int(step) << " action " << int(action));
            FakeWorker w;
            w.fault(step, action);
            auto client = make_client(w.url(), impatient());
            auto handler = std::make_shared<RecordingHandler>();

            auto began = Clock::now();
            auto st = client.connect(Context::background(), "token-1", handler, 1h, {});
            ASSERT_FALSE(st);
            EXPECT_FALSE(is(st.error(), cloud::kErrTokenRejected));
            EXPECT_EQ(is(st.error(), kDeadlineExceeded), action == Action::stall) << st.error().message();
            EXPECT_LT(Clock::now() - began, 2s);

            // A shutdown in the middle of the opening ends it at once.
            auto patient = make_client(w.url());
            RunningSession run(patient, handler, 1h);
            std::this_thread::sleep_for(100ms);
            began = Clock::now();
            run.cancel();
            auto err = run.result();
            ASSERT_TRUE(err);
            EXPECT_LT(Clock::now() - began, 1s);
            EXPECT_EQ(w.sessions(), 0);
        }
    }
}

// Frames a worker must never send; the client gives up on the connection.
TEST(RobustnessTest, BrokenFramesEndTheSession) {
    const struct {
        const char* what;
        std::string bytes;
        int close_code;  // what the agent answers with
    } cases[] = {
        {"reserved bits", std::string("\xF1\x00", 2), 1002},
        {"unknown opcode", std::string("\x83\x00", 2), 1002},
        {"masked frame from the server", std::string("\x81\x81\x01\x02\x03\x04\x60", 7), 1002},
        {"text that is not UTF-8", std::string("\x81\x02\xC3\x28", 4), 1007},
        {"control frame over 125 bytes", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p'), 1002},
        {"fragmented control frame", std::string("\x09\x00", 2), 1002},
        {"continuation without a start", std::string("\x80\x01x", 3), 1002},
        {"length far over the limit", std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10), 1009},
        {"length with the top bit set", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker w;
        auto client = make_client(w.url());
        auto handler = std::make_shared<RecordingHandler>();
        RunningSession run(client, handler, 1h);
        ASSERT_NE(run.session(), nullptr);
        w.send_raw(c.bytes);
        EXPECT_TRUE(run.result());
        ASSERT_TRUE(w.wait_ended());
        ASSERT_TRUE(w.agent_close());
        EXPECT_EQ(w.agent_close()->code, c.close_code);
        EXPECT_TRUE(handler->commands().empty());
        EXPECT_TRUE(handler->states().empty());
    }
}

TEST(RobustnessTest, FrameCutShortByTheWorker) {
    FakeWorker w;
    auto client = make_client(w.url());
    auto handler = std::make_shared<RecordingHandler>();
    RunningSession run(client, handler, 1h);
    ASSERT_NE(run.session(), nullptr);
    w.send_raw(std::string("\x81\x7E\x10\x00", 4) + "{\"type\":");
    w.drop();
    EXPECT_TRUE(run.result());
}

// Sessions that end in every way the worker can end them, a few hundred times over:
// descriptors, threads and memory stay where they were after the first rounds.
TEST(RobustnessTest, ReconnectsLeaveNothingBehind) {
    std::vector<std::unique_ptr<FakeWorker>> workers;
    auto add = [&](auto setup) {
        workers.push_back(std::make_unique<FakeWorker>());
        setup(*workers.back());
    };
    auto after_hello = [](FakeWorker& w, std::function<void(FakeWorker&)> act) {
        w.on_message([&w, act](const std::string& m) {
            if (type_of(m) == "hello") act(w);
        });
    };
    add([&](FakeWorker& w) { after_hello(w, [](FakeWorker& x) { x.send(R"({"type":"unpaired"})"); }); });
    add([&](FakeWorker& w) { after_hello(w, [](FakeWorker& x) { x.drop(); }); });
    add([&](FakeWorker& w) { after_hello(w, [](FakeWorker& x) { x.close(1001, "going away"); }); });
    add([&](FakeWorker& w) { after_hello(w, [](FakeWorker& x) { x.send_raw(std::string("\x83\x00", 2)); }); });
    add([&](FakeWorker& w) {
        after_hello(w, [](FakeWorker& x) {
            x.send(std::string(R"({"type":"command","command":{"id":"big","args":")") + std::string(1 << 20, 'a') +
                   "\"}}");
        });
    });
    add([](FakeWorker& w) { w.answer_upgrade(401); });
    add([](FakeWorker& w) { w.answer_upgrade(503); });
    for (Step step : {Step::accept, Step::tls, Step::request, Step::response}) {
        add([step](FakeWorker& w) { w.fault(step, Action::drop); });
    }
    add([](FakeWorker& w) { w.fault(Step::tls, Action::stall); });
    add([](FakeWorker&) {});  // a healthy worker; the agent leaves on its own

    std::vector<cloud::Client> clients;
    auto t = short_timeouts();
    t.handshake = 100ms;
    for (const auto& w : workers) clients.push_back(make_client(w->url(), t));
    auto handler = std::make_shared<RecordingHandler>();

    // Each round has a deadline of its own, far above what one takes: a round that hangs
    // fails the test at once instead of holding it up until the runner's limit.
    auto round = [&](std::size_t i) {
        ScopedCancel scope(with_timeout(Context::background(), 10s));
        const bool leave = i == workers.size() - 1;
        auto st = clients[i].connect(scope.ctx(), "token-1", handler, 2ms, [&](std::shared_ptr<cloud::Session> s) {
            (void)s->logs("c", "connected");
            if (leave) scope.cancel();
        });
        EXPECT_FALSE(st);
        if (auto e = scope.ctx().err(); e && is(*e, kDeadlineExceeded)) {
            ADD_FAILURE() << "the round with worker " << i << " did not end: " << (st ? "" : st.error().message());
            return false;
        }
        return true;
    };
    auto rounds = [&](int n) {
        for (int k = 0; k < n; ++k) {
            if (!round(k % workers.size())) return false;
        }
        return true;
    };

    ASSERT_TRUE(rounds(2 * static_cast<int>(workers.size())));
    std::this_thread::sleep_for(200ms);  // the workers' side of the last connections closes
    const auto before = Footprint::now();

    ASSERT_TRUE(rounds(300));
    std::this_thread::sleep_for(200ms);
    const auto after = Footprint::now();
    EXPECT_LE(after.fds, before.fds + 2);
    EXPECT_LE(after.threads, before.threads + 1);
    // The workers keep every message they received (a few hundred kilobytes); a leak of
    // a connection per round would be tens of megabytes.
    EXPECT_LT(after.heap, before.heap + (4u << 20)) << "heap grew from " << before.heap;
}

}  // namespace
}  // namespace ravo::test
