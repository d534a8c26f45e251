// The command line, run as a real process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "support.h"
#include "test_paths.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

// Starts the built agent as a child process and judges it by its exit, its output and the files it
// leaves. Verbs that end on their own go through run_agent, which waits for the exit under a 30
// second limit. The long-running agent is a test::Child instead: a test waits for a log record,
// inspects the output, then ends it with a signal. Each run gets a fresh temporary directory and
// its own settings, so no state passes between runs.
proc::Outcome run_agent(std::vector<std::string> args, std::vector<std::string> env) {
    proc::Command cmd;
    cmd.argv = {RAVO_AGENT_BIN};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env;
    // Keeps stderr apart from stdout, so a test can match stdout exactly and still require stderr
    // to be empty.
    cmd.capture = proc::Capture::Separate;
    auto [ctx, cancel] = with_timeout(Context::background(), 30s);
    auto out = proc::run(ctx, cmd);
    cancel();
    return out;
}

TEST(CliTest, VersionPrintsOnlyTheVersion) {
    test::TempDir tmp;
    // The .invalid domain is reserved and never resolves, so the verb has to succeed without its
    // worker. The extra word must change nothing.
    auto r = run_agent({"version", "extra"}, {"RAVO_WORKER_URL=https://unreachable.invalid", "RAVO_STATE_DIR=" + (tmp / "s")});
    EXPECT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, "2026.09.05-local\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(tmp / "s"));  // no state directory for a verb
}

TEST(CliTest, StatusShowsTheStoredIdentity) {
    // An empty token counts as not enrolled even with a device_id, and so does unparsable JSON.
    // The time loses its fraction without rounding, 05.987Z giving 05Z, but keeps its offset; a
    // missing one prints as year 1.
    struct Case {
        const char* device_json;  // null: no file
        const char* want;
    } cases[] = {
        {nullptr, "not enrolled\n"},
        {R"({"device_id":"d1","token":""})", "not enrolled\n"},
        {"{broken", "not enrolled\n"},
        {R"({"device_id":"d1","token":"secret-token","worker_url":"https://w.example","paired_at":"2026-01-02T03:04:05.987Z"})",
         "device_id: d1\nworker: https://w.example\nenrolled: 2026-01-02T03:04:05Z\n"},
        {R"({"device_id":"d2","token":"t","paired_at":"2026-01-02T03:04:05+02:00"})",
         "device_id: d2\nworker: \nenrolled: 2026-01-02T03:04:05+02:00\n"},
        {R"({"device_id":"d3","token":"t"})", "device_id: d3\nworker: \nenrolled: 0001-01-01T00:00:00Z\n"},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        if (c.device_json != nullptr) test::write_file(tmp / "device.json", c.device_json);
        auto r = run_agent({"status", "more", "words"}, {"RAVO_STATE_DIR=" + tmp.path()});
        EXPECT_TRUE(r.status.has_value());
        EXPECT_EQ(r.out, c.want) << (c.device_json ? c.device_json : "(none)");
        EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
    }
}

TEST(CliTest, ConfigFileNamedByEnvironmentIsRead) {
    test::TempDir tmp;
    // The key has no RAVO_ prefix inside the file. RAVO_STATE_DIR is not passed, so the id below
    // shows that the file was read.
    test::write_file(tmp / "agent.conf", "STATE_DIR=" + (tmp / "from-file") + "\n");
    std::filesystem::create_directory(tmp / "from-file");
    test::write_file(tmp / "from-file/device.json", R"({"device_id":"via-file","token":"t"})");
    auto r = run_agent({"status"}, {"RAVO_CONFIG=" + (tmp / "agent.conf")});
    // The 21 characters are 11 for the label, 8 for the id, the newline and the first letter of
    // the worker line.
    EXPECT_EQ(r.out.substr(0, 21), "device_id: via-file\nw");
}

TEST(CliTest, RunningAgentLogsStartAndEndsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        test::TempDir tmp;
        // Neither level exists yet, so the agent must create both.
        std::string state = tmp / "state/dir";
        test::Child agent({RAVO_AGENT_BIN, "anything-else"},
                          {"RAVO_STATE_DIR=" + state, "RAVO_WORKER_URL=http://127.0.0.1:9", "RAVO_DEV=true",
                           "RAVO_DOCKER_SOCK=" + (tmp / "no-docker.sock")});
        ASSERT_TRUE(agent.wait_for_output("\"msg\":\"ravo-agent starting\"", 10s)) << agent.out() << agent.err();
        // Without a daemon the probe warns once, before the start record.
        std::string out = agent.out();
        EXPECT_TRUE(out.starts_with("{\"time\":\""));
        EXPECT_NE(out.find(R"("level":"WARN","msg":"Docker Engine not reachable; will keep retrying","sock":")"),
                  std::string::npos)
            << out;
        size_t at = out.find("\"msg\":\"ravo-agent starting\"");
        // With no earlier newline rfind gives npos, and adding 1 wraps to 0, the start of the
        // output.
        size_t begin = out.rfind('\n', at) + 1;
        std::string line = out.substr(begin, out.find('\n', at) - begin);
        EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
        EXPECT_NE(line.find(R"("level":"INFO","msg":"ravo-agent starting","version":"2026.09.05-local",)"
                            R"("worker":"http://127.0.0.1:9","arch":")"),
                  std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(R"("dev":true})")) << line;
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u);

        test::expect_clean_exit_on(agent, sig);
    }
}

TEST(CliTest, ReconcileIntervalThatIsNotPositiveFallsBackToTheDefaultOnce) {
    for (const char* interval : {"0s", "-5m"}) {
        SCOPED_TRACE(interval);
        test::TempDir tmp;
        test::Child agent({RAVO_AGENT_BIN}, {"RAVO_STATE_DIR=" + (tmp / "state"), "RAVO_WORKER_URL=http://127.0.0.1:9",
                                             "RAVO_RECONCILE=" + std::string(interval),
                                             "RAVO_DOCKER_SOCK=" + (tmp / "no-docker.sock")});
        ASSERT_TRUE(agent.wait_for_output("\"msg\":\"ravo-agent starting\"", 10s)) << agent.out();
        ASSERT_TRUE(agent.wait_for_output("reconcile interval not positive", 5s)) << agent.out();
        const std::string out = agent.out();
        // Durations are logged in nanoseconds: -5m is -300 s, or -300000000000, and the default is
        // five minutes.
        const std::string want = std::string(R"("level":"WARN","msg":"reconcile interval not positive; using the default","interval":)") +
                                 (interval[0] == '0' ? "0" : "-300000000000") + R"(,"default":300000000000})";
        EXPECT_NE(out.find(want), std::string::npos) << out;
        // Leaves time for a repeated warning to show up.
        std::this_thread::sleep_for(300ms);
        // First and last match coincide only if there is a single one; the wait above already
        // ruled out none.
        EXPECT_EQ(agent.out().find("reconcile interval not positive"), agent.out().rfind("reconcile interval not positive"))
            << "logged once";
        test::expect_clean_exit_on(agent, SIGTERM);
    }
}

}  // namespace
}  // namespace ravo
