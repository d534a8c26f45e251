// The agent executable against a fake worker: enrollment on the console, a live
// session, and a prompt, clean exit on SIGINT or SIGTERM in every state.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "identity/identity.h"
#include "support.h"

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
        if (state == "sampling") {
            // A `docker` that never answers holds the hello's status sample, which runs
            // under a deadline of its own rather than the process's.
            test::write_file(dir / "docker", "#!/bin/sh\nexec sleep 30\n");
            ::chmod((dir / "docker").c_str(), 0755);
            env.push_back("PATH=" + dir.path() + ":/usr/bin:/bin");
        }
        test::Child agent({RAVO_AGENT_BIN}, env);
        if (state == "sampling") {
            ASSERT_TRUE(worker.wait_sessions(1, 20s));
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

}  // namespace
}  // namespace ravo
