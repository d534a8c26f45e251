// `ravo-agent check` as a technician runs it: the real executable in a table of
// environments, its JSON answer parsed and its text scanned for planted secrets.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "agent/check.h"
#include "agent/status_file.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "identity/identity.h"
#include "support.h"
#include "test_paths.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

// Planted where the check could reach them; none may appear in its output.
constexpr std::string_view kDeviceToken = "devtoken-7f3a9c1e5b";
constexpr std::string_view kProxyPassword = "proxypass-4d8e2a6c";
constexpr std::string_view kConfSecret = "regsecret-9b1f7d3e";

// The test's own environment without proxy settings or agent settings of its caller.
std::vector<std::string> clean_environment() {
    std::vector<std::string> out;
    for (const auto& e : proc::environment()) {
        const std::string name = text::lower(e.substr(0, e.find('=')));
        if (name.ends_with("_proxy") || e.starts_with("RAVO_")) continue;
        out.push_back(e);
    }
    return out;
}

struct Env {
    test::TempDir dir;
    std::vector<std::string> vars;
    // The build whose default sockets a test may move (the shipped one's never move).
    std::string bin = RAVO_AGENT_BIN;
    std::optional<test::FakeWorker> worker;
    std::optional<test::Child> agent;

    Env() {
        test::trusted_ca();  // sets SSL_CERT_FILE, which the children inherit
        std::filesystem::create_directories(dir / "state");
        std::filesystem::create_directories(dir / "run");
        vars = {"RAVO_CONFIG=" + (dir / "agent.conf"),    "RAVO_STATE_DIR=" + (dir / "state"),
                "RAVO_STATUS_FILE=" + (dir / "run/status.json"), "RAVO_DOCKER_SOCK=" + (dir / "none.sock"),
                "RAVO_WORKER_URL=http://127.0.0.1:9",     "RAVO_CHECK_TIMEOUT=2s",
                "RAVO_PORTAL_URL=https://portal.example"};
    }
    void set(std::string kv) { vars.push_back(std::move(kv)); }
    // Nothing names a socket; the default Docker socket is dead and the tests' daemon
    // stands where Podman's root socket would be.
    void podman_only() {
        bin = RAVO_AGENT_EAGER_BIN;
        std::erase_if(vars, [](const std::string& v) { return v.starts_with("RAVO_DOCKER_SOCK="); });
        set("RAVO_TEST_DEFAULT_DOCKER_SOCK=" + (dir / "none.sock"));
        set("RAVO_TEST_DEFAULT_PODMAN_SOCK=" + test::env_or_empty("RAVO_TEST_DOCKER_SOCK"));
        std::erase_if(vars, [](const std::string& v) { return v.starts_with("RAVO_CHECK_TIMEOUT="); });
        set("RAVO_CHECK_TIMEOUT=20s");
    }
    void serve(test::FakeWorker::Options opt = {}) {
        worker.emplace(std::move(opt));
        set("RAVO_WORKER_URL=" + worker->url());
    }
    void enrolled() {
        ASSERT_TRUE(identity::save(dir / "state", {"dev-1", std::string(kDeviceToken), worker ? worker->url() : "http://127.0.0.1:9",
                                                   Time::now_utc()})
                        .has_value());
    }
    // Starts the real agent and waits until its status file holds `text`.
    void start_agent(std::string_view text) {
        agent.emplace(std::vector<std::string>{bin}, vars);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (test::read_file(dir / "run/status.json").find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << agent->out() << agent->err();
            std::this_thread::sleep_for(20ms);
        }
    }
};

proc::Outcome run_check(const Env& env, bool as_json) {
    proc::Command cmd;
    cmd.argv = {env.bin, "check"};
    if (as_json) cmd.argv.push_back("--json");
    cmd.env = clean_environment();
    cmd.env->insert(cmd.env->end(), env.vars.begin(), env.vars.end());
    cmd.capture = proc::Capture::Separate;
    // The half minute a run may take at the most: one that overruns is killed here and
    // has no exit status.
    auto [ctx, cancel] = with_timeout(Context::background(), 30s);
    auto out = proc::run(ctx, cmd);
    cancel();
    return out;
}

const agent::CheckLine* find(const agent::CheckReport& r, std::string_view name) {
    for (const auto& c : r.checks) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string all_detail(const agent::CheckLine& c) {
    std::string out;
    for (const auto& d : c.detail) out += d + "\n";
    return out;
}

void expect_no_secret(const std::string& out) {
    for (std::string_view secret : {kDeviceToken, kProxyPassword, kConfSecret}) {
        const std::string s(secret);
        // Whole, and either half: a text cut in two still gives it away.
        for (const std::string& piece : {s, s.substr(0, s.size() / 2), s.substr(s.size() / 2)}) {
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << " in\n" << out;
        }
    }
}

// The state directory's names and sizes: the check may change none of them.
std::string listing(const std::string& dir) {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        out += e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "") + "\n";
    }
    return out;
}

struct Want {
    const char* check;
    const char* level;   // "" for any (free space differs from machine to machine)
    const char* detail;  // a piece of its detail; "" for any
};

struct Row {
    const char* name;
    std::function<void(Env&)> setup;
    std::vector<Want> want;
    // Checks that must not appear: the steps after the one that failed.
    std::vector<const char*> absent;
    bool needs_daemon = false;
};

TEST(CheckTest, EnvironmentsAsATechnicianMeetsThem) {
    const Row rows[] = {
        {"no configuration",
         [](Env&) {},
         {{"configuration", "OK", "read: no file (built-in defaults)"},
          {"state directory", "", "writable"},
          {"identity", "WARN", "not enrolled"},
          {"worker connection", "FAIL", "refused"},
          {"agent", "FAIL", "no status file"},
          {"updates", "OK", "not configured"}},
         {"worker tls", "worker http"}},
        {"bad lines",
         [](Env& e) {
             test::write_file(e.dir / "agent.conf", "HEARTBEAT=45\nWORKERURL=x\nREGISTRY_PASSWORD " +
                                                        std::string(kConfSecret) + "\nDEV=yes\n");
         },
         {{"configuration", "WARN", "agent.conf:1: HEARTBEAT is not a duration"},
          {"configuration", "WARN", "agent.conf:2: unknown key WORKERURL"},
          {"configuration", "WARN", "agent.conf:3: no KEY=value"},
          {"configuration", "WARN", "agent.conf:4: DEV is not true or false"}},
         {}},
        {"unreachable docker socket",
         [](Env&) {},
         {{"docker", "FAIL", "none.sock"}},
         {}},
        {"test daemon",
         [](Env& e) {
             e.set("RAVO_DOCKER_SOCK=" + test::env_or_empty("RAVO_TEST_DOCKER_SOCK"));
             // The answers are the point here, not how soon they come: docker-compose's own
             // Python start alone can take seconds on a loaded machine.
             std::erase_if(e.vars, [](const std::string& v) { return v.starts_with("RAVO_CHECK_TIMEOUT="); });
             e.set("RAVO_CHECK_TIMEOUT=20s");
         },
         {{"docker", "OK", ", API "}, {"compose", "OK", ""}},
         {},
         true},
        {"nothing names a socket and only Podman's answers",
         [](Env& e) { e.podman_only(); },
         {{"docker", "OK", "found by itself: nothing answers on"}, {"compose", "OK", ""}},
         {},
         true},
        {"a named socket is used as given, answering or not",
         [](Env& e) {
             e.podman_only();
             e.set("RAVO_DOCKER_SOCK=" + (e.dir / "none.sock"));
         },
         {{"docker", "FAIL", "none.sock"}},
         {},
         true},
        {"worker that is down",
         [](Env& e) {
             e.serve();
             const std::string url = e.worker->url();
             e.worker.reset();  // its port now refuses
             e.set("RAVO_WORKER_URL=" + url);
         },
         {{"worker name", "OK", "127.0.0.1"}, {"worker connection", "FAIL", "refused"}},
         {"worker tls", "worker http"}},
        {"wrong certificate",
         [](Env& e) {
             auto kp = test::trusted_ca().issue("other", {{"other.example"}, {}, "other", false});
             e.serve({.cert_file = kp.cert_file, .key_file = kp.key_file});
         },
         {{"worker connection", "OK", "connected"}, {"worker tls", "FAIL", "certificate refused"}},
         {"worker http"}},
        {"expired certificate",
         [](Env& e) {
             auto kp = test::trusted_ca().issue("old", {{"localhost"}, {"127.0.0.1"}, "old", true});
             e.serve({.cert_file = kp.cert_file, .key_file = kp.key_file});
         },
         {{"worker tls", "FAIL", "expired"}},
         {"worker http"}},
        {"worker whose Date is an hour off",
         [](Env& e) {
             e.serve();
             e.worker->on_http([](const test::HttpRequest&) {
                 const std::time_t t = std::time(nullptr) + 3600;
                 char buf[64];
                 std::tm tm{};
                 ::gmtime_r(&t, &tm);
                 std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
                 return test::HttpReply{404, "", false, {{"Date", buf}}};
             });
         },
         {{"worker tls", "OK", "certificate verified"},
          {"worker http", "OK", "HTTP 404"},
          {"clock", "FAIL", "behind the worker's Date"}},
         {}},
        {"proxy that refuses",
         [](Env& e) {
             e.serve();
             // A port that was just free: nothing listens there.
             const std::string url = [] {
                 test::FakeWorker gone;
                 return std::to_string(gone.port());
             }();
             e.set("https_proxy=http://tech:" + std::string(kProxyPassword) + "@127.0.0.1:" + url);
         },
         {{"configuration", "OK", "proxy to the worker: http://127.0.0.1:"},
          {"worker name", "OK", "proxy 127.0.0.1"},
          {"worker connection", "FAIL", "127.0.0.1"}},
         {"worker tls"}},
        {"running agent enrolling",
         [](Env& e) {
             e.serve();
             e.worker->serve_pairing({});
             e.start_agent("pairing_code");
         },
         {{"identity", "WARN", "pairing code: AB12CD"},
          {"identity", "WARN", "portal: https://portal.example/devices/enroll?code=AB12CD"},
          {"agent", "OK", "session enrolling"}},
         {}},
        {"running agent connected",
         [](Env& e) {
             e.serve();
             e.enrolled();
             e.start_agent("\"session\":\"connected\"");
         },
         {{"identity", "OK", "enrolled: device_id dev-1"}, {"agent", "OK", "session connected"}},
         {}},
        {"running agent killed",
         [](Env& e) {
             e.serve();
             e.enrolled();
             e.start_agent("\"session\":\"connected\"");
             e.agent->signal(SIGKILL);
             EXPECT_NE(e.agent->wait(10s), -1);
         },
         {{"agent", "FAIL", "stale"}},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_daemon && test::env_or_empty("RAVO_TEST_DOCKER_SOCK").empty()) continue;
        Env env;
        row.setup(env);
        if (testing::Test::HasFatalFailure()) return;
        const std::string before = listing(env.dir / "state");
        auto out = run_check(env, true);
        ASSERT_TRUE(out.exit_code == 0 || out.exit_code == 1) << out.exit_code << out.err;
        expect_no_secret(out.out + out.err);
        auto report = json::from_json<agent::CheckReport>(out.out);
        ASSERT_TRUE(report.has_value()) << out.out << out.err;
        EXPECT_EQ(out.exit_code == 0, report->ok) << out.exit_code;
        for (const auto& w : row.want) {
            const agent::CheckLine* c = find(*report, w.check);
            ASSERT_NE(c, nullptr) << w.check << "\n" << out.out;
            if (*w.level != '\0') {
                EXPECT_EQ(c->level, w.level) << w.check << "\n" << all_detail(*c);
            }
            EXPECT_NE(all_detail(*c).find(w.detail), std::string::npos) << w.check << ": " << w.detail << "\n"
                                                                       << all_detail(*c);
            // Every WARN and FAIL says what to do.
            EXPECT_EQ(c->hint.empty(), c->level == "OK") << w.check;
        }
        for (const char* name : row.absent) EXPECT_EQ(find(*report, name), nullptr) << name;
        EXPECT_EQ(listing(env.dir / "state"), before);
        if (env.agent) {
            // The agent's own file holds neither the device token nor the poll token.
            const std::string status = test::read_file(env.dir / "run/status.json");
            expect_no_secret(status);
            EXPECT_EQ(status.find("poll-1"), std::string::npos);
            EXPECT_EQ(test::mode_of(env.dir / "run/status.json"), 0600u);
            env.agent->signal(SIGTERM);
            (void)env.agent->wait(10s);
        }
    }
}

TEST(CheckTest, TextShowsTheCodeAndQrOfAnEnrollingAgent) {
    Env env;
    env.serve();
    env.worker->serve_pairing({});
    env.start_agent("pairing_code");
    auto out = run_check(env, false);
    EXPECT_EQ(out.exit_code, 1) << out.err;  // no Docker here
    EXPECT_NE(out.out.find("WARN  identity: not enrolled\n      pairing code: AB12CD\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\xe2\x96\x88\xe2\x96\x88"), std::string::npos) << out.out;  // the QR code's blocks
    EXPECT_NE(out.out.find("FAIL  docker: "), std::string::npos);
    EXPECT_NE(out.out.find("      -> start Docker"), std::string::npos);
    EXPECT_NE(out.out.find(" checks: "), std::string::npos);
    env.agent->signal(SIGTERM);
    (void)env.agent->wait(10s);
    // The code is in the status file, the poll token that collects the device token is not.
    EXPECT_EQ(test::read_file(env.dir / "run/status.json").find("poll-1"), std::string::npos);
}

// The running agent, not only the check, takes Podman's socket when nothing names one and
// only Podman's answers, and says so once; a named socket it takes as given, in silence.
TEST(CheckTest, TheAgentSaysWhenItFoundPodmansSocket) {
    REQUIRE_DAEMON();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "found");
        Env env;
        env.podman_only();
        if (named) env.set("RAVO_DOCKER_SOCK=" + (env.dir / "none.sock"));
        env.serve();
        env.worker->serve_pairing({});
        env.start_agent("pairing_code");
        env.agent->signal(SIGTERM);
        (void)env.agent->wait(10s);
        const std::string out = env.agent->out();
        const std::string line = "\"msg\":\"using Podman's socket; the Docker socket does not answer\"";
        if (named) {
            EXPECT_EQ(out.find(line), std::string::npos) << out;
            EXPECT_NE(out.find("Docker Engine not reachable"), std::string::npos) << out;
        } else {
            const auto at = out.find(line);
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
            EXPECT_NE(out.find(test::env_or_empty("RAVO_TEST_DOCKER_SOCK"), at), std::string::npos) << out;
            EXPECT_EQ(out.find("Docker Engine not reachable"), std::string::npos) << out;
        }
    }
}

TEST(CheckTest, EveryNetworkCallHangingStillEndsTheRun) {
    Env env;
    env.serve();
    env.worker->fault(test::Step::accept, test::Action::stall);  // TCP connects, nothing answers
    env.set("RAVO_UPDATE_URL=" + env.worker->url() + "/manifest.json");
    // Each check alone could take 20 s, the TLS and manifest ones together 40 s: only the
    // run's own bound ends them in time.
    env.set("RAVO_CHECK_TIMEOUT=20s");
    env.set("RAVO_CHECK_TOTAL=2s");
    auto out = run_check(env, true);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    auto report = json::from_json<agent::CheckReport>(out.out);
    ASSERT_TRUE(report.has_value()) << out.out;
    // Where the run's bound cuts the worker's steps depends on how long the checks before
    // them took: the handshake or, on a loaded machine, the connection; nothing after it.
    const agent::CheckLine* cut = find(*report, "worker tls");
    if (!cut) cut = find(*report, "worker connection");
    ASSERT_NE(cut, nullptr) << out.out;
    EXPECT_EQ(cut->level, "FAIL");
    EXPECT_EQ(find(*report, "worker http"), nullptr) << out.out;
    const agent::CheckLine* upd = find(*report, "updates");
    ASSERT_NE(upd, nullptr);
    EXPECT_EQ(upd->level, "FAIL");
    EXPECT_NE(all_detail(*upd).find("manifest https://127.0.0.1:"), std::string::npos) << all_detail(*upd);
    // Every check is there, in order, even after the run's bound ended the network ones.
    EXPECT_EQ(report->checks.back().name, "updates");
}

TEST(StatusFileTest, RewrittenOnlyWhenItsContentChanges) {
    test::TempDir dir;
    const std::string path = dir / "run/status.json";
    agent::StatusFile f(path, log::discard());
    auto inode = [&] {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    f.change([](agent::RunState& s) { s.session = "connecting"; });
    const auto first = inode();
    EXPECT_EQ(test::mode_of(path), 0600u);
    // Each write is a new file renamed over the old one: the same inode means no write.
    f.change([](agent::RunState& s) { s.session = "connecting"; });
    EXPECT_EQ(inode(), first);
    f.change([](agent::RunState& s) { s.session = "connected"; });
    EXPECT_NE(inode(), first);
    auto back = agent::StatusFile::read(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->session, "connected");
    // Where heartbeat times may go: RAM only.
    if (std::filesystem::is_directory("/dev/shm")) {
        agent::StatusFile in_shm("/dev/shm/ravo-check-test-" + std::to_string(::getpid()) + "/status.json", log::discard());
        EXPECT_TRUE(in_shm.in_ram());
        std::filesystem::remove_all("/dev/shm/ravo-check-test-" + std::to_string(::getpid()));
    }
}

}  // namespace
}  // namespace ravo
