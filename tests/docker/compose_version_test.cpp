// The compose version is kept while the files that decide it stay as they were: real
// scripts as the `docker` program and its plugins, real files changed between samples,
// and the real docker CLI where one is installed.
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/process.h"
#include "docker/cli_files.h"
#include "docker/engine.h"
#include "support.h"

namespace ravo::docker {
namespace {

namespace fs = std::filesystem;

// Change times come from the kernel's coarse clock; the Engine trusts no answer that
// rests on a file changed within the current tick, so each step lets that tick end.
void let_the_tick_end() {
    timespec real{}, coarse{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    } while (coarse.tv_sec < real.tv_sec || (coarse.tv_sec == real.tv_sec && coarse.tv_nsec <= real.tv_nsec));
}

void write_program(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Writes a new file and renames it over `path`: a new inode, as a package upgrade does.
void replace_program(const std::string& path, const std::string& body) {
    write_program(path + ".new", body);
    fs::rename(path + ".new", path);
}

// The lines of the run log written since the last call, and the log emptied.
class RunLog {
public:
    explicit RunLog(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    std::string take() {
        std::string s = test::read_file(path_);
        std::remove(path_.c_str());
        return s;
    }

private:
    std::string path_;
};

// A `docker` program that, like the real one, runs the compose plugin of its
// configuration directory and fails without one; each program notes its runs.
class ComposeVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_program(docker(), "echo docker >> " + runs.path() +
                                    "\n"
                                    "p=\"$DOCKER_CONFIG/cli-plugins/docker-compose\"\n"
                                    "[ -x \"$p\" ] && exec \"$p\" \"$@\"\n"
                                    "echo 'unknown flag: --short' >&2\n"
                                    "exit 125\n");
        fs::create_directories(dir / "path1");
        fs::create_directories(dir / "path2");
    }
    std::string docker() const { return dir / "bin/docker"; }
    std::string plugin() const { return dir / "config/cli-plugins/docker-compose"; }
    // A program that notes `name` and answers `version`.
    std::string answering(const std::string& name, const std::string& version) const {
        return "echo " + name + " >> " + runs.path() + "\necho " + version + "\n";
    }
    // A program that notes `name` with its last argument, and answers `version` to
    // "version --short".
    std::string noting(const std::string& name, const std::string& version) const {
        return "for last; do :; done\necho \"" + name + " $last\" >> " + runs.path() + "\n[ \"$last\" = --short ] && echo " +
               version + "\nexit 0\n";
    }
    Engine make_engine() const {
        return Engine(dir / "none.sock",
                      {.docker_bin = docker(),
                       .env = std::vector<std::string>{"PATH=" + dir / "path1" + ":" + dir / "path2" + ":/usr/bin:/bin",
                                                       "DOCKER_CONFIG=" + dir / "config", "HOME=" + dir / "home"}});
    }

    test::TempDir dir;
    RunLog runs{dir / "runs"};
};

TEST_F(ComposeVersionTest, RunsAgainOnlyWhenAFileThatDecidesTheAnswerChanges) {
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string want;  // the answer
        std::string ran;   // the programs that ran, in order
    } steps[] = {
        {"first sample", [&] { write_program(plugin(), answering("plugin", "v2.29.1")); }, "2.29.1", "docker\nplugin\n"},
        {"nothing changed", [] {}, "2.29.1", ""},
        {"plugin replaced", [&] { replace_program(plugin(), answering("plugin", "v2.30.0")); }, "2.30.0",
         "docker\nplugin\n"},
        {"nothing changed after the replacement", [] {}, "2.30.0", ""},
        {"plugin rewritten in place", [&] { write_program(plugin(), answering("plugin", "v2.31.10")); }, "2.31.10",
         "docker\nplugin\n"},
        // Without a plugin, the standalone program of PATH answers in its place.
        {"plugin made not executable", [&] { ::chmod(plugin().c_str(), 0644); }, "1.29.2", "docker\nstandalone 2\n"},
        {"plugin removed", [&] { fs::remove(plugin()); }, "1.29.2", "docker\nstandalone 2\n"},
        {"still no plugin", [] {}, "1.29.2", ""},
        {"plugin added where none was",
         [&] { write_program(plugin(), "echo plugin >> " + runs.path() + "\nexec docker-compose version --short\n"); },
         "1.29.2", "docker\nplugin\nstandalone 2\n"},
        {"standalone program rewritten in place",
         [&] { write_program(dir / "path2/docker-compose", answering("standalone 2", "1.29.3")); }, "1.29.3",
         "docker\nplugin\nstandalone 2\n"},
        {"standalone program appears earlier on PATH",
         [&] { write_program(dir / "path1/docker-compose", answering("standalone 1", "1.30.0")); }, "1.30.0",
         "docker\nplugin\nstandalone 1\n"},
        {"nothing changed with the standalone program", [] {}, "1.30.0", ""},
        {"standalone program on PATH removed", [&] { fs::remove(dir / "path1/docker-compose"); }, "1.29.3",
         "docker\nplugin\nstandalone 2\n"},
        {"configuration file appears",
         [&] { test::write_file(dir / "config/config.json", R"({"cliPluginsExtraDirs":[")" + dir / "extra" + "\"]}"); },
         "1.29.3", "docker\nplugin\nstandalone 2\n"},
        {"nothing changed with the configuration file", [] {}, "1.29.3", ""},
        // This `docker` does not read the configuration; the real one is held to it below.
        {"plugin in a directory the configuration adds",
         [&] { write_program(dir / "extra/docker-compose", answering("extra", "v9")); }, "1.29.3",
         "docker\nplugin\nstandalone 2\n"},
        {"docker program replaced", [&] { replace_program(docker(), answering("new docker", "v3.0.0")); }, "3.0.0",
         "new docker\n"},
        {"nothing changed at the end", [] {}, "3.0.0", ""},
        {"docker program removed", [&] { fs::remove(docker()); }, "", ""},
    };
    write_program(dir / "path2/docker-compose", answering("standalone 2", "1.29.2"));
    Engine e = make_engine();
    for (const auto& s : steps) {
        s.change();
        let_the_tick_end();
        EXPECT_EQ(e.compose_version(Context::background()), s.want) << s.name;
        EXPECT_EQ(runs.take(), s.ran) << s.name;
    }
}

// The compose runs go to the program the kept answer names, without asking again.
TEST_F(ComposeVersionTest, ComposeRunsThePluginOrElseTheStandaloneProgram) {
    const std::string alone1 = dir / "path1/docker-compose", alone2 = dir / "path2/docker-compose";
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string want;  // the version
        std::string ran;   // the version question, then two runs of "stop"
    } steps[] = {
        {"plugin and a standalone program",
         [&] {
             write_program(plugin(), noting("plugin", "v2.29.1"));
             write_program(alone2, noting("standalone 2", "1.29.2"));
         },
         "2.29.1", "docker\nplugin --short\ndocker\nplugin stop\ndocker\nplugin stop\n"},
        {"plugin removed", [&] { fs::remove(plugin()); }, "1.29.2",
         "docker\nstandalone 2 --short\nstandalone 2 stop\nstandalone 2 stop\n"},
        {"another one earlier on PATH", [&] { write_program(alone1, noting("standalone 1", "1.30.0")); }, "1.30.0",
         "docker\nstandalone 1 --short\nstandalone 1 stop\nstandalone 1 stop\n"},
        {"that one not executable", [&] { ::chmod(alone1.c_str(), 0644); }, "1.29.2",
         "docker\nstandalone 2 --short\nstandalone 2 stop\nstandalone 2 stop\n"},
        {"plugin back", [&] { write_program(plugin(), noting("plugin", "v2.30.0")); }, "2.30.0",
         "docker\nplugin --short\ndocker\nplugin stop\ndocker\nplugin stop\n"},
        {"neither", [&] { fs::remove(plugin()); fs::remove(alone2); }, "", "docker\ndocker\ndocker\n"},
    };
    const std::string app = dir / "app";
    fs::create_directories(app);
    // Only the two directories on PATH, so that no other docker-compose can be found.
    Engine e(dir / "none.sock",
             {.docker_bin = docker(),
              .env = std::vector<std::string>{"PATH=" + dir / "path1" + ":" + dir / "path2",
                                              "DOCKER_CONFIG=" + dir / "config", "HOME=" + dir / "home"}});
    for (const auto& s : steps) {
        s.change();
        let_the_tick_end();
        EXPECT_EQ(e.compose_version(Context::background()), s.want) << s.name;
        for (int i = 0; i < 2; ++i) {
            auto o = e.compose(Context::background(), app, "p", {}, {"stop"});
            EXPECT_EQ(o.status.has_value(), !s.want.empty()) << s.name << ": " << o.text;
        }
        EXPECT_EQ(runs.take(), s.ran) << s.name;
    }
}

// A probe that outlasts a status report's deadline (the standalone docker-compose on a busy
// board) runs once, on a thread of its own: reports carry what is known meanwhile without
// waiting, and a caller that stops waiting does not cut the probe short.
TEST_F(ComposeVersionTest, SlowProbeRunsOnceOffTheReportsPath) {
    const std::string release = dir / "release";
    write_program(plugin(), "echo plugin >> " + runs.path() + "\nwhile [ ! -e " + release +
                                " ]; do sleep 0.02; done\necho v2.29.1\n");
    let_the_tick_end();
    Engine e = make_engine();
    EXPECT_EQ(e.known_compose_version(), "") << "nothing is known before the first probe ends";
    for (int report = 0; report < 3; ++report) EXPECT_EQ(e.known_compose_version(), "") << report;
    {
        ScopedCancel gives_up(with_timeout(Context::background(), std::chrono::milliseconds(100)));
        EXPECT_EQ(e.compose_version(gives_up.ctx()), "");
    }
    test::write_file(release, "");
    EXPECT_EQ(e.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(e.known_compose_version(), "2.29.1");
    EXPECT_EQ(runs.take(), "docker\nplugin\n") << "one probe for every report";
}

// A probe cut short by its own limit is remembered: reports do not run it again until the
// wait after it has passed, or until a file that decides the answer changes.
TEST_F(ComposeVersionTest, ProbeCutShortIsNotRunAgainForAWhile) {
    const auto retry = std::chrono::minutes(10);
    auto offset = std::make_shared<std::atomic<Duration::rep>>(0);
    Engine e(dir / "none.sock",
             {.docker_bin = docker(),
              .env = std::vector<std::string>{"PATH=" + dir / "path1", "DOCKER_CONFIG=" + dir / "config",
                                              "HOME=" + dir / "home"},
              .compose_probe_limit = std::chrono::seconds(1),
              .compose_probe_retry = retry,
              .now = [offset] { return Clock::now() + Duration(offset->load()); }});
    struct Step {
        std::string name;
        std::function<void()> change;
        Duration later;    // the clock moved on by this since the start
        std::string want;  // the answer once a probe, if any, has ended
        std::string ran;
    } steps[] = {
        {"a plugin that hangs", [&] { write_program(plugin(), "echo plugin >> " + runs.path() + "\nexec /bin/sleep 60\n"); },
         {}, "", "docker\nplugin\n"},
        {"reports right after", [] {}, {}, "", ""},
        {"reports until the wait is over", [] {}, retry - std::chrono::seconds(5), "", ""},
        {"the wait is over", [] {}, retry + std::chrono::seconds(5), "", "docker\nplugin\n"},
        {"reports after the second probe", [] {}, retry + std::chrono::seconds(10), "", ""},
        {"the plugin is replaced", [&] { replace_program(plugin(), answering("plugin", "v2.29.1")); },
         retry + std::chrono::seconds(15), "2.29.1", "docker\nplugin\n"},
    };
    for (const auto& s : steps) {
        s.change();
        let_the_tick_end();
        offset->store(s.later.count());
        for (int report = 0; report < 3; ++report) (void)e.known_compose_version();
        EXPECT_EQ(e.compose_version(Context::background()), s.want) << s.name;
        EXPECT_EQ(runs.take(), s.ran) << s.name;
    }
}

TEST_F(ComposeVersionTest, FollowsTheEnvironmentItRunsIn) {
    // Without an environment of its own the program runs in the agent's, as it is then.
    write_program(dir / "a/cli-plugins/docker-compose", answering("plugin a", "v1.0.0"));
    write_program(dir / "b/cli-plugins/docker-compose", answering("plugin b", "v2.0.0"));
    let_the_tick_end();
    const std::string saved = test::env_or_empty("DOCKER_CONFIG");
    const bool was_set = std::getenv("DOCKER_CONFIG") != nullptr;
    Engine e(dir / "none.sock", {.docker_bin = docker()});
    struct Step {
        std::string config;
        std::string want, ran;
    } steps[] = {
        {"a", "1.0.0", "docker\nplugin a\n"},
        {"a", "1.0.0", ""},
        {"b", "2.0.0", "docker\nplugin b\n"},
        {"b", "2.0.0", ""},
        {"a", "1.0.0", "docker\nplugin a\n"},
    };
    for (const auto& s : steps) {
        ::setenv("DOCKER_CONFIG", (dir / s.config).c_str(), 1);
        EXPECT_EQ(e.compose_version(Context::background()), s.want) << s.config;
        EXPECT_EQ(runs.take(), s.ran) << s.config;
    }
    if (was_set) {
        ::setenv("DOCKER_CONFIG", saved.c_str(), 1);
    } else {
        ::unsetenv("DOCKER_CONFIG");
    }
}

TEST_F(ComposeVersionTest, EachEngineAsksOnce) {
    write_program(plugin(), answering("plugin", "v2.29.1"));
    let_the_tick_end();
    Engine a = make_engine();
    Engine b = make_engine();
    EXPECT_EQ(a.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(b.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(a.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(runs.take(), "docker\nplugin\ndocker\nplugin\n");
}

TEST(CliFilesTest, WhereTheCliLooks) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string config_dir;
    } cases[] = {
        {"DOCKER_CONFIG", {{"DOCKER_CONFIG", "/etc/dc"}, {"HOME", "/home/pi"}}, "/etc/dc"},
        {"home", {{"HOME", "/home/pi"}}, "/home/pi/.docker"},
        {"empty DOCKER_CONFIG", {{"DOCKER_CONFIG", ""}, {"HOME", "/home/pi/"}}, "/home/pi/.docker"},
    };
    for (const auto& c : cases) {
        auto env = [&](std::string_view n) -> std::optional<std::string_view> {
            auto it = c.env.find(std::string(n));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(config_dir(env), c.config_dir) << c.name;
    }
    EXPECT_EQ(compose_plugin_paths("/etc/dc", {"/opt/a", "rel/"}),
              (std::vector<std::string>{"/opt/a/docker-compose", "rel/docker-compose", "/etc/dc/cli-plugins/docker-compose",
                                        "/usr/local/lib/docker/cli-plugins/docker-compose",
                                        "/usr/local/libexec/docker/cli-plugins/docker-compose",
                                        "/usr/lib/docker/cli-plugins/docker-compose",
                                        "/usr/libexec/docker/cli-plugins/docker-compose"}));
    EXPECT_EQ(standalone_compose_paths("/a::/b/"),
              (std::vector<std::string>{"/a/docker-compose", "docker-compose", "/b/docker-compose"}));
    EXPECT_EQ(standalone_compose_paths(std::nullopt).front(), "/usr/local/sbin/docker-compose");

    struct Config {
        std::string text;
        std::vector<std::string> dirs;
    } configs[] = {
        {R"({"auths":{"r":{"auth":"eA=="}},"cliPluginsExtraDirs":["/opt/a","/opt/b"]})", {"/opt/a", "/opt/b"}},
        {R"({"CLIPLUGINSEXTRADIRS":["/opt/c"]})", {"/opt/c"}},
        {R"({"cliPluginsExtraDirs":null})", {}},
        {R"({"cliPluginsExtraDirs":"/opt/a"})", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : configs) EXPECT_EQ(extra_plugin_dirs(c.text), c.dirs) << c.text;
}

TEST(FileStampTest, IdentityOfAFileOrWhyThereIsNone) {
    test::TempDir dir;
    EXPECT_EQ(stamp(dir / "missing").err, ENOENT);
    test::write_file(dir / "f", "one");
    auto a = stamp(dir / "f");
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(a.size, 3);
    EXPECT_EQ(stamp(dir / "f"), a);
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_EQ(stamp(dir / "link"), a);
    test::write_file(dir / "g", "one");
    fs::rename(dir / "g", dir / "f");
    EXPECT_NE(stamp(dir / "f").ino, a.ino);
    EXPECT_EQ(stamp(dir / "f/x").err, ENOTDIR);
}

// The docker program of the test daemons, else the one on PATH; empty when there is none.
std::string real_cli() {
    if (std::string cli = test::env_or_empty("RAVO_TEST_DOCKER_BIN"); !cli.empty()) return cli;
    return proc::look_path("docker").value_or("");
}

// The real docker CLI finds its plugin in the directories that config.json adds before
// its own: a change there is seen although config.json stays as it was.
TEST(ComposeVersionCliTest, RealCliAndExtraPluginDirectories) {
    const std::string cli = real_cli();
    if (cli.empty()) GTEST_SKIP() << "no docker program";
    for (auto d : {"/usr/local/lib", "/usr/local/libexec", "/usr/lib", "/usr/libexec"}) {
        if (fs::exists(std::string(d) + "/docker/cli-plugins/docker-compose")) {
            GTEST_SKIP() << "a compose plugin is installed for the whole system";
        }
    }
    test::TempDir dir;
    RunLog runs(dir / "runs");
    auto plugin = [&](const std::string& version) {
        return "if [ \"$1\" = docker-cli-plugin-metadata ]; then\n"
               "  echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"ravo tests\",\"Version\":\"v1\"}'\n"
               "  exit 0\n"
               "fi\n"
               "echo " + version + " >> " + runs.path() + "\necho v" + version + "\n";
    };
    // No standalone docker-compose on PATH: without a plugin there is no answer.
    Engine e(dir / "none.sock",
             {.docker_bin = cli,
              .env = std::vector<std::string>{"PATH=" + dir / "bin", "DOCKER_CONFIG=" + dir / "config",
                                              "HOME=" + dir / "home"}});
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string want;
        std::string ran;
    } steps[] = {
        {"no plugin", [] {}, "", ""},
        {"plugin of the configuration directory", [&] { write_program(dir / "config/cli-plugins/docker-compose", plugin("2.0.0")); },
         "2.0.0", "2.0.0\n"},
        {"nothing changed", [] {}, "2.0.0", ""},
        {"configuration adds a directory holding a plugin",
         [&] {
             write_program(dir / "extra/docker-compose", plugin("3.0.0"));
             test::write_file(dir / "config/config.json", R"({"cliPluginsExtraDirs":[")" + dir / "extra" + "\"]}");
         },
         "3.0.0", "3.0.0\n"},
        {"nothing changed with the extra directory", [] {}, "3.0.0", ""},
        {"plugin of the extra directory replaced", [&] { replace_program(dir / "extra/docker-compose", plugin("3.1.0")); },
         "3.1.0", "3.1.0\n"},
        {"plugin of the extra directory removed", [&] { fs::remove(dir / "extra/docker-compose"); }, "2.0.0", "2.0.0\n"},
        {"nothing changed at the end", [] {}, "2.0.0", ""},
    };
    for (const auto& s : steps) {
        s.change();
        let_the_tick_end();
        EXPECT_EQ(e.compose_version(Context::background()), s.want) << s.name;
        EXPECT_EQ(runs.take(), s.ran) << s.name;
    }
}

// With the real docker CLI: its plugin, when there is one, gets the caller's arguments
// as they are, although a standalone docker-compose is on PATH too.
TEST(ComposeVersionCliTest, RealCliPrefersThePluginWithTheArgumentsUnchanged) {
    const std::string cli = real_cli();
    if (cli.empty()) GTEST_SKIP() << "no docker program";
    test::TempDir dir;
    RunLog runs(dir / "runs");
    const std::string note = "printf '%s\\n' \"$*\" >> " + runs.path() + "\n";
    write_program(dir / "config/cli-plugins/docker-compose",
                  "if [ \"$1\" = docker-cli-plugin-metadata ]; then\n"
                  "  echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"ravo tests\",\"Version\":\"v1\"}'\n"
                  "  exit 0\n"
                  "fi\n" + note + "[ \"$2\" = version ] && echo v2.29.1\nexit 0\n");
    write_program(dir / "bin/docker-compose", "echo standalone >> " + runs.path() + "\n" + note + "echo 1.29.2\n");
    const std::string app = dir / "app";
    fs::create_directories(app);
    let_the_tick_end();
    Engine e(dir / "none.sock",
             {.docker_bin = cli,
              .env = std::vector<std::string>{"PATH=" + dir / "bin", "DOCKER_CONFIG=" + dir / "config",
                                              "HOME=" + dir / "home"}});
    EXPECT_EQ(e.compose_version(Context::background()), "2.29.1");
    EXPECT_EQ(runs.take(), "compose version --short\n");
    const std::string project = "compose --project-name p --project-directory " + app + " -f " + app + "/docker-compose.yml ";
    for (const auto& args : {std::vector<std::string>{"up", "-d", "--remove-orphans", "--pull", "always"},
                             std::vector<std::string>{"ps", "--format", "json"}}) {
        ASSERT_TRUE(e.compose(Context::background(), app, "p", {}, args).status);
        std::string line = project;
        for (const auto& a : args) line += a + (&a == &args.back() ? "\n" : " ");
        EXPECT_EQ(runs.take(), line);
    }
}

// Heartbeats and the hello may ask at the same time while the plugin is replaced: every
// answer is one that a run could have given, and once the files rest, one run settles it.
TEST_F(ComposeVersionTest, ComposeVersionConcurrencyManyThreadsWhileThePluginChanges) {
    write_program(plugin(), answering("plugin", "v1.0.0"));
    let_the_tick_end();
    Engine e = make_engine();
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                auto v = e.compose_version(Context::background());
                if (v != "1.0.0" && v != "1.0.1" && v != "1.0.2") ++odd;
            }
        });
    }
    for (const char* v : {"v1.0.1", "v1.0.2"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        replace_program(plugin(), answering("plugin", v));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(odd.load(), 0);
    let_the_tick_end();
    (void)runs.take();
    EXPECT_EQ(e.compose_version(Context::background()), "1.0.2");
    (void)runs.take();
    EXPECT_EQ(e.compose_version(Context::background()), "1.0.2");
    EXPECT_EQ(runs.take(), "");
}

}  // namespace
}  // namespace ravo::docker
