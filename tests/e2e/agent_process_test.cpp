// The agent executable against a fake worker: enrollment on the console, a live
// session, a prompt, clean exit on SIGINT or SIGTERM in every state, and a kill at each
// step of an enrollment followed by a restart.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "fakes/fake_engine.h"
#include "fakes/fake_worker.h"
#include "fakes/open_hold.h"
#include "fakes/pki.h"
#include "identity/identity.h"
#include "support.h"
#include "test_paths.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> agent_env(const test::TempDir& dir, const test::FakeWorker& worker) {
    test::trusted_ca();  // sets SSL_CERT_FILE, which the child inherits
    return {"RAVO_WORKER_URL=" + worker.url(), "RAVO_PORTAL_URL=https://portal.example/",
            "RAVO_STATE_DIR=" + (dir / "state"), "RAVO_DOCKER_SOCK=" + (dir / "none.sock"),
            "RAVO_HEARTBEAT=300ms", "RAVO_CONFIG=" + (dir / "absent.conf")};
}

TEST(AgentProcessTest, EnrollsOnTheConsoleThenRunsASession) {
    test::TempDir dir;
    test::FakeWorker worker;
    worker.serve_pairing({});
    test::Child agent({RAVO_AGENT_BIN}, agent_env(dir, worker));
    ASSERT_TRUE(agent.wait_for_output("\"msg\":\"enrollment code issued\"", 20s)) << agent.out() << agent.err();
    // Text for a person on standard error, records on standard output.
    std::string err = agent.err();
    EXPECT_NE(err.find("Pair this device:\n  Code: AB12CD\n  https://portal.example/devices/enroll\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The code expires "), std::string::npos);
    EXPECT_EQ(agent.out().find("Pair this device"), std::string::npos);

    worker.claim();
    ASSERT_TRUE(agent.wait_for_output("\"msg\":\"connected\",\"device_id\":\"dev-1\"", 20s)) << agent.out();
    ASSERT_TRUE(worker.wait_received(3));  // hello and heartbeats
    EXPECT_NE(agent.err().find("Enrolled as dev-1. This device is now managed.\n"), std::string::npos);
    EXPECT_EQ(agent.out().find("token-1"), std::string::npos);
    EXPECT_EQ(agent.err().find("token-1"), std::string::npos);
    test::expect_clean_exit_on(agent, SIGTERM);
    // The session ends with the process (its closing handshake is bounded by the exit).
    EXPECT_TRUE(worker.wait_ended());
}

TEST(AgentProcessTest, SignalsEndTheProcessInEveryState) {
    struct Case {
        const char* state;
        int sig;
    } cases[] = {{"waiting", SIGTERM}, {"polling", SIGINT}, {"dialling", SIGTERM}, {"sampling", SIGTERM},
                 {"connected", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        test::TempDir dir;
        test::FakeWorker worker;
        const std::string state = c.state;
        if (state == "polling") worker.serve_pairing({});
        if (state == "dialling" || state == "connected" || state == "sampling") {
            ASSERT_TRUE(identity::save(dir / "state", {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
        }
        if (state == "dialling") worker.fault(test::Step::tls, test::Action::stall);
        auto env = agent_env(dir, worker);
        std::optional<docker::test::FakeEngine> daemon;
        if (state == "sampling") {
            // A daemon that answers the start-up's check but none after it holds the hello's
            // status sample, which runs under a deadline of its own rather than the process's.
            daemon.emplace(dir / "hang.sock", [answered = std::make_shared<std::atomic<bool>>(false)](const std::string& head) {
                if (head.starts_with("GET /version ") && !answered->exchange(true)) {
                    return docker::test::answer(200, R"({"Version":"20.10.24","ApiVersion":"1.41"})");
                }
                if (head.starts_with("GET /info ")) return docker::test::answer(200, "{}");
                return docker::test::Reply{.hang = true};
            });
            for (auto& e : env) {
                if (e.starts_with("RAVO_DOCKER_SOCK=")) e = "RAVO_DOCKER_SOCK=" + daemon->sock();
            }
        }
        test::Child agent({RAVO_AGENT_BIN}, env);
        if (state == "sampling") {
            ASSERT_TRUE(worker.wait_sessions(1, 20s)) << agent.out() << agent.err();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(agent.out().find("\"msg\":\"connected\""), std::string::npos);  // still in the hello
        }
        const char* marker = state == "waiting"     ? "enrollment failed; retrying"
                             : state == "polling"   ? "enrollment code issued"
                             : state == "dialling" || state == "sampling" ? "ravo-agent starting"
                                                    : "\"msg\":\"connected\"";
        ASSERT_TRUE(agent.wait_for_output(marker, 20s)) << agent.out() << agent.err();
        if (state == "dialling") std::this_thread::sleep_for(300ms);
        test::expect_clean_exit_on(agent, c.sig);
    }
}

// A kill at each step of an enrollment: while the code is asked for, while a poll is
// outstanding, while the claimed identity is written, after it was saved while the
// session opens. device.json is then absent or whole, never half a file; the restart
// asks for and shows a new code in the first case and uses the stored identity in the
// second, and leaves nothing but device.json in the state directory.
TEST(AgentProcessTest, KilledDuringEnrollmentThenRestarted) {
    struct Case {
        const char* when;
        const char* held;    // the request the worker leaves unanswered, if any
        bool claimed;        // the device is claimed in the portal from the start
        const char* writes;  // the file whose opening holds the agent, if any
        std::set<std::string> left;  // the state directory after the kill
    } cases[] = {
        {"while the pairing code is asked for", "/agent/v1/pair", false, nullptr, {}},
        {"while a poll is outstanding before the claim", "/agent/v1/pair/poll-1", false, nullptr, {}},
        // The kill lands in the write of the temporary file, before its rename.
        {"while the claimed identity is written", nullptr, true, "device.json.tmp", {"device.json.tmp"}},
        {"after the identity was saved, while the session opens", "/agent/v1/connect", true, nullptr,
         {"device.json"}},
    };
    auto names_in = [](const std::string& dir) {
        std::set<std::string> out;
        if (!std::filesystem::exists(dir)) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    };
    auto pairings = [](const test::FakeWorker& w) {
        int n = 0;
        for (const auto& r : w.requests()) n += r.method == "POST" && r.target == "/agent/v1/pair";
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        test::TempDir dir;
        test::FakeWorker worker;
        const std::string state = dir / "state";
        worker.serve_pairing({});
        if (c.claimed) worker.claim();
        std::unique_ptr<test::OpenHold> hold;
        if (c.writes) {
            std::filesystem::create_directories(state);
            hold = std::make_unique<test::OpenHold>(state, c.writes);
            if (!hold->unavailable().empty()) {
                std::cout << "row left out (" << c.when << "): " << hold->unavailable() << "\n";
                continue;
            }
        }
        if (c.held) worker.hold_requests(c.held);
        auto agent = std::make_unique<test::Child>(std::vector<std::string>{RAVO_AGENT_BIN}, agent_env(dir, worker));
        auto arrived = [&] {
            auto list = worker.requests();
            for (const auto& r : worker.upgrades()) list.push_back(r);
            return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.target == c.held; });
        };
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!hold && !arrived() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(hold ? hold->wait_held(20s) : arrived()) << agent->out() << agent->err();
        agent->signal(SIGKILL);
        const int status = agent->wait(10s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string first_run = agent->out() + agent->err();
        agent.reset();
        hold.reset();
        worker.hold_requests("");

        EXPECT_EQ(names_in(state), c.left);
        const bool stored = c.left.contains("device.json");
        if (stored) {
            auto id = identity::load(state);
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(id->token, "token-1");
        }
        EXPECT_EQ(worker.sessions(), 0);

        const int asked = pairings(worker);
        agent = std::make_unique<test::Child>(std::vector<std::string>{RAVO_AGENT_BIN}, agent_env(dir, worker));
        if (!stored) {
            ASSERT_TRUE(agent->wait_for_output("\"msg\":\"enrollment code issued\"", 20s))
                << first_run << "\n--- restarted:\n" << agent->out() << agent->err();
            EXPECT_NE(agent->err().find("Pair this device:\n  Code: AB12CD\n"), std::string::npos) << agent->err();
            worker.claim();
        }
        ASSERT_TRUE(worker.wait_sessions(1, 20s)) << first_run << "\n--- restarted:\n" << agent->out() << agent->err();
        EXPECT_EQ(pairings(worker), asked + (stored ? 0 : 1));
        if (stored) {
            EXPECT_EQ(agent->err().find("Pair this device"), std::string::npos) << agent->err();
        }
        EXPECT_EQ(worker.upgrades().back().header("Authorization"), "Bearer token-1");
        auto id = identity::load(state);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->device_id, "dev-1");
        EXPECT_EQ(id->token, "token-1");
        EXPECT_EQ(names_in(state), std::set<std::string>{"device.json"});
        EXPECT_EQ(test::mode_of(identity::path(state)), 0600u);
        test::expect_clean_exit_on(*agent, SIGTERM);
    }
}

}  // namespace
}  // namespace ravo
