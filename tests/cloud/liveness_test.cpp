// A worker that stopped answering is noticed within about three heartbeat intervals, also
// behind a path that still acknowledges every byte; one that answers the pings keeps its
// session however little it says.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "base/net.h"
#include "cloud/session.h"
#include "cloud_test_util.h"
#include "fakes/sockets.h"

namespace ravo::test {
namespace {

// The session's silence limit is three of these: 1.2 s, pings every 0.6 s.
constexpr Duration kBeat = 400ms;

bool eventually(const std::function<bool()>& pred, Duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(LivenessTest, SilentWorkerEndsTheSessionAndANewOneOpens) {
    const struct {
        const char* what;
        bool stall_relay;  // else the worker process stops reading
    } cases[] = {
        {"a proxy stops forwarding", true},
        {"the worker stops reading", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker worker;
        TcpRelay relay(worker.port());
        auto client = make_client("https://127.0.0.1:" + std::to_string(relay.port()));
        auto handler = std::make_shared<RecordingHandler>();
        {
            RunningSession run(client, handler, kBeat);
            ASSERT_NE(run.session(), nullptr);
            ASSERT_TRUE(worker.wait_received(2));  // the hello and a heartbeat came through
            const auto began = Clock::now();
            if (c.stall_relay) {
                relay.stall();
            } else {
                worker.stop_reading();
            }
            auto err = run.result(10s);
            const auto took = Clock::now() - began;
            ASSERT_TRUE(err) << "the session outlived a silent worker";
            EXPECT_EQ(err->message(), "websocket: no answer from the worker for 1200ms");
            // The last ping before the silence may have gone unanswered: at least half the
            // limit, at most the limit, and room for a busy machine.
            EXPECT_GE(took, kBeat);
            EXPECT_LT(took, 3 * kBeat + 1s);
            EXPECT_TRUE(eventually([&] { return relay.closed_by_client() == 1; })) << "the agent kept its socket";
        }
        RunningSession again(client, handler, kBeat);
        EXPECT_NE(again.session(), nullptr);
        EXPECT_TRUE(worker.wait_sessions(2));
        EXPECT_EQ(relay.accepted(), 2);
    }
}

TEST(LivenessTest, WorkerThatOnlyAnswersPingsKeepsItsSession) {
    FakeWorker worker;
    auto client = make_client(worker.url());
    auto handler = std::make_shared<RecordingHandler>();
    RunningSession run(client, handler, kBeat);
    ASSERT_NE(run.session(), nullptr);
    std::this_thread::sleep_for(12 * kBeat);
    EXPECT_FALSE(run.result(0ms)) << "the session ended though the worker answered every ping";
    EXPECT_GE(worker.received().size(), 10u) << "heartbeats stopped";
    EXPECT_GE(worker.pings(), 6) << "pings go out at half the limit";
    EXPECT_EQ(worker.sessions(), 1);
}

// A reader kept busy for over three heartbeats (a desired state saved to a slow SD card) keeps
// a healthy session; what came meanwhile is handled afterwards, in order, also when more
// came than is read ahead.
TEST(LivenessTest, BusyReaderKeepsAHealthySession) {
    const struct {
        const char* what;
        int behind;  // commands the worker sends after the one that keeps the reader busy
    } cases[] = {
        {"a few messages behind it", 3},
        {"more messages than are read ahead", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker worker;
        auto client = make_client(worker.url());
        auto handler = std::make_shared<HoldingHandler>();
        RunningSession run(client, handler, kBeat);
        auto release = handler->release_at_end();
        ASSERT_NE(run.session(), nullptr);
        ASSERT_TRUE(handler->occupy(worker));
        for (int i = 0; i < c.behind; ++i) {
            worker.send(R"({"type":"command","command":{"id":")" + std::to_string(i) + R"("}})");
        }
        // Busy for longer than the worker may stay silent (three heartbeats), whatever the
        // phase of the last read: five heartbeats span at least four intervals.
        const auto beats = worker.received().size() + 5;
        const bool waited = worker.wait_received(beats, std::chrono::duration_cast<std::chrono::milliseconds>(5 * kBeat + 5s));
        handler->release();
        EXPECT_TRUE(waited) << "heartbeats stopped while the reader was busy";
        ASSERT_TRUE(handler->wait_commands(1 + c.behind));
        const auto ended = run.result(0ms);
        EXPECT_FALSE(ended) << ended->message();
        EXPECT_EQ(worker.sessions(), 1);
        const auto cmds = handler->commands();
        ASSERT_EQ(cmds.size(), 1u + c.behind);
        EXPECT_EQ(cmds[0].id, "slow");
        for (int i = 0; i < c.behind; ++i) EXPECT_EQ(cmds[1 + i].id, std::to_string(i));
    }
}

// Reading ahead of a busy reader still notices a worker gone silent within the same
// bound, and ends the connection without waiting for the reader.
TEST(LivenessTest, SilenceIsNoticedWhileTheReaderIsBusy) {
    FakeWorker worker;
    TcpRelay relay(worker.port());
    auto client = make_client("https://127.0.0.1:" + std::to_string(relay.port()));
    auto handler = std::make_shared<HoldingHandler>();
    RunningSession run(client, handler, kBeat);
    auto release = handler->release_at_end();
    ASSERT_NE(run.session(), nullptr);
    ASSERT_TRUE(handler->occupy(worker));
    relay.stall();
    // The silence limit is three heartbeats; room for a busy machine on top.
    EXPECT_TRUE(eventually([&] { return relay.closed_by_client() == 1; }, 3 * kBeat + 2s))
        << "the agent kept the connection of a silent worker";
    handler->release();
    auto err = run.result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "websocket: no answer from the worker for 1200ms");
}

// What the kernel is told for a limit: probes while idle, and how long sent data may stay
// unacknowledged.
TEST(LivenessTest, SocketOptionsFollowTheLimit) {
    const struct {
        Duration limit;
        int idle_s, interval_s, user_timeout_ms;
    } cases[] = {
        {90s, 30, 10, 90000},
        {1200ms, 1, 1, 1200},  // the kernel counts probes in whole seconds
        {3h, 3600, 1200, 10'800'000},
        {std::chrono::hours(24 * 365), 32767, 32767, std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.count());
        net::asio::io_context io;
        net::Socket sock(io);
        sock.open(net::tcp::v4());
        auto st = net::keep_alive(sock, c.limit);
        ASSERT_TRUE(st) << st.error().message();
        auto get = [&](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            EXPECT_EQ(::getsockopt(sock.native_handle(), level, name, &v, &len), 0) << name;
            return v;
        };
        EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.interval_s);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    }
}

}  // namespace
}  // namespace ravo::test
