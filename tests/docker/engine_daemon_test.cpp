// The Engine against the real Docker daemon that scripts/test-docker.sh starts, on
// containers that a real compose run made.
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "docker/engine.h"
#include "docker/reference.h"
#include "support.h"

namespace ravo::docker {
namespace {

using namespace std::chrono_literals;

using ravo::test::env_or_empty;


const char kCompose[] = R"(version: "2.4"
services:
  web:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
    healthcheck: {test: ["CMD", "true"], interval: 1s, timeout: 30s, retries: 3}
  sick:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
    healthcheck: {test: ["CMD", "false"], interval: 1s, timeout: 2s, retries: 1}
  plain:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
  job:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sh", "-c", "echo job says $$MARK; exit 3"]
    environment:
      MARK: "${HOME}"
)";

// One compose project for the whole suite, brought up once by a real compose run. web's
// `true` can fail only by outlasting its timeout, as an exec on a loaded machine may.
class EngineDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (env_or_empty("RAVO_TEST_DOCKER_SOCK").empty()) return;
        engine_ = new Engine(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
        dir_ = new ravo::test::TempDir();
        name_ = "ravo-it" + std::to_string(::getpid());
        ravo::test::write_file(*dir_ / "docker-compose.yml", kCompose);
        // HOME is in every environment here: the map's value must win over it.
        up_ = new Output(engine_->compose(Context::background(), dir_->path(), name_, {{"HOME", "/ravo/marker"}},
                                          {"up", "-d", "--remove-orphans"}));
    }
    static void TearDownTestSuite() {
        if (engine_ == nullptr) return;
        (void)engine_->compose(Context::background(), dir_->path(), name_, {}, {"down", "--remove-orphans"});
        delete up_;
        delete dir_;
        delete engine_;
        up_ = nullptr;
        dir_ = nullptr;
        engine_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_DAEMON();
        ASSERT_TRUE(up_->status) << up_->text;
    }

    // Service name → container, from the project's list.
    static std::map<std::string, Container> by_service() {
        std::map<std::string, Container> out;
        auto list = engine_->project(Context::background(), name_);
        if (list) {
            for (auto& c : *list) out[c.labels["com.docker.compose.service"]] = c;
        }
        return out;
    }

    static Inspect inspect(const std::string& id) {
        auto r = engine_->inspect_container(Context::background(), id);
        return r ? *r : Inspect{};
    }

    static inline Engine* engine_ = nullptr;
    static inline ravo::test::TempDir* dir_ = nullptr;
    static inline Output* up_ = nullptr;
    static inline std::string name_;
};

TEST_F(EngineDaemonTest, PingAndInfo) {
    ASSERT_TRUE(engine_->ping(Context::background()));
    // The rig that started the daemon says which one it is.
    const std::string podman_sock = env_or_empty("RAVO_TEST_PODMAN_SOCK");
    EXPECT_EQ(engine_->kind(Context::background()),
              podman_sock == env_or_empty("RAVO_TEST_DOCKER_SOCK") ? Kind::podman : Kind::docker);
    auto info = engine_->info(Context::background());
    ASSERT_TRUE(info) << info.error().message();
    utsname u{};
    ::uname(&u);
    EXPECT_FALSE(info->server_version.empty());
    EXPECT_FALSE(info->operating_system.empty());
    // Docker gives the kernel's machine name, Podman Go's name for it (the inventory
    // writes both as Go's).
    const std::map<std::string, std::string> go_arch{{"x86_64", "amd64"}, {"aarch64", "arm64"}, {"armv7l", "arm"}};
    const std::string machine = u.machine;
    EXPECT_EQ(info->architecture, ravo::test::test_engine_is_podman() && go_arch.contains(machine) ? go_arch.at(machine) : machine);
    EXPECT_EQ(info->kernel_version, u.release);
    EXPECT_GT(info->mem_total, 0);
    EXPECT_GE(info->ncpu, 1);
    EXPECT_FALSE(info->name.empty());
}

TEST_F(EngineDaemonTest, ProjectListsRunningAndExitedContainers) {
    auto list = engine_->project(Context::background(), name_);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 4u);
    auto services = by_service();
    for (const char* s : {"web", "sick", "plain"}) EXPECT_EQ(services[s].state, "running") << s;
    // The job may still be on its way out.
    for (int i = 0; i < 100 && by_service()["job"].state != "exited"; ++i) std::this_thread::sleep_for(100ms);
    services = by_service();
    EXPECT_EQ(services["job"].state, "exited");
    EXPECT_TRUE(services["job"].status.starts_with("Exited (3)")) << services["job"].status;
    for (const auto& [service, c] : services) {
        // As written on Docker, in its normal form on Podman: the same reference.
        auto image = parse_reference(c.image);
        ASSERT_TRUE(image) << c.image;
        EXPECT_EQ(image->full(), "docker.io/ravo-test/busybox:latest");
        EXPECT_EQ(c.id.size(), 64u);
        ASSERT_EQ(c.names.size(), 1u);
        EXPECT_TRUE(c.names[0].starts_with("/" + name_)) << c.names[0];
        EXPECT_EQ(c.labels.at("com.docker.compose.project"), name_);
    }

    for (std::string other : {name_ + "x", name_.substr(0, name_.size() - 1), std::string("ravo-\"],\"x")}) {
        auto none = engine_->project(Context::background(), other);
        ASSERT_TRUE(none) << other << ": " << none.error().message();
        EXPECT_TRUE(none->empty()) << other;
    }
}

TEST_F(EngineDaemonTest, InspectGivesStateAndHealth) {
    auto services = by_service();
    // Podman runs checks from systemd timers, none of which run here: asked, it runs them now.
    const bool podman = engine_->kind(Context::background()) == Kind::podman;
    auto verdict = [&](const char* service) {
        if (podman) (void)engine_->run_healthcheck(Context::background(), services[service].id);
        return inspect(services[service].id).state.checked();
    };
    // Health checks settle within a few intervals.
    for (int i = 0; i < 150; ++i) {
        if (verdict("web") == "healthy" && verdict("sick") == "unhealthy") break;
        std::this_thread::sleep_for(200ms);
    }
    struct Case {
        std::string service, status;
        std::optional<std::string> health;
    } cases[] = {
        {"web", "running", "healthy"},
        {"sick", "running", "unhealthy"},
        {"plain", "running", std::nullopt},
        {"job", "exited", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = engine_->inspect_container(Context::background(), services[c.service].id);
        ASSERT_TRUE(r) << c.service << ": " << r.error().message();
        EXPECT_EQ(r->state.status, c.status) << c.service;
        // Docker gives no health record without a check, Podman one with an empty status:
        // the verdict is the same.
        EXPECT_EQ(r->state.checked(), c.health) << c.service;
        if (!c.health) {
            EXPECT_EQ(r->state.health.has_value(), podman) << c.service;
        }
        EXPECT_EQ(r->config.healthcheck.has_value(), c.health.has_value()) << c.service;
        EXPECT_TRUE(r->state.started_at.starts_with("20")) << r->state.started_at;
        EXPECT_EQ(r->restart_count, 0);
    }
    // Only Podman runs a check when asked; Docker has no such request.
    auto ran = engine_->run_healthcheck(Context::background(), services["web"].id);
    EXPECT_EQ(ran.has_value(), podman);
    if (ran) {
        EXPECT_EQ(ran->status, "healthy");
    }

    auto missing = engine_->inspect_container(Context::background(), "ravo-no-such-container");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "docker /containers/ravo-no-such-container/json: 404");
}

TEST_F(EngineDaemonTest, ComposeVersionAndEnvironment) {
    auto direct = proc::run(Context::background(), proc::Command{.argv = {"/usr/bin/docker-compose", "version", "--short"}});
    ASSERT_TRUE(direct.status);
    std::string want = direct.out.substr(0, direct.out.find_last_not_of("\n") + 1);
    EXPECT_EQ(engine_->compose_version(Context::background()), want);
    EXPECT_FALSE(want.empty());

    auto logs = engine_->logs(Context::background(), dir_->path(), name_, 10);
    ASSERT_TRUE(logs.status) << logs.text;
    EXPECT_NE(logs.text.find("job says /ravo/marker"), std::string::npos) << logs.text;
}

// What the diagnostics pass on: the plugin's JSON lines, or the standalone program's
// table in their place. Either shows each container by name, and whether it runs.
TEST_F(EngineDaemonTest, ComposePsShowsTheRunningContainers) {
    auto services = by_service();
    const std::string web = services["web"].names.empty() ? "?" : services["web"].names[0].substr(1);
    auto ps = engine_->compose(Context::background(), dir_->path(), name_, {}, {"ps", "--format", "json"});
    ASSERT_TRUE(ps.status) << ps.text;
    bool shown = false;
    for (size_t b = 0, e; b < ps.text.size(); b = e + 1) {
        e = std::min(ps.text.find('\n', b), ps.text.size());
        std::string_view line(ps.text.data() + b, e - b);
        const bool json = line.starts_with('{') && line.find('"' + web + '"') != line.npos &&
                          line.find(R"("State":"running")") != line.npos;
        const bool table = line.starts_with(web + " ") && line.find(" Up") != line.npos;
        shown |= json || table;
    }
    EXPECT_TRUE(shown) << web << " in:\n" << ps.text;
}

TEST_F(EngineDaemonTest, ComposeFailuresAndHangs) {
    auto bad = engine_->compose(Context::background(), dir_->path(), name_, {}, {"nosuchcommand"});
    ASSERT_FALSE(bad.status);
    EXPECT_EQ(bad.status.error().message(), "exit status 1");
    EXPECT_NE(bad.text.find("nosuchcommand"), std::string::npos) << bad.text;

    // Following the logs of running services never ends by itself.
    ScopedCancel ctx(with_timeout(Context::background(), 1500ms));
    auto start = Clock::now();
    auto follow = engine_->compose(ctx.ctx(), dir_->path(), name_, {}, {"logs", "--follow"});
    EXPECT_TRUE(is(follow.status.error(), kDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 20s);
}

TEST_F(EngineDaemonTest, LoginFailureKeepsThePasswordOut) {
    const std::string password = "ravo-pw-7f3a";
    auto st = engine_->login(Context::background(), "127.0.0.1:9", "robot", password);
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with("docker login 127.0.0.1:9: ")) << msg;
    EXPECT_GT(msg.size(), std::string("docker login 127.0.0.1:9: ").size());
    EXPECT_EQ(msg.find(password), std::string::npos);
    EXPECT_EQ(ravo::test::read_file(env_or_empty("DOCKER_CONFIG") + "/config.json").find(password), std::string::npos);
}

// Restart, stop and down change the project: kept in one test, in this order, last.
TEST_F(EngineDaemonTest, ZzComposeLifecycle) {
    auto before = by_service();
    auto started = inspect(before["plain"].id).state.started_at;
    std::this_thread::sleep_for(1100ms);  // StartedAt has whole-second precision at worst

    auto restart = engine_->compose(Context::background(), dir_->path(), name_, {}, {"restart"});
    ASSERT_TRUE(restart.status) << restart.text;
    EXPECT_NE(inspect(before["plain"].id).state.started_at, started);
    EXPECT_EQ(inspect(before["plain"].id).state.status, "running");

    auto stop = engine_->compose(Context::background(), dir_->path(), name_, {}, {"stop"});
    ASSERT_TRUE(stop.status) << stop.text;
    for (const auto& [service, c] : by_service()) EXPECT_EQ(c.state, "exited") << service;

    auto down = engine_->compose(Context::background(), dir_->path(), name_, {}, {"down", "--remove-orphans"});
    ASSERT_TRUE(down.status) << down.text;
    auto gone = engine_->project(Context::background(), name_);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
}

// Prune removes every stopped container of its daemon, so it runs against a daemon of
// its own rather than the one other suites share.
TEST(EnginePruneTest, RemovesStoppedContainers) {
    const std::string scratch = env_or_empty("RAVO_TEST_DOCKER_SCRATCH_SOCK");
    if (scratch.empty()) GTEST_SKIP() << "no scratch Docker daemon: RAVO_TEST_DOCKER_SCRATCH_SOCK is not set";
    const std::string docker = env_or_empty("RAVO_TEST_DOCKER_BIN");
    auto created = proc::run(Context::background(),
                             proc::Command{.argv = {docker, "-H", "unix://" + scratch, "create", "--network", "host",
                                                    "--label", "com.docker.compose.project=ravo-prune",
                                                    env_or_empty("RAVO_TEST_IMAGE"), "true"}});
    ASSERT_TRUE(created.status) << created.out;
    std::string id = created.out.substr(0, 64);

    Engine e(scratch);
    ASSERT_EQ(e.project(Context::background(), "ravo-prune").value_or(std::vector<Container>{}).size(), 1u);
    auto o = e.prune(Context::background());
    ASSERT_TRUE(o.status) << o.text;
    EXPECT_NE(o.text.find(id), std::string::npos) << o.text;
    EXPECT_EQ(o.text, o.text.substr(o.text.find_first_not_of(" \n")));
    EXPECT_NE(o.text.back(), '\n');
    auto after = e.project(Context::background(), "ravo-prune");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

// The agent's own DOCKER_HOST names another daemon, or none that answers: the `docker`
// runs must still act on the Engine's daemon.
TEST(EngineDaemonHostTest, ComposeActsOnTheEnginesDaemon) {
    REQUIRE_DAEMON();
    const std::string scratch = env_or_empty("RAVO_TEST_DOCKER_SCRATCH_SOCK");
    if (scratch.empty()) GTEST_SKIP() << "no scratch Docker daemon: RAVO_TEST_DOCKER_SCRATCH_SOCK is not set";
    ravo::test::TempDir dir;
    ravo::test::write_file(dir / "docker-compose.yml", R"(version: "2.4"
services:
  s:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
)");
    Engine engine(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    Engine other(scratch);
    const std::string saved = env_or_empty("DOCKER_HOST");
    struct Case {
        std::string host;
        bool other_daemon;
    } cases[] = {{"unix://" + scratch, true}, {"unix://" + dir / "dead.sock", false}};
    for (const auto& c : cases) {
        ::setenv("DOCKER_HOST", c.host.c_str(), 1);
        const std::string name = "ravo-host" + std::to_string(::getpid()) + (c.other_daemon ? "o" : "d");
        auto count = [&name](const Engine& on) {
            auto list = on.project(Context::background(), name);
            return list ? list->size() : SIZE_MAX;
        };
        const std::string log = dir / (name + ".log");
        auto up = engine.compose(Context::background(), dir.path(), name, {{"RAVO_TEST_COMPOSE_LOG", log}},
                                 {"up", "-d", "--remove-orphans", "--pull", "always"});
        EXPECT_TRUE(up.status) << c.host << ": " << up.text;
        EXPECT_EQ(count(engine), 1u) << c.host;
        if (c.other_daemon) {
            EXPECT_EQ(count(other), 0u);
        }
        // The standalone program pulled first (which, for the imported image, the tests'
        // wrapper in front of it answers, as nothing can be pulled here), then came up; on
        // Podman after reading the images from the project's config.
        const std::string ran = ravo::test::read_file(log);
        const std::string project = "--project-name " + name + " --project-directory " + dir.path() + " -f " +
                                    dir / "docker-compose.yml ";
        EXPECT_EQ(ran, project + "pull\npull: ravo-test/busybox:latest is only local\n" +
                           (ravo::test::test_engine_is_podman() ? project + "config\n" : "") + project +
                           "up -d --remove-orphans\n") << c.host;

        auto down = engine.compose(Context::background(), dir.path(), name, {}, {"down", "--remove-orphans"});
        EXPECT_TRUE(down.status) << c.host << ": " << down.text;
        EXPECT_EQ(count(engine), 0u) << c.host;
    }
    if (saved.empty()) {
        ::unsetenv("DOCKER_HOST");
    } else {
        ::setenv("DOCKER_HOST", saved.c_str(), 1);
    }
}

// "up --pull always" with an image that cannot be pulled (here no registry can be
// reached at all) fails with the pull's own words, and creates nothing.
TEST(EngineDaemonPullTest, AFailedPullFailsTheUp) {
    REQUIRE_DAEMON();
    ravo::test::TempDir dir;
    ravo::test::write_file(dir / "docker-compose.yml", R"(version: "2.4"
services:
  here:
    image: ravo-test/busybox:latest
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
  unpullable:
    image: ravo-test/absent:latest
    network_mode: host
)");
    Engine engine(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    const std::string name = "ravo-pull" + std::to_string(::getpid());
    const std::string log = dir / "compose.log";
    auto up = engine.compose(Context::background(), dir.path(), name, {{"RAVO_TEST_COMPOSE_LOG", log}},
                             {"up", "-d", "--remove-orphans", "--pull", "always"});
    EXPECT_FALSE(up.status);
    EXPECT_NE(up.text.find("unpullable"), std::string::npos) << up.text;
    auto list = engine.project(Context::background(), name);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty()) << list->size() << " containers; " << up.text;
    EXPECT_EQ(ravo::test::read_file(log).find(" up "), std::string::npos) << ravo::test::read_file(log);
    (void)engine.compose(Context::background(), dir.path(), name, {}, {"down", "--remove-orphans"});
}

// A new release whose image cannot be pulled (a tag mistyped) leaves the release that runs
// running, on either engine: Podman's pull answers its failure in a form that docker-compose
// 1.29 takes for success, and its up would then stop the running container before failing.
TEST(EngineDaemonPullTest, AnImageThatCannotBePulledReplacesNothing) {
    REQUIRE_DAEMON();
    ravo::test::TempDir dir;
    const auto write = [&](const std::string& image) {
        ravo::test::write_file(dir / "docker-compose.yml", R"(version: "2.4"
services:
  web:
    image: )" + image + R"(
    network_mode: host
    command: ["sleep", "3600"]
    stop_signal: SIGKILL
)");
    };
    Engine engine(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    const std::string name = "ravo-keep" + std::to_string(::getpid());
    write("ravo-test/busybox:latest");
    auto up = engine.compose(Context::background(), dir.path(), name, {}, {"up", "-d", "--remove-orphans"});
    ASSERT_TRUE(up.status) << up.text;
    auto before = engine.project(Context::background(), name);
    ASSERT_TRUE(before && before->size() == 1u);

    write("ravo-test/busybox:${TAG}");
    up = engine.compose(Context::background(), dir.path(), name, {{"TAG", "no-such-tag"}}, {"up", "-d", "--remove-orphans"});
    EXPECT_FALSE(up.status);
    EXPECT_NE(up.text.find("ravo-test/busybox:no-such-tag"), std::string::npos) << up.text;
    auto after = engine.project(Context::background(), name);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u) << up.text;
    EXPECT_EQ(after->front().id, before->front().id);
    EXPECT_EQ(after->front().state, "running") << up.text;
    (void)engine.compose(Context::background(), dir.path(), name, {}, {"down", "--remove-orphans"});
}

// The same project, brought up again for this suite of its own.
class EngineDaemonConcurrencyTest : public EngineDaemonTest {};

TEST_F(EngineDaemonConcurrencyTest, ManyThreadsShareTheEngine) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 10; ++i) {
                auto list = engine_->project(Context::background(), name_);
                if (!list || list->size() != 4) {
                    ++wrong;
                    continue;
                }
                for (const auto& c : *list) {
                    if (!engine_->inspect_container(Context::background(), c.id)) ++wrong;
                }
                if (!engine_->ping(Context::background())) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ravo::docker
