// Deployment reports whose send fails because the session is breaking under it: they
// wait for the next session instead of being lost, in the order they were made.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "support.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

records::DeploymentReport report(std::string release, std::string status, std::size_t message_size = 0) {
    records::DeploymentReport r;
    r.deployment_id = "dep";
    r.release_id = std::move(release);
    r.status = std::move(status);
    r.message = std::string(message_size, 'm');
    r.at = Time::now_utc();
    return r;
}

struct Rig {
    test::TempDir dir;
    test::FakeWorker worker;
    std::shared_ptr<std::mutex> log_mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> log_text = std::make_shared<std::string>();
    std::shared_ptr<Agent> agent;
    Scope scope = with_cancel(Context::background());
    std::thread runner;

    Rig() {
        test::trusted_ca();
        config::Config cfg;
        cfg.worker_url = worker.url();
        cfg.state_dir = dir / "state";
        cfg.heartbeat_interval = 1h;  // only the reports and the hellos reach the worker
        log::Logger logger([mu = log_mu, text = log_text](std::string_view s) {
            std::lock_guard lk(*mu);
            text->append(s);
        });
        cloud::Timeouts t;
        t.handshake = 5s;
        t.send = 3s;  // ample for a report of a megabyte to a worker that reads
        t.close = 500ms;
        auto client = std::make_shared<cloud::Client>(cfg.worker_url, "2026.09.05-local", logger, t);
        Pacing pacing;
        pacing.backoff_start = 10ms;
        pacing.after_session_max = 50ms;
        agent = std::make_shared<Agent>(Agent::Parts{cfg, logger, client, nullptr,
                                                     records::Hardware{"Test board", "serial-1", "arm64", 512, "sd"},
                                                     telemetry::Host::system(), [](std::string_view) {}, pacing});
        EXPECT_TRUE(identity::save(cfg.state_dir, {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
    }
    ~Rig() {
        scope.cancel();
        if (runner.joinable()) runner.join();
    }
    void start() {
        runner = std::thread([this] { agent->main_loop(scope.ctx); });
    }
    std::string log() const {
        std::lock_guard lk(*log_mu);
        return *log_text;
    }
    // The deployment results the worker read, as "release/status", in order.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        auto field = [](const std::string& m, const std::string& key) {
            const auto at = m.find("\"" + key + "\":\"");
            if (at == std::string::npos) return std::string("?");
            const auto begin = at + key.size() + 4;
            return m.substr(begin, m.find('"', begin) - begin);
        };
        for (const auto& m : worker.received()) {
            if (!m.starts_with(R"({"type":"deployment_result")")) continue;
            out.push_back(field(m, "release_id") + "/" + field(m, "status"));
        }
        return out;
    }
    bool wait_results(std::size_t n) const {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            if (results().size() >= n) return true;
        }
        return false;
    }
};

// Reports of a megabyte each: a worker that stopped reading takes a few of them into its
// socket buffers, and the send of the next one misses its deadline.
constexpr std::size_t kLarge = 1 << 20;
constexpr int kLargeCount = 8;

// From the first report that holds `release` on, the rest of `all`, as "release/status".
std::vector<std::string> tail_from(const std::vector<std::string>& all, const std::string& first) {
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->starts_with(first + "/")) return {it, all.end()};
    }
    return {};
}

// Kept offline, then sent as a session comes up whose worker stops reading after the
// first of them: the one whose send fails and those behind it wait for the next session.
TEST(ReportKeepingTest, KeptReportsThatFailToGoOutWaitForTheNextSession) {
    Rig rig;
    std::vector<std::string> made = {"k0/healthy"};
    rig.agent->report(report("k0", "healthy"));
    rig.agent->report(report("k1", "applying"));
    for (int i = 1; i <= kLargeCount; ++i) {
        rig.agent->report(report("m" + std::to_string(i), "failed", kLarge));
        made.push_back("m" + std::to_string(i) + "/failed");
    }
    rig.agent->report(report("last", "failed"));
    made.push_back("last/failed");
    std::atomic<bool> muted{false};
    rig.worker.on_message([&](const std::string& m) {
        // The read already under way takes the first kept report; nothing after it.
        if (m.starts_with(R"({"type":"hello")") && !muted.exchange(true)) rig.worker.stop_reading();
    });
    rig.start();
    ASSERT_TRUE(rig.worker.wait_sessions(2, 20s));
    for (auto end = std::chrono::steady_clock::now() + 30s;
         tail_from(rig.results(), "last").empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    // Those that only reached the socket buffers of the first session are gone with it;
    // from the one that failed on, every report reaches the next session, once, in order.
    const auto got = rig.results();
    ASSERT_GE(got.size(), 2u) << rig.log();
    EXPECT_EQ(got[0], "k0/healthy");
    const std::string resumed = got[1].substr(0, got[1].find('/'));
    EXPECT_NE(resumed, "k0");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), tail_from(made, resumed));
    EXPECT_EQ(got.back(), "last/failed");
    EXPECT_NE(rig.log().find(R"("level":"WARN","msg":"report","err":"websocket write: )"), std::string::npos)
        << rig.log();
}

// Made while a session is up whose worker no longer reads: the report whose send fails
// outlives the session and goes out, before the ones made after it, once the next is up.
TEST(ReportKeepingTest, ReportWhoseSendFailsWaitsForTheNextSession) {
    Rig rig;
    std::atomic<bool> seen_trigger{false};
    rig.worker.on_message([&](const std::string& m) {
        if (m.find(R"("release_id":"trigger")") != std::string::npos && !seen_trigger.exchange(true)) {
            rig.worker.stop_reading();
        }
    });
    rig.start();
    ASSERT_TRUE(rig.worker.wait_sessions(1));
    rig.agent->report(report("trigger", "healthy"));
    ASSERT_TRUE(rig.wait_results(1));
    // The read under way when reading stopped takes one more message.
    rig.agent->report(report("last-read", "healthy"));
    ASSERT_TRUE(rig.wait_results(2));

    // The first report after which the log has a failed send is the one that failed.
    std::string failed;
    for (int i = 1; i <= kLargeCount; ++i) {
        const std::string id = "m" + std::to_string(i);
        rig.agent->report(report(id, "failed", kLarge));
        if (failed.empty() && rig.log().find(R"("msg":"report")") != std::string::npos) failed = id;
    }
    rig.agent->report(report("r-last", "healthy"));
    ASSERT_FALSE(failed.empty()) << "no send failed";
    ASSERT_TRUE(rig.worker.wait_sessions(2, 20s));
    for (auto end = std::chrono::steady_clock::now() + 30s;
         tail_from(rig.results(), "r-last").empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> want;
    for (int i = std::stoi(failed.substr(1)); i <= kLargeCount; ++i) want.push_back("m" + std::to_string(i) + "/failed");
    want.push_back("r-last/healthy");
    EXPECT_EQ(tail_from(rig.results(), failed), want) << rig.log();
}

}  // namespace
}  // namespace ravo::agent
