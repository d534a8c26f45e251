// Commands and passes under pressure, over a real session with the fake worker: the bound
// on commands running at once, threads that cannot be started, and the order of the
// "redeploy" answer and its pass's first report.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "docker/engine.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "reconcile/daemon_rig.h"
#include "support.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Log text that outlives the rig: a pass still running at its end may log on.
struct LogText {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> text = std::make_shared<std::string>();
    log::Logger logger() const {
        return log::Logger([mu = mu, text = text](std::string_view s) {
            std::lock_guard lk(*mu);
            text->append(s);
        });
    }
    std::string get() const {
        std::lock_guard lk(*mu);
        return *text;
    }
};

// A `docker` program whose "system prune -f" notes its start and then waits while the
// file "hold" exists; every other call succeeds at once.
std::string write_shim(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/docker";
    test::write_file(path, R"sh(#!/bin/sh
d=$(dirname "$0")
if [ "$*" = "system prune -f" ]; then
    : >"$d/started.$$"
    while [ -e "$d/hold" ]; do sleep 0.02; done
    echo "Total reclaimed space: 0B"
fi
exit 0
)sh");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string command(std::string_view id, std::string_view type) {
    return R"({"type":"command","command":{"id":")" + std::string(id) + R"(","type":")" + std::string(type) +
           R"(","args":null,"at":"2026-01-02T03:04:05Z"}})";
}

std::string answer(std::string_view id, std::string_view status, std::string_view result) {
    return R"({"type":"command_result","command_id":")" + std::string(id) + R"(","status":")" + std::string(status) +
           R"(","result":)" + std::string(result) + "}";
}

struct Rig {
    test::TempDir dir;
    test::FakeWorker worker;
    LogText log;
    config::Config cfg;
    std::string shim = write_shim(dir / "shim");
    std::shared_ptr<docker::Engine> eng;
    std::shared_ptr<reconcile::Reconciler> rec;
    // Threads the agent asked for; while `refuse_from` is at most their number, each one
    // asked for fails as at a thread limit.
    std::atomic<int> threads{0};
    std::atomic<int> refuse_from{1 << 30};
    // A pause after each thread started, as a loaded scheduler would make.
    Duration pause_after_start{};
    std::shared_ptr<Agent> agent;
    Scope scope = with_cancel(Context::background());
    std::thread runner;

    Rig() {
        test::trusted_ca();
        cfg.worker_url = worker.url();
        cfg.state_dir = dir / "state";
        cfg.app_root = dir / "apps";
        cfg.heartbeat_interval = 1h;  // the worker sees the hello and the answers only
        docker::Engine::Options o;
        o.docker_bin = shim;
        o.timeout = 2s;
        eng = std::make_shared<docker::Engine>(dir / "no-docker.sock", o);
        reconcile::Pacing pacing;
        pacing.gate_pause = 100ms;
        rec = std::make_shared<reconcile::Reconciler>(*eng, log.logger(), cfg.state_dir, cfg.app_root, 1s, pacing);
    }
    ~Rig() {
        std::filesystem::remove(dir / "shim/hold");
        scope.cancel();
        if (runner.joinable()) runner.join();
    }
    void start_thread(std::function<void()> fn) {
        if (++threads >= refuse_from) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        std::thread(std::move(fn)).detach();
        std::this_thread::sleep_for(pause_after_start);
    }
    // Makes the agent and runs sessions until the rig ends; true once one is up.
    bool start() {
        cloud::Timeouts t;
        t.handshake = 5s;
        t.send = 2s;
        t.close = 500ms;
        auto client = std::make_shared<cloud::Client>(cfg.worker_url, "1.0.0", log.logger(), t);
        Pacing pacing;
        pacing.backoff_start = 10ms;
        agent = std::make_shared<Agent>(Agent::Parts{cfg, log.logger(), client, eng,
                                                     records::Hardware{"Test board", "serial-1", "arm64", 512, "sd"},
                                                     telemetry::Host::system(), [](std::string_view) {}, pacing, rec,
                                                     nullptr, [](int) {},
                                                     [this](std::function<void()> fn) { start_thread(std::move(fn)); }});
        EXPECT_TRUE(identity::save(cfg.state_dir, {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
        auto id = identity::load(cfg.state_dir);
        if (!id) return false;
        runner = std::thread([this, id = *id] { agent->run_session(scope.ctx, id); });
        return worker.wait_received(1);
    }
    // The index of the first message the worker received that holds `needle`, waiting up
    // to `limit` for it; -1 when none came.
    int wait_for(std::string_view needle, Duration limit = 10s) const {
        for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(10ms)) {
            auto msgs = worker.received();
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                if (msgs[i].find(needle) != std::string::npos) return static_cast<int>(i);
            }
            if (Clock::now() >= end) return -1;
        }
    }
    std::string message(int index) const { return index < 0 ? "" : worker.received().at(index); }
    int prunes_started() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir / "shim")) {
            n += e.path().filename().string().starts_with("started.");
        }
        return n;
    }
    void desire_release() const {
        reconcile::test::Draft d;
        d.id = "r1";
        d.version = "1.0";
        d.slug = "limits";
        d.compose = reconcile::test::compose_file(reconcile::test::service("web", R"(["sleep", "3600"])"));
        d.services = {"web"};
        records::DesiredState s;
        s.version = 1;
        s.content.bytes = d.json();
        ASSERT_TRUE(rec->set(s));
    }
};

TEST(CommandLimitsTest, CommandsBeyondTheBoundAreAnsweredAtOnceWithoutAThread) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    test::write_file(rig.dir / "shim/hold", "");
    constexpr int kBound = Agent::kMaxCommands;
    ASSERT_EQ(kBound, 8);
    for (int i = 0; i < kBound; ++i) rig.worker.send(command("held-" + std::to_string(i), "prune"));
    for (auto end = Clock::now() + 20s; rig.prunes_started() < kBound && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rig.prunes_started(), kBound);
    EXPECT_EQ(rig.threads.load(), kBound);

    // Every slot is taken: further commands are turned away while the others still run.
    const std::string refused = R"x({"error":"too many commands in flight (8)"})x";
    for (const char* id : {"over-1", "over-2"}) {
        rig.worker.send(command(id, "prune"));
        EXPECT_EQ(rig.message(rig.wait_for(std::string(R"("command_id":")") + id)), answer(id, "failed", refused));
    }
    EXPECT_EQ(rig.wait_for(R"("command_id":"held-)", 0ms), -1) << "the held commands are still running";
    EXPECT_EQ(rig.threads.load(), kBound);
    EXPECT_EQ(rig.prunes_started(), kBound);
    EXPECT_NE(rig.log.get().find(R"("level":"WARN","msg":"command not run","type":"prune","id":"over-1",)"
                                 R"x("err":"too many commands in flight (8)"})x"),
              std::string::npos)
        << rig.log.get();

    // Once they end their slots are free again.
    std::filesystem::remove(rig.dir / "shim/hold");
    for (int i = 0; i < kBound; ++i) {
        const std::string id = "held-" + std::to_string(i);
        EXPECT_EQ(rig.message(rig.wait_for(R"("command_id":")" + id + "\"")),
                  answer(id, "completed", R"({"message":"Total reclaimed space: 0B"})"));
    }
    for (int i = 0; i < kBound + 1; ++i) {
        const std::string id = "after-" + std::to_string(i);
        rig.worker.send(command(id, "prune"));
        EXPECT_EQ(rig.message(rig.wait_for(R"("command_id":")" + id + "\"")),
                  answer(id, "completed", R"({"message":"Total reclaimed space: 0B"})"));
    }
}

// A thread that cannot be started fails the one command, or leaves the desired state to
// the next pass; the agent runs on and later commands are served as usual.
TEST(CommandLimitsTest, ThreadThatCannotStartIsAnsweredNeverAnAbort) {
    const std::string cannot = "Resource temporarily unavailable";
    {
        SCOPED_TRACE("command");
        Rig rig;
        ASSERT_TRUE(rig.start());
        rig.refuse_from = 1;
        // More than the bound: a failed start gives its slot back.
        for (int i = 0; i < Agent::kMaxCommands + 2; ++i) {
            const std::string id = "c" + std::to_string(i);
            rig.worker.send(command(id, "prune"));
            EXPECT_EQ(rig.message(rig.wait_for(R"("command_id":")" + id + "\"")),
                      answer(id, "failed", R"({"error":"command could not be started: )" + cannot + "\"}"));
        }
        EXPECT_EQ(rig.prunes_started(), 0);
        rig.refuse_from = 1 << 30;
        rig.worker.send(command("ok", "LOGS"));
        EXPECT_EQ(rig.message(rig.wait_for(R"("command_id":"ok")")),
                  answer("ok", "failed", R"({"error":"unknown command LOGS"})"));
    }
    {
        SCOPED_TRACE("redeploy");
        Rig rig;
        rig.desire_release();
        ASSERT_TRUE(rig.start());
        rig.refuse_from = rig.threads + 2;  // the command's thread starts, its pass's does not
        rig.worker.send(command("r", "redeploy"));
        EXPECT_EQ(rig.message(rig.wait_for(R"("command_id":"r")")),
                  answer("r", "failed", R"({"error":"reconcile could not be started: )" + cannot + "\"}"));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(rig.wait_for("deployment_result", 0ms), -1) << "no pass ran";
    }
    {
        SCOPED_TRACE("desired state");
        Rig rig;
        ASSERT_TRUE(rig.start());
        rig.refuse_from = rig.threads + 1;
        reconcile::test::Draft d;
        d.id = "r2";
        d.version = "2.0";
        d.slug = "limits";
        d.compose = reconcile::test::compose_file(reconcile::test::service("web", R"(["sleep", "3600"])"));
        d.services = {"web"};
        rig.worker.send(R"({"type":"desired_state","state":{"version":7,"content":)" + d.json() + "}}");
        for (auto end = Clock::now() + 10s;
             rig.log.get().find("reconcile pass could not be started") == std::string::npos && Clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(rig.log.get().find(R"("level":"WARN","msg":"reconcile pass could not be started","version":7,)"
                                     R"("err":")" + cannot + "\"}"),
                  std::string::npos)
            << rig.log.get();
        // Kept all the same, on disk too, for the next pass to apply.
        EXPECT_EQ(rig.rec->app().desired_release, "r2");
        EXPECT_NE(test::read_file(rig.cfg.state_dir + "/desired.json").find("\"r2\""), std::string::npos);
        EXPECT_EQ(rig.wait_for("deployment_result", 200ms), -1);

        rig.agent->start_reconcile(rig.scope.ctx, 1h);
        EXPECT_NE(rig.message(rig.wait_for("deployment_result")).find(R"("release_id":"r2","status":"applying")"),
                  std::string::npos);
        EXPECT_NE(rig.wait_for(R"("release_id":"r2","status":"failed")", 20s), -1) << "the pass runs to its end";
    }
}

// However late the command's own thread gets on after starting the pass, the answer
// leaves before the pass reports anything.
TEST(CommandLimitsTest, RedeployIsAnsweredBeforeItsPassReports) {
    Rig rig;
    rig.desire_release();
    rig.pause_after_start = 300ms;
    ASSERT_TRUE(rig.start());
    rig.worker.send(command("r", "redeploy"));
    const int answered = rig.wait_for(R"("command_id":"r")");
    const int applying = rig.wait_for(R"("release_id":"r1","status":"applying")");
    EXPECT_EQ(rig.message(answered), answer("r", "completed", R"({"message":"reconciling"})"));
    ASSERT_NE(applying, -1);
    EXPECT_LT(answered, applying);
    EXPECT_NE(rig.wait_for(R"("release_id":"r1","status":"failed")", 20s), -1) << "the pass runs to its end";
}

}  // namespace
}  // namespace ravo::agent
