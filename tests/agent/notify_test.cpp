// The service manager's side of the agent, heard through a notification socket the test
// owns: readiness after start-up, watchdog pings only while the main task makes
// progress, stopping on a signal, and nothing from the agent's children.
#include "agent/notify.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "identity/identity.h"
#include "support.h"
#include "test_paths.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A datagram socket like the service manager's, recording each message with the
// sender's process id.
class NotifySocket {
public:
    struct Message {
        Clock::time_point at;
        pid_t pid;
        std::string text;
    };

    // `name` is a path, or "@name" for an abstract socket.
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name_.data(), name_.size());
        if (name_[0] == '@') addr.sun_path[0] = '\0';
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (name_[0] == '@' ? 0 : 1));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind " << name_;
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        timeval tv{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    const std::string& name() const { return name_; }

    std::vector<Message> messages() const {
        std::lock_guard lk(mu_);
        return msgs_;
    }
    // The first message with `text`, waiting up to `limit`.
    std::optional<Message> wait_for(std::string_view text, std::chrono::milliseconds limit) const {
        auto end = Clock::now() + limit;
        do {
            for (const auto& m : messages()) {
                if (m.text == text) return m;
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < end);
        return std::nullopt;
    }
    // Times of the messages with `text` in [from, to).
    std::vector<Clock::time_point> times_of(std::string_view text, Clock::time_point from, Clock::time_point to) const {
        std::vector<Clock::time_point> out;
        for (const auto& m : messages()) {
            if (m.text == text && m.at >= from && m.at < to) out.push_back(m.at);
        }
        return out;
    }

private:
    void read() {
        while (!stop_) {
            char buf[4096];
            char ctrl[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            ssize_t n = ::recvmsg(fd_, &mh, 0);
            if (n < 0) continue;
            pid_t pid = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred{};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    pid = cred.pid;
                }
            }
            std::lock_guard lk(mu_);
            msgs_.push_back({Clock::now(), pid, std::string(buf, static_cast<size_t>(n))});
        }
    }

    std::string name_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Message> msgs_;
    std::thread reader_;
};

// The largest gap between consecutive times, counting from `from` to the first one.
Duration largest_gap(Clock::time_point from, const std::vector<Clock::time_point>& times) {
    Duration gap{};
    for (auto t : times) {
        gap = std::max<Duration>(gap, t - from);
        from = t;
    }
    return gap;
}

TEST(NotifyTest, SettingsAreTakenOutOfTheEnvironment) {
    struct Case {
        const char* socket;
        const char* usec;
        bool pid_is_ours;
        bool set_pid;
        bool enabled;
        Duration watchdog;
    } cases[] = {
        {"/run/x.sock", "2000000", true, true, true, 2s},
        {"@abstract", "500", true, false, true, 500us},
        {"/run/x.sock", "2000000", false, true, true, Duration::zero()},  // the pings are another process's
        {"/run/x.sock", "junk", true, true, true, Duration::zero()},
        {"relative.sock", "2000000", true, true, false, Duration::zero()},
        {nullptr, "2000000", true, true, false, Duration::zero()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket ? c.socket : "(none)");
        if (c.socket) {
            ::setenv("NOTIFY_SOCKET", c.socket, 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
        ::setenv("WATCHDOG_USEC", c.usec, 1);
        if (c.set_pid) {
            ::setenv("WATCHDOG_PID", std::to_string(c.pid_is_ours ? ::getpid() : ::getpid() + 1).c_str(), 1);
        } else {
            ::unsetenv("WATCHDOG_PID");
        }
        auto n = Notifier::from_environment();
        EXPECT_EQ(n.enabled(), c.enabled);
        EXPECT_EQ(n.watchdog(), c.watchdog);
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    }
}

TEST(NotifyTest, PingsStopWhileTheMainTaskIsHeldAndResumeAfter) {
    test::TempDir dir;
    NotifySocket sock(dir / "notify");
    Notifier n(sock.name(), 100ms);  // a ping every 50 ms
    Progress p;
    p.step(400ms);
    const auto start = Clock::now();
    {
        Watchdog dog(n, p);
        std::this_thread::sleep_for(300ms);  // alive
        std::this_thread::sleep_for(500ms);  // held: the step's bound passed at 400 ms
        p.step(10s);
        std::this_thread::sleep_for(300ms);  // alive again
    }
    const auto alive = sock.times_of("WATCHDOG=1", start, start + 300ms);
    const auto held = sock.times_of("WATCHDOG=1", start + 500ms, start + 800ms);
    const auto again = sock.times_of("WATCHDOG=1", start + 850ms, start + 1100ms);
    EXPECT_GE(alive.size(), 2u);
    EXPECT_EQ(held.size(), 0u);
    EXPECT_GE(again.size(), 1u);
    const auto after = sock.messages().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sock.messages().size(), after);  // the watchdog ended with its owner
}

// The service manager restarts a service whose pings are a whole period apart; every
// half period leaves room for a late one.
TEST(NotifyTest, PingsComeEveryHalfWatchdogPeriod) {
    test::TempDir dir;
    NotifySocket sock(dir / "notify");
    constexpr auto kPeriod = 600ms;
    Notifier n(sock.name(), kPeriod);
    Progress p;
    p.step(1h);
    const auto start = Clock::now();
    {
        Watchdog dog(n, p);
        std::this_thread::sleep_for(2400ms);
    }
    auto pings = sock.times_of("WATCHDOG=1", start, Clock::now());
    ASSERT_GE(pings.size(), 3u);
    std::vector<Duration> gaps;
    for (size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    // The median gap: a late wake-up on a loaded machine moves it little.
    const Duration median = gaps[gaps.size() / 2];
    EXPECT_LT(median, kPeriod * 3 / 4) << std::chrono::duration_cast<std::chrono::milliseconds>(median).count()
                                       << " ms";
    EXPECT_GT(median, kPeriod / 4);
}

TEST(NotifyTest, TheAgentTellsTheServiceManagerAndItsChildrenDoNot) {
    for (std::string kind : {"path", "abstract"}) {
        SCOPED_TRACE(kind);
        test::TempDir dir;
        NotifySocket sock(kind == "path" ? dir / "notify" : "@ravo-test-notify-" + std::to_string(::getpid()));
        test::FakeWorker worker;
        test::trusted_ca();
        ASSERT_TRUE(identity::save(dir / "state", {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
        // The programs the agent runs write down what they were given.
        for (const char* tool : {"docker", "timedatectl"}) {
            test::write_file(dir / tool, std::string("#!/bin/sh\nenv > \"") + dir.path() + "/env-" + tool + "-$$\"\n");
            ::chmod((dir / tool).c_str(), 0755);
        }
        test::Child agent({RAVO_AGENT_BIN},
                          {"RAVO_STATE_DIR=" + (dir / "state"), "RAVO_WORKER_URL=" + worker.url(),
                           "RAVO_DOCKER_SOCK=" + (dir / "none.sock"), "RAVO_CONFIG=/nonexistent", "RAVO_HEARTBEAT=300ms",
                           "PATH=" + dir.path() + ":/usr/bin:/bin", "NOTIFY_SOCKET=" + sock.name(),
                           "WATCHDOG_USEC=400000"});
        auto ready = sock.wait_for("READY=1", 20s);
        ASSERT_TRUE(ready) << agent.out() << agent.err();
        EXPECT_NE(agent.out().find("\"msg\":\"ravo-agent starting\""), std::string::npos);
        ASSERT_TRUE(worker.wait_sessions(1, 20s));
        ASSERT_TRUE(worker.wait_received(3));  // hello and heartbeats: the tools have run
        std::this_thread::sleep_for(1500ms);
        const auto pings = sock.times_of("WATCHDOG=1", ready->at, Clock::now());
        EXPECT_GE(pings.size(), 3u);
        // Every 200 ms; the bound leaves room for a loaded machine under sanitizers.
        EXPECT_LT(largest_gap(ready->at, pings), 1s);

        agent.signal(SIGTERM);
        int st = agent.wait(5s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_TRUE(sock.wait_for("STOPPING=1", 2s));
        for (const auto& m : sock.messages()) EXPECT_EQ(m.pid, agent.pid()) << m.text;

        int seen = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (!e.path().filename().string().starts_with("env-")) continue;
            ++seen;
            const auto env = test::read_file(e.path());
            EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos) << e.path();
            EXPECT_EQ(env.find("WATCHDOG_"), std::string::npos) << e.path();
        }
        EXPECT_GE(seen, 1);  // docker at least; timedatectl only where the clock's state needs it
    }
}

}  // namespace
}  // namespace ravo::agent
