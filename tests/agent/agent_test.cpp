// The agent's own flows against a fake worker over real TLS: enrollment, the session
// loop with its back-off, removal of the device, and reports kept while offline.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "docker/engine.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "support.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

// Collects log lines and console text; tests wait for what they expect to appear.
class Capture {
public:
    void add(std::string_view s) {
        std::lock_guard lk(mu_);
        text_ += s;
        cv_.notify_all();
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 10s, int count = 1) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return occurrences(needle) >= count; });
    }
    int occurrences(std::string_view needle) const {
        int n = 0;
        for (size_t pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + 1)) ++n;
        return n;
    }
    // The log lines holding `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text_.size()) {
            size_t nl = text_.find('\n', pos);
            std::string line = text_.substr(pos, nl - pos);
            if (line.find(needle) != std::string::npos) out.push_back(line);
            pos = nl == std::string::npos ? text_.size() : nl + 1;
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
};

struct Rig {
    test::TempDir dir;
    test::FakeWorker worker;
    Capture log;
    Capture console;
    std::shared_ptr<Agent> agent;
    Scope scope = with_cancel(Context::background());
    std::thread runner;

    explicit Rig(Pacing pacing = fast(), std::shared_ptr<docker::Engine> eng = nullptr) {
        test::trusted_ca();
        config::Config cfg;
        cfg.worker_url = worker.url();
        cfg.portal_url = "https://portal.example";
        cfg.state_dir = dir / "state";
        cfg.heartbeat_interval = 200ms;
        log::Logger logger([this](std::string_view s) { log.add(s); });
        cloud::Timeouts t;
        t.pairing = 2s;
        t.handshake = 2s;
        t.send = 1s;
        t.close = 500ms;
        auto client = std::make_shared<cloud::Client>(cfg.worker_url, "2026.09.05-local", logger, t);
        records::Hardware hw{"Test board", "serial-1", "arm64", 512, "microsd"};
        agent = std::make_shared<Agent>(Agent::Parts{cfg, logger, client, std::move(eng), hw, telemetry::Host::system(),
                                                     [this](std::string_view s) { console.add(s); }, pacing});
    }
    ~Rig() { stop(); }

    static Pacing fast() {
        Pacing p;
        p.enroll_retry = 50ms;
        p.backoff_start = 10ms;
        p.backoff_cap = 600ms;
        p.after_session_max = 50ms;
        p.clear_failed_wait = 50ms;
        return p;
    }
    void start_main_loop() {
        runner = std::thread([this] { agent->main_loop(scope.ctx); });
    }
    void stop() {
        scope.cancel();
        if (runner.joinable()) runner.join();
    }
    std::string state() const { return agent->parts().cfg.state_dir; }
    void save_identity(std::string token = "token-1") const {
        ASSERT_TRUE(identity::save(state(), {"dev-1", std::move(token), worker.url(), Time::now_utc()}).has_value());
    }
};

// Stands in for the random source: notes the bounds of each draw and answers a quarter of
// the way up, so that a logged wait shows it is the drawn one and not a bound.
class Draws {
public:
    static Duration pick(Duration lo, Duration hi) { return lo + (hi - lo) / 4; }
    std::function<Duration(Duration, Duration)> fn() {
        return [this](Duration lo, Duration hi) {
            std::lock_guard lk(mu_);
            bounds_.emplace_back(lo, hi);
            return answer_ ? answer_(lo, hi) : pick(lo, hi);
        };
    }
    // Answers with `answer` from now on.
    void answer_with(std::function<Duration(Duration, Duration)> answer) {
        std::lock_guard lk(mu_);
        answer_ = std::move(answer);
    }
    std::vector<std::pair<Duration, Duration>> bounds() const {
        std::lock_guard lk(mu_);
        return bounds_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<Duration, Duration>> bounds_;
    std::function<Duration(Duration, Duration)> answer_;
};

// The "in" attribute of each "connection lost; reconnecting" line, in nanoseconds.
std::vector<Duration> logged_waits(const Capture& log) {
    std::vector<Duration> out;
    for (const auto& line : log.lines_with("connection lost; reconnecting")) {
        const auto at = line.find("\"in\":");
        if (at == std::string::npos) continue;
        out.emplace_back(std::stoll(line.substr(at + 5, line.find('}', at) - at - 5)));
    }
    return out;
}

TEST(AgentTest, EnrollmentShowsTheCodeSavesTheIdentityAndConnects) {
    Rig rig;
    rig.worker.serve_pairing({});
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("The code expires "));
    std::string banner = rig.console.text();
    EXPECT_TRUE(banner.starts_with("\nRavolin agent 2026.09.05-local installed on ")) << banner;
    EXPECT_NE(banner.find(" (arm64).\n\nPair this device:\n  Code: AB12CD\n  https://portal.example/devices/enroll\n\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find("\xe2\x96\x88"), std::string::npos);  // the QR code
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"enrollment code issued\",\"code\":\"ab12cd\",\"expires\":\""));

    // Polls while unclaimed log nothing; the claim ends enrollment.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(rig.log.lines_with("\"poll\"").empty()) << rig.log.text();
    rig.worker.claim();
    ASSERT_TRUE(rig.console.wait_for("Enrolled as dev-1. This device is now managed.\n"));
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\",\"device_id\":\"dev-1\""));
    auto id = identity::load(rig.state());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->token, "token-1");
    EXPECT_EQ(id->worker_url, rig.worker.url());

    // The pairing request carried the device description and no credential.
    auto reqs = rig.worker.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/agent/v1/pair");
    EXPECT_TRUE(reqs[0].body.starts_with(R"({"hardware":{"model":"Test board","serial":"serial-1","arch":"arm64",)"))
        << reqs[0].body;
    EXPECT_NE(reqs[0].body.find(R"("agent_version":"2026.09.05-local")"), std::string::npos);
    EXPECT_EQ(reqs[0].header("Authorization"), "");

    // The session opened with the saved token and said hello first.
    ASSERT_TRUE(rig.worker.wait_received(2));
    EXPECT_EQ(rig.worker.upgrades().at(0).header("Authorization"), "Bearer token-1");
    EXPECT_TRUE(rig.worker.received().at(0).starts_with(R"({"type":"hello","inventory":{)"));
    EXPECT_TRUE(rig.worker.received().at(1).starts_with(R"({"type":"heartbeat","inventory":{)"));
    EXPECT_NE(rig.worker.received().at(0).find(R"("app":{"desired_release":"","actual_release":"","state":"idle",)"),
              std::string::npos);
    // The token never reaches the log or the console.
    EXPECT_EQ(rig.log.text().find("token-1"), std::string::npos);
    EXPECT_EQ(rig.console.text().find("token-1"), std::string::npos);
}

TEST(AgentTest, ExpiredCodeIsReplacedAtOnceAndFailuresRetry) {
    Rig rig;
    std::atomic<int> starts{0};
    rig.worker.on_http([&](const test::HttpRequest& r) -> test::HttpReply {
        if (r.method == "POST") {
            int n = ++starts;
            if (n == 1) return {500, ""};  // a failed start is retried after the pause
            return {201, R"({"code":"c)" + std::to_string(n) + R"(","poll_token":"p","expires_at":"2026-01-02T21:05:00Z","poll_interval_s":1})"};
        }
        return {410, ""};
    });
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("Code: C4"));
    EXPECT_EQ(rig.log.lines_with("enrollment failed; retrying").size(), 1u);
    EXPECT_NE(rig.log.text().find(R"("msg":"enrollment failed; retrying","err":"pair: HTTP 500")"), std::string::npos);
    EXPECT_GE(rig.log.lines_with("enrollment code expired; requesting a new one").size(), 2u);
    EXPECT_NE(rig.console.text().find("Code: C2"), std::string::npos);
}

// The back-off doubles to its cap; each wait after a failed attempt is drawn from its
// upper half, and the log tells the wait actually taken.
TEST(AgentTest, BackoffDoublesToItsCap) {
    Draws draws;
    Pacing pacing = Rig::fast();
    pacing.draw = draws.fn();
    Rig rig(pacing);
    rig.save_identity();
    rig.worker.answer_upgrade(503);
    rig.start_main_loop();
    ASSERT_TRUE(rig.log.wait_for("connection lost; reconnecting", 20s, 9));
    rig.stop();
    const Duration backoffs[] = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 640ms, 640ms};
    const auto bounds = draws.bounds();
    const auto waits = logged_waits(rig.log);
    ASSERT_GE(bounds.size(), std::size(backoffs));
    ASSERT_EQ(waits.size(), bounds.size());
    for (size_t i = 0; i < std::size(backoffs); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bounds[i], std::make_pair(backoffs[i] / 2, backoffs[i]));
        EXPECT_EQ(waits[i], Draws::pick(bounds[i].first, bounds[i].second));
    }
    EXPECT_NE(rig.log.lines_with("connection lost; reconnecting")[0].find("\"err\":\""), std::string::npos);
    EXPECT_TRUE(identity::load(rig.state()).has_value());  // a failing worker removes nothing
}

// With the agent's own random source the waits after failed attempts stay within the
// upper half of each back-off and differ from one another.
TEST(AgentTest, FailedAttemptsWaitADrawnPartOfTheBackoff) {
    Pacing pacing = Rig::fast();
    pacing.backoff_cap = 40ms;
    Rig rig(pacing);
    rig.save_identity();
    rig.worker.answer_upgrade(503);
    rig.start_main_loop();
    constexpr int kAttempts = 16;
    ASSERT_TRUE(rig.log.wait_for("connection lost; reconnecting", 30s, kAttempts));
    rig.stop();
    const auto waits = logged_waits(rig.log);
    ASSERT_GE(waits.size(), static_cast<size_t>(kAttempts));
    Duration backoff = pacing.backoff_start;
    std::set<Duration::rep> seen;
    for (const auto& w : waits) {
        EXPECT_GE(w, backoff / 2);
        EXPECT_LE(w, backoff);
        seen.insert(w.count());
        if (backoff < pacing.backoff_cap) backoff *= 2;
    }
    EXPECT_GE(seen.size(), waits.size() - 1) << "the waits are not drawn";
}

// The wait after a session that was up is drawn between the start of the back-off and
// its own bound, and the agent waits what it drew.
TEST(AgentTest, SessionThatWasUpWaitsADrawnWait) {
    EXPECT_EQ(Pacing{}.backoff_start, 1s);
    EXPECT_EQ(Pacing{}.after_session_max, 15s);
    Draws draws;
    draws.answer_with([](Duration, Duration) { return 400ms; });
    Pacing pacing = Rig::fast();
    pacing.draw = draws.fn();
    Rig rig(pacing);
    rig.save_identity();
    rig.start_main_loop();
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\""));
    const auto dropped = Clock::now();
    rig.worker.drop();
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\"", 10s, 2));
    EXPECT_GE(Clock::now() - dropped, 400ms);
    ASSERT_GE(draws.bounds().size(), 1u);
    EXPECT_EQ(draws.bounds()[0], std::make_pair(Duration(10ms), Duration(50ms)));
    const auto waits = logged_waits(rig.log);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0], 400ms);
}

// With the agent's own random source, session after session.
TEST(AgentTest, WaitsAfterSessionsStayWithinTheirBoundAndDiffer) {
    Pacing pacing = Rig::fast();
    pacing.after_session_max = 100ms;
    Rig rig(pacing);
    rig.save_identity();
    std::atomic<int> hellos{0};
    constexpr int kSessions = 10;
    rig.worker.on_message([&](const std::string& m) {
        if (m.starts_with(R"({"type":"hello")") && ++hellos < kSessions) rig.worker.drop();
    });
    rig.start_main_loop();
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\"", 20s, kSessions));
    rig.stop();
    const auto waits = logged_waits(rig.log);
    ASSERT_GE(waits.size(), static_cast<size_t>(kSessions - 1));
    std::set<Duration::rep> seen;
    for (const auto& w : waits) {
        EXPECT_GE(w, 10ms);
        EXPECT_LE(w, 100ms);
        seen.insert(w.count());
    }
    EXPECT_GE(seen.size(), waits.size() - 1) << "the waits are not drawn";
}

// Failed attempts make the waits grow; a session that comes up puts the back-off back to
// its start (1 s in production), so the wait after that session breaks is drawn from the
// start value up and the doubling begins again from there.
TEST(AgentTest, SessionAfterFailedAttemptsResetsTheBackoff) {
    Draws draws;
    Pacing pacing = Rig::fast();
    pacing.draw = draws.fn();
    Rig rig(pacing);
    rig.save_identity();
    rig.worker.refuse_openings(4, 503);
    std::atomic<int> hellos{0};
    rig.worker.on_message([&](const std::string& m) {
        if (!m.starts_with(R"({"type":"hello")") || ++hellos != 1) return;
        rig.worker.refuse_openings(3, 503);
        rig.worker.drop();
    });
    rig.start_main_loop();
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\"", 20s, 2));

    // The waits, in nanoseconds, and the sessions that came up, in the order logged.
    std::vector<std::string> seen;
    for (const auto& line : rig.log.lines_with("\"msg\":\"conn")) {
        if (line.find("\"msg\":\"connected\"") != std::string::npos) {
            seen.push_back("connected");
        } else if (auto at = line.find("\"in\":"); at != std::string::npos) {
            seen.push_back(line.substr(at + 5, line.find('}', at) - at - 5));
        }
    }
    auto drawn = [](Duration lo, Duration hi) { return std::to_string(Draws::pick(lo, hi).count()); };
    const std::vector<std::string> want = {
        drawn(5ms, 10ms), drawn(10ms, 20ms), drawn(20ms, 40ms), drawn(40ms, 80ms), "connected",
        drawn(10ms, 50ms),  // after the session: up to its own bound
        drawn(10ms, 20ms), drawn(20ms, 40ms), drawn(40ms, 80ms), "connected"};
    ASSERT_GE(seen.size(), want.size());
    seen.resize(want.size());
    EXPECT_EQ(seen, want);
}

TEST(AgentTest, RemovedDeviceLosesItsIdentityAndEnrollsAgain) {
    struct Case {
        const char* name;
        bool unpaired;  // else the token is refused
    } cases[] = {{"unpaired", true}, {"token rejected", false}};
    for (const auto& c : cases) {
        Pacing pacing = Rig::fast();
        // "unpaired" needs no window; a refused token waits a short one out.
        pacing.token_rejected_window = c.unpaired ? 1h : 200ms;
        Rig rig(pacing);
        rig.save_identity("old-token");
        rig.worker.serve_pairing({});
        if (c.unpaired) {
            rig.worker.on_message([&](const std::string& m) {
                if (m.starts_with(R"({"type":"hello")")) rig.worker.send(R"({"type":"unpaired"})");
            });
        } else {
            rig.worker.accept_token("another-token");
        }
        rig.start_main_loop();
        ASSERT_TRUE(rig.console.wait_for("Pair this device:")) << c.name;
        auto removed = rig.log.lines_with("device removed from the control plane; returning to enrollment");
        ASSERT_EQ(removed.size(), 1u) << c.name;
        EXPECT_NE(removed[0].find(c.unpaired ? R"("reason":"unpaired by the control plane")"
                                             : R"("reason":"device token rejected")"),
                  std::string::npos)
            << removed[0];
        EXPECT_FALSE(std::filesystem::exists(rig.state() + "/device.json")) << c.name;
        if (c.unpaired) {
            EXPECT_TRUE(rig.log.lines_with("connection lost; reconnecting").empty()) << rig.log.text();
            ASSERT_TRUE(rig.worker.wait_ended());
            auto close = rig.worker.agent_close();
            ASSERT_TRUE(close.has_value());
            EXPECT_EQ(close->code, 1000);
            EXPECT_EQ(close->reason, "bye");
        }
        EXPECT_EQ(rig.log.text().find("old-token"), std::string::npos);
    }
}

// A refused token is an ordinary failed attempt until every attempt over the window was
// refused; any other outcome in between starts the window again. The clock here moves one
// second at each refusal, so the counts are exact.
TEST(AgentTest, RefusedTokenRemovesTheIdentityOnlyAfterAWholeWindowOfRefusals) {
    struct Case {
        const char* name;
        std::vector<int> openings;  // the answers of the first openings (0: a session)
        int then;                   // the answer of later openings (and after the session)
        Duration window;
        bool removed;
        int refusals;  // logged as failed attempts: exactly when removed, else at least
    } cases[] = {
        {"one refusal, then a session", {401}, 0, 5s, false, 1},
        {"refusals shorter than the window", {}, 401, 1h, false, 8},
        {"refusals for the whole window", {}, 401, 5s, true, 5},
        {"another failure restarts the window", {401, 401, 401, 503}, 401, 5s, true, 8},
        {"a session restarts the window", {401, 401, 401, 0}, 401, 5s, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pacing pacing = Rig::fast();
        pacing.backoff_cap = 20ms;
        pacing.token_rejected_window = c.window;
        auto ticks = std::make_shared<std::atomic<int>>(0);
        pacing.clock = [ticks] { return Clock::time_point{} + std::chrono::seconds(ticks->fetch_add(1)); };
        Rig rig(pacing);
        rig.save_identity();
        rig.worker.serve_pairing({});
        const bool session_between = std::find(c.openings.begin(), c.openings.end(), 0) != c.openings.end();
        rig.worker.answer_openings(c.openings);
        if (session_between) {
            rig.worker.on_message([&](const std::string& m) {
                if (!m.starts_with(R"({"type":"hello")")) return;
                rig.worker.answer_upgrade(c.then);
                rig.worker.drop();
            });
        } else {
            rig.worker.answer_upgrade(c.then);
        }
        rig.start_main_loop();

        const std::string refused =
            R"("msg":"connection lost; reconnecting","err":"HTTP 401: device token rejected","in":)";
        const std::string removal = "device removed from the control plane; returning to enrollment";
        if (c.removed) {
            ASSERT_TRUE(rig.console.wait_for("Pair this device:")) << rig.log.text();
            EXPECT_EQ(rig.log.lines_with(refused).size(), static_cast<size_t>(c.refusals)) << rig.log.text();
            auto removed = rig.log.lines_with(removal);
            ASSERT_EQ(removed.size(), 1u);
            EXPECT_NE(removed[0].find(R"("level":"WARN")"), std::string::npos) << removed[0];
            EXPECT_NE(removed[0].find(R"("reason":"device token rejected"})"), std::string::npos) << removed[0];
            EXPECT_FALSE(std::filesystem::exists(rig.state() + "/device.json"));
        } else {
            if (c.then == 0) {
                ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\""));
                EXPECT_EQ(rig.log.lines_with(refused).size(), static_cast<size_t>(c.refusals)) << rig.log.text();
            } else {
                ASSERT_TRUE(rig.log.wait_for(refused, 10s, c.refusals)) << rig.log.text();
            }
            EXPECT_TRUE(rig.log.lines_with(removal).empty()) << rig.log.text();
            EXPECT_TRUE(identity::load(rig.state()).has_value());
            EXPECT_EQ(rig.console.text().find("Pair this device:"), std::string::npos);
        }
    }
}

// Without an injected clock the window is measured on the steady clock.
TEST(AgentTest, RefusedTokenWindowRunsOnTheSteadyClock) {
    Pacing pacing = Rig::fast();
    pacing.backoff_cap = 20ms;
    pacing.token_rejected_window = 300ms;
    Rig rig(pacing);
    rig.save_identity();
    rig.worker.serve_pairing({});
    rig.worker.answer_upgrade(401);
    const auto began = Clock::now();
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("Pair this device:"));
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_GE(rig.log.lines_with("HTTP 401: device token rejected").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rig.state() + "/device.json"));
}

// A claim that lacks the identifier or the token is a failed poll: nothing is saved or
// shown, and the same code keeps being polled until a usable answer comes.
TEST(AgentTest, ClaimWithoutIdentityIsAFailedPoll) {
    Rig rig;
    const std::vector<std::pair<std::string, std::string>> answers = {
        {R"({"device_id":"","device_token":"tok-9"})", "poll: answer without device_id"},
        {R"({"device_id":"dev-9"})", "poll: answer without device_token"},
        {R"({})", "poll: answer without device_id and device_token"},
    };
    std::atomic<size_t> polls{0};
    rig.worker.on_http([&](const test::HttpRequest& r) -> test::HttpReply {
        if (r.method == "POST") {
            return {200,
                    R"({"code":"ab12cd","poll_token":"p","expires_at":"2026-01-02T21:05:00Z","poll_interval_s":1})"};
        }
        size_t n = polls++;
        if (n < answers.size()) return {200, answers[n].first};
        return {200, R"({"device_id":"dev-9","device_token":"tok-9"})"};
    });
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("This device is now managed.", 15s));
    auto warned = rig.log.lines_with(R"("level":"WARN","msg":"poll")");
    ASSERT_EQ(warned.size(), answers.size()) << rig.log.text();
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_NE(warned[i].find(R"("err":")" + answers[i].second + R"("})"), std::string::npos) << warned[i];
    }
    EXPECT_EQ(rig.log.lines_with(R"("msg":"enrolled")").size(), 1u);
    EXPECT_EQ(rig.console.occurrences("Enrolled as "), 1);
    EXPECT_NE(rig.console.text().find("Enrolled as dev-9. This device is now managed.\n"), std::string::npos);
    EXPECT_EQ(rig.console.occurrences("Pair this device:"), 1);  // the same code all along
    auto id = identity::load(rig.state());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->device_id, "dev-9");
    EXPECT_EQ(id->token, "tok-9");
}

// The poll token collects the device token once the code is claimed: a failed poll's
// log line names the poll path without it.
TEST(AgentTest, FailedPollLogsNoPollToken) {
    Rig rig;
    test::Pairing p;
    p.poll_token = "secret-poll-7";
    rig.worker.serve_pairing(p);
    rig.worker.hold_requests("/agent/v1/pair/secret-poll-7");
    rig.start_main_loop();
    ASSERT_TRUE(rig.log.wait_for(R"("msg":"poll")"));
    auto warned = rig.log.lines_with(R"("msg":"poll")");
    EXPECT_NE(warned[0].find("/agent/v1/pair/***"), std::string::npos) << warned[0];
    EXPECT_EQ(rig.log.text().find("secret-poll-7"), std::string::npos) << rig.log.text();
    EXPECT_EQ(rig.console.text().find("secret-poll-7"), std::string::npos);
}

// Text from the worker reaches the terminal only as printable characters, and the code
// stays one query value in the link.
TEST(AgentTest, PeerTextOnTheConsoleIsPrintableOnly) {
    Rig rig;
    test::Pairing p;
    p.code = "ab\x1b]0;owned\x07" "c&d=e#f\xc2\x9b" "2J";  // OSC, BEL, C1 CSI
    p.device_id = "dev\x1b[2J\r\n-1\x7f";
    rig.worker.serve_pairing(p);
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("The code expires "));
    rig.worker.claim();
    ASSERT_TRUE(rig.console.wait_for("This device is now managed.\n"));
    const std::string text = rig.console.text();
    EXPECT_NE(text.find("  Code: AB?]0;OWNED?C&D=E#F??2J\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Enrolled as dev?[2J?" "?-1?. This device is now managed.\n"), std::string::npos) << text;
    for (unsigned char ch : text) {
        if (ch < 0x20 && ch != '\n') ADD_FAILURE() << "control byte " << static_cast<int>(ch) << " on the console";
        if (ch == 0x7f) ADD_FAILURE() << "DEL on the console";
    }
    // What was received is still what is stored and logged.
    auto id = identity::load(rig.state());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->device_id, p.device_id);
}

// A `docker` program that never answers holds up the pairing request only as long as a
// status report would wait for it.
TEST(AgentTest, HungDockerDoesNotHoldUpPairing) {
    test::TempDir tmp;
    const std::string bin = tmp / "docker";
    test::write_file(bin, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    docker::Engine::Options opt;
    opt.docker_bin = bin;
    auto eng = std::make_shared<docker::Engine>(tmp / "no-daemon.sock", opt);
    Pacing pacing = Rig::fast();
    pacing.inventory_deadline = 300ms;
    Rig rig(pacing, eng);
    rig.worker.serve_pairing({});
    rig.start_main_loop();
    ASSERT_TRUE(rig.console.wait_for("Pair this device:", 10s));
    EXPECT_EQ(Pacing{}.inventory_deadline, 10s);
}

TEST(AgentTest, ReportsMadeOfflineFollowTheNextHelloInOrder) {
    Rig rig;
    rig.save_identity();
    auto report = [](std::string status, std::string rel) {
        records::DeploymentReport r;
        r.deployment_id = "dep";
        r.release_id = std::move(rel);
        r.status = std::move(status);
        r.at = Time::now_utc();
        return r;
    };
    rig.agent->report(report("applying", "r1"));
    rig.agent->report(report("healthy", "r1"));
    rig.agent->report(report("failed", "r2"));
    rig.start_main_loop();
    ASSERT_TRUE(rig.worker.wait_received(3));
    auto msgs = rig.worker.received();
    EXPECT_TRUE(msgs[0].starts_with(R"({"type":"hello")"));
    EXPECT_TRUE(msgs[1].starts_with(R"({"type":"deployment_result","deployment":{"deployment_id":"dep","release_id":"r1","status":"healthy")")) << msgs[1];
    EXPECT_TRUE(msgs[2].starts_with(R"({"type":"deployment_result","deployment":{"deployment_id":"dep","release_id":"r2","status":"failed")")) << msgs[2];
    for (const auto& m : msgs) EXPECT_EQ(m.find("applying"), std::string::npos);

    // With the session up, a report goes out at once, "applying" included.
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\""));
    size_t before = rig.worker.received().size();
    rig.agent->report(report("applying", "r3"));
    ASSERT_TRUE(rig.worker.wait_received(before + 1));
    bool seen = false;
    for (const auto& m : rig.worker.received()) seen = seen || m.find(R"("release_id":"r3","status":"applying")") != std::string::npos;
    EXPECT_TRUE(seen);
}

TEST(AgentTest, ReportMadeWhileTheKeptOnesAreSentWaitsForThem) {
    Rig rig;
    rig.save_identity();
    constexpr int kKept = static_cast<int>(Agent::kMaxKeptReports);
    for (int i = 0; i < kKept; ++i) {
        records::DeploymentReport r;
        r.release_id = "kept-" + std::to_string(i);
        r.status = "failed";
        r.at = Time::now_utc();
        rig.agent->report(r);
    }
    // As soon as the first kept report arrives, a pass reports something newer.
    std::thread newer;
    std::once_flag once;
    rig.worker.on_message([&](const std::string& m) {
        if (m.find("kept-0") == std::string::npos) return;
        std::call_once(once, [&] {
            newer = std::thread([&] {
                records::DeploymentReport r;
                r.release_id = "newer";
                r.status = "healthy";
                r.at = Time::now_utc();
                rig.agent->report(r);
            });
        });
    });
    rig.start_main_loop();
    ASSERT_TRUE(rig.worker.wait_received(kKept + 2, 20s));
    newer.join();
    auto msgs = rig.worker.received();
    int last_kept = -1, at_newer = -1;
    for (int i = 0; i < static_cast<int>(msgs.size()); ++i) {
        if (msgs[i].find("\"release_id\":\"kept-") != std::string::npos) last_kept = i;
        if (msgs[i].find("\"release_id\":\"newer\"") != std::string::npos) at_newer = i;
    }
    EXPECT_EQ(last_kept, kKept);
    EXPECT_GT(at_newer, last_kept) << "a newer report overtook the kept ones";
}

// Offline, only the newest reports are kept; each gap that dropped some says how many
// in one warning when it ends.
TEST(AgentTest, KeptReportsAreBoundedAndEachGapCountsItsDrops) {
    Rig rig;
    rig.save_identity();
    auto report = [&](const std::string& rel) {
        records::DeploymentReport r;
        r.deployment_id = "dep";
        r.release_id = rel;
        r.status = "failed";
        r.at = Time::now_utc();
        rig.agent->report(r);
    };
    // The releases that reached the worker, in order, from message `from` on.
    auto releases = [&](size_t from) {
        std::vector<std::string> out;
        auto msgs = rig.worker.received();
        const std::string key = R"("release_id":")";
        for (size_t i = from; i < msgs.size(); ++i) {
            if (!msgs[i].starts_with(R"({"type":"deployment_result")")) continue;
            size_t at = msgs[i].find(key);
            if (at == std::string::npos) continue;
            at += key.size();
            out.push_back(msgs[i].substr(at, msgs[i].find('"', at) - at));
        }
        return out;
    };
    auto expected = [](std::string_view prefix, int first, int end) {
        std::vector<std::string> out;
        for (int i = first; i < end; ++i) out.push_back(std::string(prefix) + std::to_string(i));
        return out;
    };
    const std::string warning = R"("level":"WARN","msg":"deployment reports dropped while offline)";

    struct Gap {
        std::string prefix;
        int made;
    };
    // The first gap is before any session; the second follows a lost connection.
    const Gap gaps[] = {{"a-", 130}, {"b-", 105}};
    size_t from = 0;
    for (size_t g = 0; g < std::size(gaps); ++g) {
        SCOPED_TRACE(gaps[g].prefix);
        for (int i = 0; i < gaps[g].made; ++i) report(gaps[g].prefix + std::to_string(i));
        if (g == 0) {
            rig.start_main_loop();
        } else {
            rig.worker.answer_upgrade(0);
        }
        const size_t kept = Agent::kMaxKeptReports;
        ASSERT_TRUE(rig.worker.wait_received(from + 1 + kept, 20s));  // hello, then the kept ones
        ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\"", 10s, static_cast<int>(g) + 1));
        EXPECT_EQ(releases(from), expected(gaps[g].prefix, gaps[g].made - static_cast<int>(kept), gaps[g].made));

        auto warned = rig.log.lines_with(warning);
        ASSERT_EQ(warned.size(), g + 1) << rig.log.text();
        const int dropped = gaps[g].made - static_cast<int>(kept);
        EXPECT_NE(warned[g].find("\"dropped\":" + std::to_string(dropped) + ","), std::string::npos) << warned[g];
        EXPECT_NE(warned[g].find("\"kept\":100"), std::string::npos) << warned[g];

        // The session goes and the worker turns new ones away, so the next reports are
        // made offline.
        const std::string lost = "connection lost; reconnecting";
        const int lost_before = static_cast<int>(rig.log.lines_with(lost).size());
        rig.worker.answer_upgrade(503);
        rig.worker.drop();
        ASSERT_TRUE(rig.log.wait_for(lost, 10s, lost_before + 1));
        from = rig.worker.received().size();
    }
    // A gap that dropped nothing says nothing.
    report("c-0");
    rig.worker.answer_upgrade(0);
    ASSERT_TRUE(rig.worker.wait_received(from + 2));
    ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\"", 10s, 3));
    EXPECT_EQ(releases(from), expected("c-", 0, 1));
    EXPECT_EQ(rig.log.lines_with(warning).size(), 2u);
}

TEST(AgentTest, CancellationEndsEveryStatePromptly) {
    enum class State { polling, waiting_retry, dialling, connected };
    for (State st : {State::polling, State::waiting_retry, State::dialling, State::connected}) {
        Pacing slow = Rig::fast();
        slow.enroll_retry = 1h;
        slow.backoff_start = 1h;
        Rig rig(slow);
        switch (st) {
            case State::polling:
                rig.worker.serve_pairing({});
                rig.start_main_loop();
                ASSERT_TRUE(rig.console.wait_for("The code expires"));
                break;
            case State::waiting_retry:
                rig.start_main_loop();  // no pairing served: 404, then the long pause
                ASSERT_TRUE(rig.log.wait_for("enrollment failed; retrying"));
                break;
            case State::dialling:
                rig.save_identity();
                rig.worker.fault(test::Step::response, test::Action::stall);
                rig.start_main_loop();
                std::this_thread::sleep_for(300ms);
                break;
            case State::connected:
                rig.save_identity();
                rig.start_main_loop();
                ASSERT_TRUE(rig.log.wait_for("\"msg\":\"connected\""));
                break;
        }
        auto t0 = std::chrono::steady_clock::now();
        rig.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << static_cast<int>(st);
    }
}

}  // namespace
}  // namespace ravo::agent
