// The log of a real agent process as its reader sees it: level prefixes when standard
// output is the journal's stream, and the warning about a worker URL without TLS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "agent/agent.h"
#include "fakes/sockets.h"
#include "support.h"
#include "test_paths.h"

extern char** environ;

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An agent whose standard output is a pipe this test reads, as journald reads the
// stream it hands a service.
class PipedAgent {
public:
    // `journal_stream`: what JOURNAL_STREAM holds, given the pipe's "device:inode";
    // nullopt leaves it unset. `extra`: more NAME=value variables.
    PipedAgent(const std::string& worker, const std::function<std::optional<std::string>(std::string)>& journal_stream,
               const std::vector<std::string>& extra = {}) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        struct stat st {};
        EXPECT_EQ(::fstat(fds[1], &st), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("JOURNAL_STREAM=")) continue;
            // The machine's own proxy settings are not this test's.
            if (v.starts_with("https_proxy=") || v.starts_with("HTTPS_PROXY=") || v.starts_with("no_proxy=") ||
                v.starts_with("NO_PROXY=")) {
                continue;
            }
            env.emplace_back(*e);
        }
        env.push_back("RAVO_STATE_DIR=" + (dir_ / "state"));
        env.push_back("RAVO_WORKER_URL=" + worker);
        env.push_back("RAVO_DOCKER_SOCK=" + (dir_ / "no-docker.sock"));  // a WARN line
        env.push_back("RAVO_UPDATE_PUBKEY=not-a-key");                    // an ERROR line
        if (auto js = journal_stream(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino))) {
            env.push_back("JOURNAL_STREAM=" + *js);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = RAVO_AGENT_BIN;
        char* argv[] = {bin.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~PipedAgent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads until the output holds `text`; false when `limit` passes first.
    bool read_until(std::string_view text, std::chrono::milliseconds limit = 20s) {
        for (auto end = Clock::now() + limit; text_.find(text) == std::string::npos;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) return false;
        }
        return true;
    }
    // Ends the agent as the service manager does; its whole output.
    std::string stop() {
        ::kill(pid_, SIGTERM);
        while (read_some(10000)) {
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text_;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }
    test::TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Only the journal's own stream gets the priority prefixes; anywhere else the lines stay
// plain JSON.
TEST(StartupLogTest, LevelPrefixesOnlyWhenStandardOutputIsTheJournal) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(std::string)> stream;
        bool prefixed;
    } cases[] = {
        {"the pipe itself", [](std::string own) { return own; }, true},
        {"another inode", [](std::string own) { return own + "1"; }, false},
        {"another device", [](std::string own) { return "1" + own; }, false},
        {"not numbers", [](std::string) { return std::string("dev:ino"); }, false},
        {"unset", [](std::string) { return std::nullopt; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipedAgent agent("http://127.0.0.1:9", c.stream);
        ASSERT_TRUE(agent.read_until(R"("msg":"ravo-agent starting")"));
        const auto lines = lines_of(agent.stop());
        std::set<std::string> levels;
        for (const auto& line : lines) {
            const auto at = line.find(R"("level":")");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string level = line.substr(at + 9, line.find('"', at + 9) - at - 9);
            levels.insert(level);
            const std::string prefix = !c.prefixed          ? ""
                                       : level == "ERROR"   ? "<3>"
                                       : level == "WARN"    ? "<4>"
                                                            : "<6>";
            EXPECT_TRUE(line.starts_with(prefix + R"({"time":")")) << line;
        }
        EXPECT_EQ(levels, (std::set<std::string>{"ERROR", "WARN", "INFO"}));
    }
}

TEST(StartupLogTest, WorkerUrlWithoutTlsToAnotherHostIsWarnedAbout) {
    const std::string warning = R"("level":"WARN","msg":"worker URL is not encrypted; the device token would travel )"
                                R"(in the clear","worker":")";
    for (const char* url : {"http://192.0.2.1:9", "http://127.0.0.1:9"}) {
        SCOPED_TRACE(url);
        const bool remote = std::string_view(url).starts_with("http://192.");
        PipedAgent agent(url, [](std::string) { return std::nullopt; });
        ASSERT_TRUE(agent.read_until(R"("msg":"ravo-agent starting")"));
        if (remote) {
            ASSERT_TRUE(agent.read_until(warning + url + "\"}\n"));
        } else {
            ASSERT_TRUE(agent.read_until("enrollment failed; retrying"));
        }
        const std::string out = agent.stop();
        EXPECT_EQ(out.find(warning) != std::string::npos, remote) << out;
    }

    struct Case {
        const char* url;
        bool in_clear;
    } cases[] = {
        {"http://192.0.2.1:9", true},
        {"ws://10.0.0.1/agent", true},
        {"HTTP://Worker.Example", true},
        {"http://[2001:db8::1]:8080", true},
        {"http://localhost.example", true},
        {"http://128.0.0.1", true},
        {"https://192.0.2.1", false},
        {"wss://worker.example", false},
        {"http://127.0.0.1:9", false},
        {"http://127.200.3.4", false},
        {"http://localhost:8080", false},
        {"ws://LocalHost", false},
        {"http://[::1]:8080", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"", false},  // no worker at all: nothing travels
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(token_in_clear(c.url), c.in_clear) << c.url;
}

// The agent takes its proxy from its environment: the pairing call goes to the proxy
// named there with the credentials as written (every punctuation character, encoded), the
// failure names it without them, and the agent retries. A value that cannot be read
// safely is refused in the log in words that repeat nothing of it.
TEST(StartupLogTest, ProxyFromTheEnvironmentIsUsedAndItsCredentialsNeverLogged) {
    const std::string punctuation = R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)";
    std::string encoded;
    for (unsigned char c : punctuation) {
        char e[4];
        std::snprintf(e, sizeof e, "%%%02X", c);
        encoded += e;
    }
    const struct {
        std::string userinfo;
        std::string sent;  // what the proxy must see; "" when the value is refused
        std::string logged;
    } cases[] = {
        {"alice:s3cr" + encoded, "alice:s3cr" + punctuation, ": CONNECT answered 502 Bad Gateway"},
        // Read as a URL reader would, "alice" would be the host and "12" its port.
        {"alice:12#s3cr", "",
         R"(https_proxy: proxy url: \"@\" after \"/\", \"?\" or \"#\"; write those characters in the user and )"
         R"(password percent-encoded (%2F, %3F, %23))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userinfo);
        test::ConnectProxy proxy;  // nothing listens on the worker's port: it answers 502
        PipedAgent agent("https://127.0.0.1:9", [](std::string) { return std::nullopt; },
                         {"https_proxy=http://" + c.userinfo + "@127.0.0.1:" + std::to_string(proxy.port())});
        ASSERT_TRUE(agent.read_until("enrollment failed; retrying"));
        const std::string out = agent.stop();
        const std::string proxied = c.sent.empty() ? "" : "proxy " + proxy.url();
        EXPECT_NE(out.find("post https://127.0.0.1:9/agent/v1/pair: " + proxied + c.logged), std::string::npos) << out;
        const auto sent = proxy.credentials();
        if (c.sent.empty()) {
            EXPECT_EQ(sent, std::vector<std::string>());
        } else {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front(), c.sent);
        }
        for (const char* secret : {"s3cr", "alice"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace ravo::agent
