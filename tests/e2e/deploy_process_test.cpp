// The agent executable deploying on the real Docker daemon that the test script starts,
// driven by the fake worker: a desired state through to its reports and heartbeats,
// reports made offline, a kill at each point of a release or its rollback followed by a
// restart, a reboot that only a restart policy brings a release back from, and secrets
// that reach the container and nothing else.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "docker/engine.h"
#include "docker/reference.h"
#include "fakes/fake_worker.h"
#include "fakes/open_hold.h"
#include "fakes/pki.h"
#include "identity/identity.h"
#include "reconcile/content.h"
#include "records/records.h"
#include "support.h"
#include "test_paths.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

// Compose runs take about a second each here, and much longer in sanitizer builds.
constexpr std::chrono::milliseconds kLong = 60s;

using test::env_or_empty;


bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLong) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// A release of one busybox service, "web", on the host's network.
struct Release {
    std::string id;
    std::string slug;
    std::string extra;  // more keys of the service
    std::string command = R"(["sleep", "3600"])";
    std::string secrets = "null";
    std::string registries = "null";
    std::string image = "ravo-test/busybox:latest";  // as the compose file names it

    std::string content() const {
        const std::string compose =
            "version: \"2.4\"\nservices:\n  web:\n    image: " + image + "\n    network_mode: host\n"
            "    stop_signal: SIGKILL\n    command: " +
            command + "\n" + extra;
        std::string out = R"({"deployment_id":"dep-)" + id + R"(","release":{"id":")" + id + R"(","version":")" +
                          id + R"(.0","application":{"id":"app-1","name":"Test app","slug":")" + slug +
                          R"("},"compose":)";
        json::append_string(out, compose);
        out += R"(,"images":[{"service":"web","image":"ravo-test/busybox:latest","digest":""}]},"env":null,)"
               R"("secrets":)" +
               secrets + R"(,"registries":)" + registries +
               R"(,"health":{"probes":null,"min_healthy_s":0},"policy":{"pull":""}})";
        return out;
    }
    std::string desired_state(std::int64_t version) const {
        return R"({"type":"desired_state","state":{"version":)" + std::to_string(version) +
               R"(,"content":)" + content() + R"(,"settings":null,"updated_at":"2026-01-01T00:00:00Z"}})";
    }
    // "desired.json" as the agent keeps it for a release not yet applied.
    std::string state_file(std::int64_t version) const {
        return R"({"applied":"","content":)" + content() + R"(,"prev":null,"version":)" + std::to_string(version) +
               "}";
    }
    // "desired.json" as the agent leaves it once this release replaced another and passed
    // its gate: applied, and kept (release, variables, secrets) for a rollback.
    std::string applied_state_file(std::int64_t version) const {
        auto c = reconcile::decode_content(content());
        EXPECT_TRUE(c);
        reconcile::Content kept;
        kept.release = c->release;
        kept.env = c->env;
        kept.secrets = c->secrets;
        return reconcile::encode_state({id, *c, kept, version});
    }
};

const std::string kStartingHealthcheck = "    healthcheck: {test: [\"CMD\", \"true\"], interval: 1h}\n";

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(e.path() / "stat");
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            out.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return out;
}

// Kills `root` and everything it started, as a service manager does when the agent
// crashes: the Docker commands run in process groups of their own and would outlive it.
void kill_tree(pid_t root) {
    ::kill(root, SIGSTOP);
    std::set<pid_t> frozen;
    // Frozen one by one, walked again until no new process turns up.
    for (bool grew = true; grew;) {
        grew = false;
        std::vector<pid_t> todo{root};
        while (!todo.empty()) {
            pid_t p = todo.back();
            todo.pop_back();
            for (pid_t c : children_of(p)) {
                if (frozen.insert(c).second) {
                    ::kill(c, SIGSTOP);
                    grew = true;
                }
                todo.push_back(c);
            }
        }
    }
    ::kill(root, SIGKILL);
    for (pid_t p : frozen) ::kill(p, SIGKILL);
}

// The container's environment, as the daemon keeps it.
struct Env {
    std::vector<std::string> env;
    static constexpr auto json_fields() { return std::tuple{json::field("Env", &Env::env)}; }
};
struct Inspected {
    Env config;
    static constexpr auto json_fields() { return std::tuple{json::field("Config", &Inspected::config)}; }
};

// One device: a state directory holding an identity, an application root, the fake
// worker and the agent executable, whose `docker` and `docker-compose` note every command
// line they are run with. The project is brought down at the end.
class Device {
public:
    // On the shared test daemon unless `sock` names another.
    explicit Device(const std::string& name, std::string token = "token-1",
                    const std::string& sock = env_or_empty("RAVO_TEST_DOCKER_SOCK"))
        : eng(sock), slug(unique(name)), token_(std::move(token)) {
        test::trusted_ca();  // sets SSL_CERT_FILE, which the agent inherits
        EXPECT_TRUE(identity::save(state(), {"dev-1", token_, worker.url(), Time::now_utc()}).has_value());
        worker.accept_token(token_);
        std::filesystem::create_directories(dir / "bin");
        std::string real = env_or_empty("RAVO_TEST_DOCKER_BIN");
        if (real.empty()) real = "/usr/bin/docker";
        // A registry login waits for its end while the file hold-login exists.
        test::write_file(dir / "bin/docker", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + docker_log() +
                                                 "'\nif [ \"$1\" = login ] && [ -e '" + (dir / "hold-login") +
                                                 "' ]; then exec sleep 600; fi\nexec '" + real + "' \"$@\"\n");
        ::chmod((dir / "bin/docker").c_str(), 0755);
    }
    ~Device() {
        if (agent) kill();
        if (!down_at_end) return;
        (void)eng.compose(Context::background(), app_dir(), "ravo-" + slug, {},
                          {"down", "--remove-orphans", "--timeout", "0"});
    }

    std::string state() const { return dir / "state"; }
    std::string app_dir() const { return dir / ("apps/" + slug); }
    std::string docker_log() const { return dir / "docker.log"; }

    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env{"RAVO_WORKER_URL=" + worker.url(),
                                     "RAVO_STATE_DIR=" + state(),
                                     "RAVO_APP_ROOT=" + (dir / "apps"),
                                     "RAVO_DOCKER_SOCK=" + eng.sock(),
                                     "RAVO_HEARTBEAT=1s",
                                     "RAVO_HEALTH_TIMEOUT=60s",
                                     "RAVO_CONFIG=" + (dir / "absent.conf"),
                                     "PATH=" + (dir / "bin") + ":" + env_or_empty("PATH"),
                                     // Compose runs by the standalone program, where it stands in for
                                     // the missing plugin, go to the same log through the tests' wrapper.
                                     "RAVO_TEST_COMPOSE_LOG=" + docker_log()};
        env.insert(env.end(), extra.begin(), extra.end());
        agent = std::make_unique<test::Child>(std::vector<std::string>{RAVO_AGENT_BIN}, env);
    }
    // SIGKILL for the agent and the commands it runs; the worker sees the session end.
    void kill() {
        kill_tree(agent->pid());
        const int status = agent->wait(10s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        agent.reset();
    }
    std::string output() const { return agent ? agent->out() + agent->err() : ""; }

    std::vector<records::Outbound> messages(std::size_t from = 0) const {
        std::vector<records::Outbound> out;
        auto texts = worker.received();
        for (std::size_t i = from; i < texts.size(); ++i) {
            auto m = json::from_json<records::Outbound>(texts[i]);
            EXPECT_TRUE(m) << texts[i];
            if (m) out.push_back(std::move(*m));
        }
        return out;
    }
    std::vector<records::DeploymentReport> results(std::size_t from = 0) const {
        std::vector<records::DeploymentReport> out;
        for (auto& m : messages(from)) {
            if (m.deployment) out.push_back(std::move(*m.deployment));
        }
        return out;
    }
    // The `nth` heartbeat (from 1) among the messages from `from` on, once it came.
    std::optional<records::Outbound> heartbeat(std::size_t from, int nth) const {
        std::optional<records::Outbound> found;
        (void)eventually([&] {
            int seen = 0;
            for (auto& m : messages(from)) {
                if (m.type == "heartbeat" && ++seen == nth) {
                    found = std::move(m);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The index just past the deployment result that satisfies `pred`, once it came.
    std::optional<std::size_t> after_result(std::size_t from,
                                            const std::function<bool(const records::DeploymentReport&)>& pred) const {
        std::optional<std::size_t> at;
        (void)eventually([&] {
            auto list = messages(from);
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].deployment && pred(*list[i].deployment)) {
                    at = from + i + 1;
                    return true;
                }
            }
            return false;
        });
        return at;
    }
    // "service=state" of every container of the project, sorted.
    std::string running() const {
        auto list = eng.project(Context::background(), "ravo-" + slug);
        if (!list) return "error: " + list.error().message();
        std::multiset<std::string> parts;
        for (auto& c : *list) parts.insert(c.labels["com.docker.compose.service"] + "=" + c.state);
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
        return out;
    }
    // Every place where a secret could show: the agent's output (log and console lines),
    // the messages to the worker (reports with their error texts, command results), the
    // command lines of `docker` and `docker-compose`, and each file under the state
    // directory and the application root but those that only their owner may read or write.
    std::vector<std::pair<std::string, std::string>> traces() const {
        std::vector<std::pair<std::string, std::string>> places{{"agent output", output()},
                                                                {"command lines", test::read_file(docker_log())}};
        for (const auto& m : worker.received()) places.emplace_back("worker message", m);
        for (const auto& root : {state(), dir / "apps"}) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                if (!e.is_regular_file()) continue;
                struct stat st {};
                EXPECT_EQ(::stat(e.path().c_str(), &st), 0) << e.path();
                if ((st.st_mode & 0777) != 0600) places.emplace_back(e.path().string(), test::read_file(e.path()));
            }
        }
        return places;
    }
    // The `compose up` runs so far.
    std::size_t ups() const { return count(test::read_file(docker_log()), " up -d"); }

    test::TempDir dir;
    test::FakeWorker worker;
    docker::Engine eng;
    const std::string slug;
    std::unique_ptr<test::Child> agent;
    // Cleared when the daemon goes with everything it runs anyway.
    bool down_at_end = true;

private:
    static std::string unique(const std::string& name) {
        static std::atomic<int> n{0};
        return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    }
    std::string token_;
};

// A Docker daemon of one test's own, started as scripts/test-docker.sh starts the shared
// ones (own socket, data root and exec root; no iptables, no bridge), for a test that
// stops it as a reboot does while the shared ones keep serving the tests beside it. It
// needs root and dockerd; without them `unavailable` says why.
class PrivateDaemon {
public:
    PrivateDaemon() {
        if (::geteuid() != 0) {
            why_ = "a daemon of the test's own needs root";
            return;
        }
        auto bin = proc::look_path("dockerd", env_or_empty("PATH") + ":/usr/sbin:/sbin");
        if (!bin) {
            why_ = "no dockerd: " + bin.error().message();
            return;
        }
        bin_ = *bin;
        // Short: unix socket paths must stay under 108 bytes.
        char tmpl[] = "/tmp/ravo-dd.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            why_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
    }
    ~PrivateDaemon() {
        if (dir_.empty()) return;
        (void)stop();
        unmount_below(dir_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    const std::string& unavailable() const { return why_; }
    std::string sock() const { return dir_ + "/docker.sock"; }
    std::string log() const { return child_ ? child_->err() : log_; }

    // Starts it on the same roots as before; true once it answers.
    bool start() {
        child_ = std::make_unique<test::Child>(
            std::vector<std::string>{bin_, "--host", "unix://" + sock(), "--data-root", dir_ + "/data", "--exec-root",
                                     dir_ + "/exec", "--pidfile", dir_ + "/dockerd.pid", "--iptables=false",
                                     "--ip-masq=false", "--ip-forward=false", "--bridge=none", "--shutdown-timeout",
                                     "2"},
            std::vector<std::string>{});
        docker::Engine probe(sock());
        const auto end = std::chrono::steady_clock::now() + kLong;
        while (std::chrono::steady_clock::now() < end) {
            auto [ctx, cancel] = with_timeout(Context::background(), 2s);
            const bool up = probe.ping(ctx).has_value();
            cancel();
            if (up) return true;
            if (child_->wait(0ms) != -1) return false;  // it ended
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // SIGTERM, as a shutdown sends it: the daemon stops its containers and ends.
    bool stop() {
        if (!child_) return true;
        child_->signal(SIGTERM);
        bool ended = child_->wait(kLong) != -1;
        if (!ended) {
            child_->signal(SIGKILL);
            (void)child_->wait(10s);
        }
        log_ = child_->err();
        child_.reset();
        return ended;
    }
    // The shared daemons' test image: from the tarball the test script made, or saved
    // from the shared daemon.
    Status import_test_image() const {
        std::string docker = env_or_empty("RAVO_TEST_DOCKER_BIN");
        if (docker.empty()) docker = "/usr/bin/docker";
        std::string image = env_or_empty("RAVO_TEST_IMAGE");
        if (image.empty()) image = "ravo-test/busybox:latest";
        const std::string tarball = env_or_empty("RAVO_TEST_DOCKER_DIR") + "/image.tar";
        proc::Command cmd;
        cmd.capture = proc::Capture::Combined;
        if (!env_or_empty("RAVO_TEST_DOCKER_DIR").empty() && std::filesystem::exists(tarball)) {
            cmd.argv = {docker, "-H", "unix://" + sock(), "import", "--change", R"(CMD ["/bin/sh"])", tarball, image};
        } else {
            cmd.argv = {"/bin/sh", "-c", "\"$0\" -H \"unix://$1\" save \"$3\" | \"$0\" -H \"unix://$2\" load", docker,
                        env_or_empty("RAVO_TEST_DOCKER_SOCK"), sock(), image};
        }
        auto o = proc::run(Context::background(), cmd);
        if (!o.status) return fail(Error::wrap(o.out + ": ", o.status.error()));
        return {};
    }

private:
    // Whatever the daemon left mounted below its roots, deepest first.
    static void unmount_below(const std::string& dir) {
        std::vector<std::string> points;
        std::istringstream mounts(test::read_file("/proc/self/mounts"));
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string source, point;
            fields >> source >> point;
            if (point.starts_with(dir + "/")) points.push_back(point);
        }
        std::sort(points.rbegin(), points.rend());
        for (const auto& p : points) (void)::umount2(p.c_str(), MNT_DETACH);
    }

    std::string why_;
    std::string bin_;
    std::string dir_;
    std::unique_ptr<test::Child> child_;
    std::string log_;  // of the last daemon that ended
};

// A value no other text holds by chance.
std::string random_text(const char* prefix) {
    static std::random_device rd;
    std::string s = prefix;
    for (int i = 0; i < 4; ++i) s += std::to_string(rd());
    return s;
}

void expect_none_of(const std::vector<std::string>& hidden,
                    const std::vector<std::pair<std::string, std::string>>& places) {
    for (const auto& [where, text] : places) {
        for (const auto& h : hidden) EXPECT_EQ(text.find(h), std::string::npos) << where << " holds " << h;
    }
}

std::string brief(const records::DeploymentReport& r) { return r.status + "|" + r.message; }

std::vector<std::string> briefs(const std::vector<records::DeploymentReport>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(brief(r));
    return out;
}

void expect_app(const records::Outbound& hb, const std::string& actual, const std::string& state,
                const std::string& message, const std::string& desired = "r1", std::int64_t version = 1) {
    ASSERT_TRUE(hb.app);
    EXPECT_EQ(hb.app->desired_release, desired);
    EXPECT_EQ(hb.app->actual_release, actual);
    EXPECT_EQ(hb.app->state, state);
    EXPECT_EQ(hb.app->message, message);
    EXPECT_EQ(hb.app->state_version, version);
    ASSERT_EQ(hb.containers.size(), 1u);
    EXPECT_EQ(hb.containers[0].service, "web");
    EXPECT_EQ(hb.containers[0].state, "running");
}

TEST(DeployProcessTest, DesiredStateBringsTheReleaseUpWithReportsAndHeartbeats) {
    REQUIRE_DAEMON();
    Device d("e2e");
    d.start();
    ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << d.output();
    ASSERT_TRUE(d.worker.wait_received(1, kLong));
    auto hello = d.messages().front();
    EXPECT_EQ(hello.type, "hello");
    ASSERT_TRUE(hello.app);
    EXPECT_EQ(hello.app->state, "idle");
    EXPECT_EQ(hello.app->state_version, 0);

    const Release r1{"r1", d.slug};
    d.worker.send(r1.desired_state(1));
    ASSERT_TRUE(d.agent->wait_for_output(R"("msg":"desired state","version":1)", kLong)) << d.output();
    auto done = d.after_result(0, [](const auto& r) { return r.status != "applying"; });
    ASSERT_TRUE(done) << d.output();

    auto results = d.results();
    ASSERT_EQ(briefs(results), (std::vector<std::string>{"applying|", "healthy|all services healthy"})) << d.output();
    for (const auto& r : results) {
        EXPECT_EQ(r.deployment_id, "dep-r1");
        EXPECT_EQ(r.release_id, "r1");
        EXPECT_FALSE(r.at.is_zero());
    }
    EXPECT_TRUE(results[0].containers.empty());
    ASSERT_EQ(results[1].containers.size(), 1u);
    const auto& c = results[1].containers[0];
    EXPECT_EQ(c.service, "web");
    EXPECT_EQ(c.state, "running");
    // As written on Docker, in its normal form on Podman.
    EXPECT_EQ(docker::parse_reference(c.image).value_or(docker::Reference{}).full(), "docker.io/ravo-test/busybox:latest")
        << c.image;
    EXPECT_EQ(c.health, "none");
    EXPECT_EQ(c.name, "ravo-" + d.slug + "_web_1");
    EXPECT_EQ(d.running(), "web=running");

    // The second heartbeat after the result was gathered after it was sent.
    auto hb = d.heartbeat(*done, 2);
    ASSERT_TRUE(hb);
    expect_app(*hb, "r1", "healthy", "");
    auto applied_at = parse_rfc3339(hb->app->last_applied_at);
    ASSERT_TRUE(applied_at) << hb->app->last_applied_at;
    EXPECT_LE(applied_at->sys(), results[1].at.sys() + 1s);

    // The same version again, even with other content, is not taken.
    const std::size_t before = d.worker.received().size();
    d.worker.send(Release{"r2", d.slug}.desired_state(1));
    hb = d.heartbeat(before, 3);
    ASSERT_TRUE(hb);
    expect_app(*hb, "r1", "healthy", "");
    EXPECT_EQ(d.results().size(), 2u);
    EXPECT_EQ(count(d.agent->out(), R"("msg":"desired state")"), 1u);
    EXPECT_EQ(d.ups(), 1u);
    EXPECT_EQ(d.running(), "web=running");
}

TEST(DeployProcessTest, ReportsMadeOfflineFollowTheNextHelloInOrder) {
    REQUIRE_DAEMON();
    struct Case {
        const char* name;
        std::string extra;  // keys of the service
        std::vector<std::string> env;
        const char* pass_done;  // the log line that ends a pass
        std::size_t passes;     // offline passes before the worker accepts
        std::string want;       // each kept report
    } cases[] = {
        {"a release that comes up healthy", "", {}, "release healthy", 1, "healthy|all services healthy"},
        {"a release that fails pass after pass", kStartingHealthcheck, {"RAVO_RECONCILE=1s", "RAVO_HEALTH_TIMEOUT=2s"},
         "release failed", 2, "failed|health gate timed out: web healthcheck starting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d("offline");
        const Release r1{"r1", d.slug, c.extra};
        std::filesystem::create_directories(d.state());
        test::write_file(d.state() + "/desired.json", r1.state_file(1));
        d.worker.answer_upgrade(503);
        d.start(c.env);
        ASSERT_TRUE(eventually([&] { return count(d.agent->out(), c.pass_done) >= c.passes; }, kLong * c.passes))
            << d.output();
        EXPECT_FALSE(d.worker.upgrades().empty());
        EXPECT_EQ(d.worker.sessions(), 0);

        d.worker.answer_upgrade(0);
        ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << d.output();
        ASSERT_TRUE(d.heartbeat(0, 2));
        auto msgs = d.messages();
        ASSERT_EQ(msgs.front().type, "hello");
        // The kept reports go out before the heartbeats start.
        std::vector<records::DeploymentReport> kept;
        for (std::size_t i = 1; i < msgs.size() && msgs[i].type != "heartbeat"; ++i) {
            ASSERT_TRUE(msgs[i].deployment) << msgs[i].type;
            kept.push_back(*msgs[i].deployment);
        }
        ASSERT_GE(kept.size(), c.passes) << ::testing::PrintToString(briefs(kept));
        for (std::size_t i = 0; i < c.passes; ++i) {
            EXPECT_EQ(brief(kept[i]), c.want);
            EXPECT_EQ(kept[i].release_id, "r1");
            if (i > 0) {
                EXPECT_LT(kept[i - 1].at.sys(), kept[i].at.sys())
                    << format_rfc3339_nano(kept[i - 1].at) << " then " << format_rfc3339_nano(kept[i].at);
            }
        }
        if (c.passes == 1) {
            // No further pass: the one offline report is all there is.
            EXPECT_EQ(briefs(d.results()), std::vector<std::string>{c.want});
            ASSERT_TRUE(msgs.front().app);
            EXPECT_EQ(msgs.front().app->state, "healthy");
            EXPECT_EQ(msgs.front().app->actual_release, "r1");
        }
    }
}

// A kill at each point of a pass, of the agent and the commands it runs: before `compose
// up` (while the Compose file is written, during a registry login), while it runs, during
// the gate, after the release became healthy, and during a rollback (while its `compose
// up` runs, after it). The state files are whole after it, and the restarted agent takes
// the pass up as a start does: a release it had not finished with is brought up again and
// reported, one it had is checked and reported once.
TEST(DeployProcessTest, KilledDuringAReleaseThenRestarted) {
    REQUIRE_DAEMON();
    using Moment = std::function<bool(const Device&)>;
    auto stored = [](const Device& d) { return reconcile::decode_state(test::read_file(d.state() + "/desired.json")); };
    // The release that "applied.json" holds, "" without the file.
    auto last_up = [](const Device& d) -> std::string {
        const std::string path = d.state() + "/applied.json";
        if (!std::filesystem::exists(path)) return "";
        auto c = reconcile::decode_content(test::read_file(path));
        return c && c->release ? c->release->id : "unreadable";
    };
    auto names_in = [](const std::string& dir) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    };
    enum class Hold { none, compose_file, login };
    const std::string registry = R"([{"server":"127.0.0.1:1","username":"u","password":"pw"}])";
    const std::string gate_failed = "health gate timed out: web healthcheck starting";
    const std::string rolled_back = gate_failed + "; rolled back to r2.0";
    struct Case {
        const char* when;
        bool replaces;                // r3 replaces r2, which is applied and kept for a rollback;
                                      // otherwise r1 comes to a fresh device
        std::string extra;            // keys of the service
        std::string registries;
        Hold hold;                    // what holds the agent before `compose up`
        Moment moment;                // without a hold, the kill lands once this holds
        const char* timeout;          // the killed agent's health gate
        std::string applied;          // "applied" in desired.json after the kill
        std::string last_up;          // the release applied.json holds after the kill
        const char* restart_timeout;  // the restarted agent's health gate
        std::string outcome;          // the restarted agent's one report beside "applying"
        std::size_t ups;              // its `compose up` runs; with any, "applying" is reported when online
        std::string actual, state, message;  // its heartbeat
    } cases[] = {
        {"while the Compose file is written", false, "", "null", Hold::compose_file, nullptr, "10m", "", "", "60s",
         "healthy|all services healthy", 1, "r1", "healthy", ""},
        {"during a registry login", false, "", registry, Hold::login,
         [](const Device& d) { return test::read_file(d.docker_log()).find("login 127.0.0.1:1") != std::string::npos; },
         "10m", "", "", "60s", "healthy|all services healthy", 1, "r1", "healthy", ""},
        {"while compose up runs", false, "", "null", Hold::none, [](const Device& d) { return d.ups() >= 1; }, "10m",
         "", "", "60s", "healthy|all services healthy", 1, "r1", "healthy", ""},
        // applied.json is written once `compose up` succeeded, before the gate.
        {"while the health gate waits", false, kStartingHealthcheck, "null", Hold::none,
         [&](const Device& d) { return last_up(d) == "r1"; }, "10m", "", "r1", "3s", "failed|" + gate_failed, 1, "",
         "failed", gate_failed},
        {"after the release became healthy", false, "", "null", Hold::none,
         [&](const Device& d) {
             auto s = stored(d);
             return s && s->applied == "r1";
         },
         "10m", "r1", "r1", "60s", "healthy|already running this release", 0, "r1", "healthy", ""},
        // r3's own `compose up`, then its gate (which a zero limit fails at once), then the
        // rollback's.
        {"while the rollback's compose up runs", true, kStartingHealthcheck, "null", Hold::none,
         [](const Device& d) { return d.ups() >= 2; }, "0s", "r2", "r3", "3s", "failed|" + rolled_back, 2, "r2",
         "failed", rolled_back},
        {"after the rollback's compose up", true, kStartingHealthcheck, "null", Hold::none,
         [&](const Device& d) { return d.ups() >= 2 && last_up(d) == "r2"; }, "0s", "r2", "r2", "3s",
         "failed|" + rolled_back, 2, "r2", "failed", rolled_back},
    };
    auto run = [&](const Case& c) {
        SCOPED_TRACE(c.when);
        Device d("kill");
        Release r{c.replaces ? "r3" : "r1", d.slug, c.extra};
        r.registries = c.registries;
        const Release r2{"r2", d.slug};
        const std::int64_t version = c.replaces ? 3 : 1;
        if (c.replaces) {
            // As the agent leaves them once r2 replaced an earlier release; r2 no longer runs.
            test::write_file(d.state() + "/desired.json", r2.applied_state_file(2));
            test::write_file(d.state() + "/applied.json", r2.content());
        }
        std::unique_ptr<test::OpenHold> hold;
        if (c.hold == Hold::compose_file) {
            std::filesystem::create_directories(d.app_dir());
            hold = std::make_unique<test::OpenHold>(d.app_dir(), "docker-compose.yml.tmp");
            if (!hold->unavailable().empty()) {
                std::cout << "row left out (" << c.when << "): " << hold->unavailable() << "\n";
                return;
            }
        }
        if (c.hold == Hold::login) test::write_file(d.dir / "hold-login", "");
        d.start({std::string("RAVO_HEALTH_TIMEOUT=") + c.timeout});
        ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << d.output();
        if (c.replaces) {
            // The start-up pass checks r2 and reports it; it is over before r3 comes.
            auto checked = d.after_result(0, [](const auto& x) { return x.release_id == "r2"; });
            ASSERT_TRUE(checked && d.heartbeat(*checked, 1)) << d.output();
        }
        d.worker.send(r.desired_state(version));
        if (hold) {
            ASSERT_TRUE(hold->wait_held(kLong)) << d.output();
        } else {
            ASSERT_TRUE(eventually([&] { return c.moment(d); })) << d.output();
        }
        const std::string first_run = d.output();
        d.kill();
        ASSERT_TRUE(d.worker.wait_ended(kLong));
        hold.reset();
        std::filesystem::remove(d.dir / "hold-login");

        // The state files are whole, with nothing half-written beside them.
        auto s = stored(d);
        ASSERT_TRUE(s) << test::read_file(d.state() + "/desired.json");
        EXPECT_EQ(s->version, version);
        ASSERT_TRUE(s->content.release);
        EXPECT_EQ(s->content.release->id, r.id);
        EXPECT_EQ(s->applied, c.applied);
        EXPECT_EQ(s->prev.release ? s->prev.release->id : "", c.replaces ? "r2" : "");
        EXPECT_EQ(last_up(d), c.last_up);
        std::set<std::string> want_files{"device.json", "desired.json"};
        if (!c.last_up.empty()) want_files.insert("applied.json");
        // r3 came up and failed its gate before the rollback: what it ran is noted, to go later.
        if (c.replaces) want_files.insert("images.json");
        auto files = names_in(d.state());
        // A healthy release's images are recorded after its report, which the kill may precede.
        if (c.applied == "r1") files.erase("images.json");
        EXPECT_EQ(files, want_files);
        // The Compose file is written whole, and only then anything else; the kill in its
        // write leaves the temporary file alone.
        const std::set<std::string> written = c.hold == Hold::compose_file
                                                  ? std::set<std::string>{"docker-compose.yml.tmp"}
                                                  : std::set<std::string>{".env", "docker-compose.yml"};
        EXPECT_EQ(names_in(d.app_dir()), written);

        const std::size_t base = d.worker.received().size();
        const std::size_t ups_before = d.ups();
        d.start({std::string("RAVO_HEALTH_TIMEOUT=") + c.restart_timeout});
        auto done = d.after_result(base, [](const auto& x) { return x.status != "applying"; });
        ASSERT_TRUE(done) << first_run << "\n--- restarted:\n" << d.output();
        EXPECT_EQ(d.messages(base).front().type, "hello");
        // The start-up pass usually reports "applying" before the session is up; such a
        // report is not kept.
        const auto results = d.results(base);
        const auto got = briefs(results);
        std::set<std::vector<std::string>> allowed{{c.outcome}};
        if (c.ups > 0) allowed.insert({"applying|", c.outcome});
        EXPECT_TRUE(allowed.contains(got)) << ::testing::PrintToString(got) << "\n" << d.output();
        for (const auto& x : results) {
            EXPECT_EQ(x.release_id, r.id);
            EXPECT_EQ(x.deployment_id, "dep-" + r.id);
        }
        EXPECT_EQ(d.ups() - ups_before, c.ups);

        auto hb = d.heartbeat(*done, 2);
        ASSERT_TRUE(hb);
        expect_app(*hb, c.actual, c.state, c.message, r.id, version);
        EXPECT_EQ(d.results(base).size(), got.size()) << "no further report";
        EXPECT_EQ(d.running(), "web=running");
        // What runs is the release the heartbeat names: after a rollback r2's container,
        // without the health check that keeps r3's starting.
        const Release& runs = c.replaces ? r2 : r;
        auto want = reconcile::decode_content(runs.content());
        ASSERT_TRUE(want && want->release);
        EXPECT_EQ(test::read_file(d.app_dir() + "/docker-compose.yml"), want->release->compose);
        EXPECT_EQ(names_in(d.app_dir()), (std::set<std::string>{".env", "docker-compose.yml"}));
        if (c.replaces && hb->containers.size() == 1) {
            EXPECT_EQ(hb->containers[0].health, "none");
        }
    };
    // Each row is a device of its own (directories, worker, project), so a few run at once.
    test::trusted_ca();
    test::run_in_lanes(std::size(cases), 3, [&](std::size_t i) { run(cases[i]); });
}

// After a reboot (the daemon stopped and started again, then the agent) only the Compose
// file's restart policy brings a release back: the agent brings nothing up again and
// reports what it finds, a release that came back as healthy and one that did not with
// the reason of its check. On a daemon of the test's own, since a reboot stops every
// container it runs.
TEST(DeployProcessTest, AfterARebootOnlyTheRestartPolicyBringsAReleaseBack) {
    REQUIRE_DAEMON();
    PrivateDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto imported = daemon.import_test_image();
    ASSERT_TRUE(imported.has_value()) << imported.error().message();

    struct Case {
        const char* name;
        std::string extra;         // keys of the service
        std::string after_reboot;  // its containers once the daemon is back
        std::string report;        // the restarted agent's one report
        std::string state, message;
    };
    const Case cases[] = {
        {"restart: unless-stopped", "    restart: unless-stopped\n", "web=running",
         "healthy|already running this release", "healthy", ""},
        {"no restart policy", "", "web=exited", "failed|web is exited", "degraded", "web is exited"},
    };
    std::vector<std::unique_ptr<Device>> devices;
    for (const auto& c : cases) {
        devices.push_back(std::make_unique<Device>("reboot", "token-1", daemon.sock()));
        Device& d = *devices.back();
        d.down_at_end = false;
        d.start();
        ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << c.name << "\n" << d.output();
        d.worker.send(Release{"r1", d.slug, c.extra}.desired_state(1));
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Device& d = *devices[i];
        ASSERT_TRUE(d.after_result(0, [](const auto& r) { return r.status != "applying"; })) << d.output();
        ASSERT_EQ(brief(d.results().back()), "healthy|all services healthy") << d.output();
        EXPECT_EQ(d.running(), "web=running");
        test::expect_clean_exit_on(*d.agent, SIGTERM);
        d.agent.reset();
    }

    ASSERT_TRUE(daemon.stop()) << daemon.log();
    ASSERT_TRUE(daemon.start()) << daemon.log();
    std::vector<std::size_t> base;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Device& d = *devices[i];
        // The service manager starts the agent once the daemon has come up.
        EXPECT_TRUE(eventually([&] { return d.running() == cases[i].after_reboot; })) << d.running();
        base.push_back(d.worker.received().size());
        d.start();
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Device& d = *devices[i];
        auto done = d.after_result(base[i], [](const auto&) { return true; });
        ASSERT_TRUE(done) << d.output();
        EXPECT_EQ(briefs(d.results(base[i])), std::vector<std::string>{c.report}) << d.output();
        auto hb = d.heartbeat(*done, 1);
        ASSERT_TRUE(hb && hb->app);
        EXPECT_EQ(hb->app->actual_release, "r1");
        EXPECT_EQ(hb->app->state, c.state);
        EXPECT_EQ(hb->app->message, c.message);
        EXPECT_EQ(d.running(), c.after_reboot);
        EXPECT_EQ(d.ups(), 1u) << "the agent brought the release up again";
    }
}

// The example a newcomer copies from the README is content the agent takes, with an
// application name for its log lines and the restart policy the test above shows a
// release needs to come back after a reboot.
TEST(DeployProcessTest, TheReadmeExampleHasANameAndARestartPolicy) {
    const std::string readme = test::read_file(std::string(RAVO_TEST_SOURCE_DIR) + "/../README.md");
    const auto from = readme.find("`{\"deployment_id\"");
    ASSERT_NE(from, std::string::npos);
    const auto to = readme.find('`', from + 1);
    ASSERT_NE(to, std::string::npos);
    auto c = reconcile::decode_content(std::string_view(readme).substr(from + 1, to - from - 1));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(c->release);
    EXPECT_FALSE(c->release->application.name.empty());
    EXPECT_NE(c->release->compose.find("\n    restart: unless-stopped\n"), std::string::npos) << c->release->compose;
}

TEST(DeployProcessTest, SecretsReachTheContainerAndNothingElse) {
    REQUIRE_DAEMON();
    const std::string secret = random_text("db-");
    const std::string password = random_text("reg-");
    const std::string token = random_text("tok-");

    Device d("secrets", token);
    Release r1{"r1", d.slug, "    environment: [DB_PASSWORD]\n"};
    r1.command = R"(["sh", "-c", "[ -n \"$$DB_PASSWORD\" ] && exec sleep 3600"])";
    r1.secrets = R"({"DB_PASSWORD":")" + secret + R"("})";
    r1.registries = R"([{"server":"127.0.0.1:1","username":"u","password":")" + password + R"("}])";
    d.start();
    ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << d.output();
    d.worker.send(r1.desired_state(1));
    auto done = d.after_result(0, [](const auto& r) { return r.status != "applying"; });
    ASSERT_TRUE(done) << d.output();
    ASSERT_EQ(briefs(d.results()).back(), "healthy|all services healthy") << d.output();
    ASSERT_TRUE(d.heartbeat(*done, 2));

    // The container got the secret.
    auto list = d.eng.project(Context::background(), "ravo-" + d.slug);
    ASSERT_TRUE(list && list->size() == 1u);
    auto ins = d.eng.get<Inspected>(Context::background(), "/containers/" + list->front().id + "/json");
    ASSERT_TRUE(ins);
    EXPECT_NE(std::find(ins->config.env.begin(), ins->config.env.end(), "DB_PASSWORD=" + secret),
              ins->config.env.end());

    // The login ran and failed; every command line the agent ran is in the log.
    const std::string out = d.output();
    EXPECT_NE(out.find(R"("level":"WARN","msg":"registry login","err":"docker login 127.0.0.1:1)"), std::string::npos)
        << out;
    const std::string commands = test::read_file(d.docker_log());
    EXPECT_NE(commands.find("login 127.0.0.1:1 -u u --password-stdin"), std::string::npos) << commands;
    EXPECT_NE(commands.find(" up -d"), std::string::npos) << commands;

    auto places = d.traces();
    ASSERT_GE(places.size(), 6u);
    expect_none_of({secret, password, token}, places);
    for (const auto& f : {d.app_dir() + "/.env", d.state() + "/desired.json", d.state() + "/applied.json",
                          d.state() + "/device.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " has mode " << std::oct << (st.st_mode & 0777);
    }
    EXPECT_NE(test::read_file(d.app_dir() + "/.env").find("DB_PASSWORD=" + secret), std::string::npos);
}

// Every secret a device holds, each with a value of its own: the device token from its
// enrollment, two registry passwords, two application secrets. Through the enrollment, a
// release, a release whose compose output echoes a secret, and the commands that show
// and handle the application, none reaches a log or console line, an error text,
// a message to the worker, a command line of Docker's programs or a file others may read.
TEST(DeployProcessTest, NoSecretLeavesThroughEnrollmentReleasesFailuresAndCommands) {
    REQUIRE_DAEMON();
    const std::string token = random_text("tok-");
    const std::vector<std::string> passwords{random_text("pw-a-"), random_text("pw-b-")};
    const std::string db = random_text("db-"), tag = random_text("tag-");
    std::vector<std::string> hidden{token, db, tag};
    hidden.insert(hidden.end(), passwords.begin(), passwords.end());

    Device d("leaks", token);
    std::filesystem::remove(d.state() + "/device.json");
    test::Pairing pairing;
    pairing.device_token = token;
    d.worker.serve_pairing(pairing);

    Release r1{"r1", d.slug, "    environment: [DB_PASSWORD, IMAGE_TAG]\n"};
    r1.command = R"(["sh", "-c", "[ -n \"$$DB_PASSWORD\" ] && [ -n \"$$IMAGE_TAG\" ] && exec sleep 3600"])";
    r1.secrets = R"({"DB_PASSWORD":")" + db + R"(","IMAGE_TAG":")" + tag + R"("})";
    r1.registries = R"([{"server":"127.0.0.1:1","username":"u","password":")" + passwords[0] +
                    R"("},{"server":"localhost:2","username":"v","password":")" + passwords[1] + R"("}])";
    // The same with an image whose tag is a secret: nothing can be pulled here, and
    // compose says which image it tried.
    Release r2 = r1;
    r2.id = "r2";
    r2.image = "ravo-test/busybox:${IMAGE_TAG}";

    d.start({"RAVO_PORTAL_URL=https://portal.example/"});
    ASSERT_TRUE(d.agent->wait_for_output("\"msg\":\"enrollment code issued\"", kLong)) << d.output();
    d.worker.claim();
    ASSERT_TRUE(d.worker.wait_sessions(1, kLong)) << d.output();
    EXPECT_NE(d.agent->err().find("Enrolled as dev-1."), std::string::npos) << d.output();
    ASSERT_FALSE(d.worker.upgrades().empty());
    EXPECT_EQ(d.worker.upgrades().back().header("Authorization"), "Bearer " + token);

    d.worker.send(r1.desired_state(1));
    auto done = d.after_result(0, [](const auto& r) { return r.release_id == "r1" && r.status != "applying"; });
    ASSERT_TRUE(done) << d.output();
    ASSERT_EQ(briefs(d.results()).back(), "healthy|all services healthy") << d.output();

    d.worker.send(r2.desired_state(2));
    done = d.after_result(*done, [](const auto& r) { return r.release_id == "r2" && r.status != "applying"; });
    ASSERT_TRUE(done) << d.output();
    const auto failed = d.results().back();
    EXPECT_EQ(failed.status, "failed");
    // The echo was there, and was hidden. The pull failed before anything was replaced.
    EXPECT_TRUE(failed.message.starts_with("compose up: ")) << failed.message;
    EXPECT_NE(failed.message.find("ravo-test/busybox:***"), std::string::npos) << failed.message;
    EXPECT_EQ(d.running(), "web=running");

    const std::size_t before = d.worker.received().size();
    for (const char* type : {"restart_app", "diagnostics", "logs", "stop_app"}) {
        d.worker.send(R"({"type":"command","command":{"id":")" + std::string(type) + R"(","type":")" + type +
                      R"(","args":null,"at":"2026-01-02T03:04:05Z"}})");
        ASSERT_TRUE(eventually([&] {
            auto msgs = d.messages(before);
            return std::any_of(msgs.begin(), msgs.end(), [&](const auto& m) {
                return (m.type == "command_result" || m.type == "logs") && m.command_id == type;
            });
        })) << type << "\n" << d.output();
    }
    // Stopping the application takes the secrets out of no file: the scan covers them all.
    test::expect_clean_exit_on(*d.agent, SIGTERM);
    const std::string agent_output = d.agent->out() + d.agent->err();
    d.agent.reset();

    const std::string commands = test::read_file(d.docker_log());
    for (const char* login : {"login 127.0.0.1:1 -u u --password-stdin", "login localhost:2 -u v --password-stdin"}) {
        EXPECT_NE(commands.find(login), std::string::npos) << commands;
    }
    auto places = d.traces();
    places.emplace_back("agent output at its end", agent_output);
    expect_none_of(hidden, places);
    // What holds them is for its owner only.
    for (const auto& f : {d.app_dir() + "/.env", d.state() + "/desired.json", d.state() + "/applied.json",
                          d.state() + "/device.json"}) {
        EXPECT_EQ(test::mode_of(f), 0600u) << f;
    }
    EXPECT_NE(test::read_file(d.state() + "/device.json").find(token), std::string::npos);
}

}  // namespace
}  // namespace ravo
