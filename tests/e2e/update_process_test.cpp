// Self-updates with real executables: copies of the agent built with another version
// text, and one that dies right after its start-up check. A process killed at every step
// of an install or a rollback leaves an executable that starts; a release that never
// comes up is replaced by the previous one; an agent updated by command comes back as
// the new version and confirms it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "base/file.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "fakes/signing.h"
#include "identity/identity.h"
#include "support.h"
#include "test_paths.h"
#include "update/updater.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOldVersion = "2026.09.05-local";
constexpr const char* kNextVersion = "2026.12.16-next";

// Serves the file named by the URL (a path) in pieces.
class FileDownloader : public update::Downloader {
public:
    Result<std::string> download(const Context& ctx, std::string_view url, std::int64_t limit) const override {
        std::string out;
        auto st = download_to(ctx, url, limit, [&](std::string_view b) -> Status {
            out.append(b);
            return {};
        });
        if (!st) return fail(st.error());
        return out;
    }
    Status download_to(const Context&, std::string_view url, std::int64_t limit,
                       const update::Sink& sink) const override {
        auto body = file::read(std::string(url));
        if (!body) return fail(body.error());
        std::string_view rest = std::string_view(*body).substr(0, static_cast<size_t>(limit));
        while (!rest.empty()) {
            auto n = std::min<size_t>(rest.size(), 65536);
            if (auto st = sink(rest.substr(0, n)); !st) return st;
            rest.remove_prefix(n);
        }
        return {};
    }
};

// When this test program is started as a runner, it performs one install or one start-up
// check of the updater and kills itself with SIGKILL right after the named step.
// Environment: RAVO_TEST_RUNNER (apply or startup), RAVO_TEST_KILL_AT, RAVO_TEST_BIN,
// RAVO_TEST_STATE, RAVO_TEST_PUBKEY, RAVO_TEST_MANIFEST (JSON; its url is a path).
const bool kRunner = [] {
    const char* mode = std::getenv("RAVO_TEST_RUNNER");
    if (!mode) return false;
    const std::string kill_at = std::getenv("RAVO_TEST_KILL_AT");
    auto upd = update::Updater::make_for(std::getenv("RAVO_TEST_BIN"), kOldVersion, std::getenv("RAVO_TEST_STATE"),
                                         std::getenv("RAVO_TEST_PUBKEY"), log::discard());
    if (!upd) _exit(20);
    (*upd)->on_step([&](std::string_view step) {
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
    });
    if (std::string_view(mode) == "apply") {
        auto m = update::lenient_manifest(std::getenv("RAVO_TEST_MANIFEST"));
        auto st = (*upd)->apply(Context::background(), FileDownloader(), m);
        _exit(st ? 0 : 21);
    }
    _exit((*upd)->startup() == update::Start::rolled_back ? 3 : 0);
}();

std::string copy_exe(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

// Runs `exe version`; its output, or "failed: ..." when it does not start or fails.
std::string version_of(const std::string& exe) {
    test::Child c({exe, "version"}, {"RAVO_CONFIG=/nonexistent"});
    int st = c.wait(20s);
    if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "failed: " + std::to_string(st) + " " + c.err();
    return c.out();
}

std::string self_exe() { return fs::canonical("/proc/self/exe").string(); }

// A device with the agent installed at bin/ravo-agent and a key to sign updates with.
struct Device {
    test::TempDir dir;
    std::string bin = dir / "bin/ravo-agent";
    std::string state = dir / "state";
    test::SigningKey key;

    Device() {
        copy_exe(RAVO_AGENT_BIN, bin);
        fs::create_directories(state);
    }
    // A manifest for `exe`, whose URL is its path (for the file downloader) or `url`.
    update::Manifest manifest(const std::string& exe, std::string url = {}) const {
        auto bytes = test::read_file(exe);
        return {kNextVersion, url.empty() ? exe : url, test::sha256_hex(bytes), key.sign_base64(bytes), ""};
    }
    std::shared_ptr<update::Updater> updater() const {
        return update::Updater::make_for(bin, kOldVersion, state, key.public_base64(), log::discard()).value();
    }
    std::string marker() const {
        auto m = file::read(state + "/update-pending");
        return m ? *m : "none";
    }
    bool has(const std::string& suffix) const { return fs::exists(fs::symlink_status(bin + suffix)); }
    // Runs the test program as a runner and expects it to die by SIGKILL.
    void run_killed(const std::string& mode, const std::string& step, const update::Manifest& m) const {
        test::Child c({self_exe()}, {"RAVO_TEST_RUNNER=" + mode, "RAVO_TEST_KILL_AT=" + step, "RAVO_TEST_BIN=" + bin,
                                     "RAVO_TEST_STATE=" + state, "RAVO_TEST_PUBKEY=" + key.public_base64(),
                                     "RAVO_TEST_MANIFEST=" + json::to_json(m).value()});
        int st = c.wait(60s);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "wait status " << st << "\n" << c.err();
    }
};

TEST(UpdateProcessTest, AKillAtAnyStepOfAnInstallLeavesAnExecutableThatStarts) {
    struct Case {
        const char* step;
        const char* runs;    // the version at the executable's path afterwards
        const char* marker;  // after the kill
        bool prev;
    } cases[] = {
        {"downloading", kOldVersion, "none", false},    {"new file written", kOldVersion, "none", false},
        {"previous kept", kOldVersion, "none", true},   {"marker written", kOldVersion, "0", true},
        {"swapped", kNextVersion, "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Device d;
        d.run_killed("apply", c.step, d.manifest(RAVO_AGENT_NEXT_BIN));
        EXPECT_EQ(version_of(d.bin), std::string(c.runs) + "\n");
        EXPECT_EQ(d.marker(), c.marker);
        EXPECT_EQ(d.has(".prev"), c.prev);
        if (c.prev) {
            EXPECT_EQ(version_of(d.bin + ".prev"), std::string(kOldVersion) + "\n");
        }
        // The next install starts over from whatever was left.
        auto st = d.updater()->apply(Context::background(), FileDownloader(), d.manifest(RAVO_AGENT_NEXT_BIN));
        ASSERT_TRUE(st.has_value()) << st.error().message();
        EXPECT_EQ(version_of(d.bin), std::string(kNextVersion) + "\n");
        EXPECT_FALSE(d.has(".new"));
    }
}

TEST(UpdateProcessTest, AKillAtAnyStepOfAStartLeavesAnExecutableThatStarts) {
    struct Case {
        const char* marker_before;
        const char* step;
        const char* runs;
        const char* marker;
        bool prev;
    } cases[] = {
        {"1", "counted", kNextVersion, "2", true},
        {"3", "restored", kOldVersion, "3", false},
        {"3", "marker removed", kOldVersion, "none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Device d;
        ASSERT_TRUE(d.updater()->apply(Context::background(), FileDownloader(), d.manifest(RAVO_AGENT_NEXT_BIN)));
        test::write_file(d.state + "/update-pending", c.marker_before);
        d.run_killed("startup", c.step, {});
        EXPECT_EQ(version_of(d.bin), std::string(c.runs) + "\n");
        EXPECT_EQ(d.marker(), c.marker);
        EXPECT_EQ(d.has(".prev"), c.prev);
        // The start after the kill goes on from there and never loses the executable.
        (void)d.updater()->startup();
        EXPECT_FALSE(version_of(d.bin).starts_with("failed"));
    }
}

std::vector<std::string> offline_env(const Device& d) {
    return {"RAVO_STATE_DIR=" + d.state, "RAVO_WORKER_URL=https://127.0.0.1:1", "RAVO_DOCKER_SOCK=/nonexistent.sock",
            "RAVO_CONFIG=/nonexistent", "RAVO_UPDATE_PUBKEY=" + d.key.public_base64()};
}

TEST(UpdateProcessTest, AReleaseThatNeverComesUpIsReplacedByThePreviousOne) {
    Device d;
    const std::string old_bytes = test::read_file(d.bin);
    ASSERT_TRUE(d.updater()->apply(Context::background(), FileDownloader(), d.manifest(RAVO_AGENT_BROKEN_BIN)));
    ASSERT_EQ(d.marker(), "0");
    for (const char* want : {"1", "2", "3"}) {
        test::Child c({d.bin}, offline_env(d));
        int st = c.wait(20s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_EQ(d.marker(), want);
    }
    test::Child fourth({d.bin}, offline_env(d));
    int st = fourth.wait(20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    EXPECT_TRUE(test::read_file(d.bin) == old_bytes);
    EXPECT_EQ(d.marker(), "none");
    EXPECT_FALSE(d.has(".prev"));

    // The previous executable runs as before and has nothing to count.
    test::Child back({d.bin}, offline_env(d));
    ASSERT_TRUE(back.wait_for_output("\"msg\":\"ravo-agent starting\"", 20s)) << back.out() << back.err();
    EXPECT_NE(back.out().find(std::string("\"version\":\"") + kOldVersion + "\""), std::string::npos);
    EXPECT_EQ(d.marker(), "none");
    test::expect_clean_exit_on(back, SIGTERM);
}

TEST(UpdateProcessTest, TheAgentsOwnStartPutsThePreviousBackAfterThreeStarts) {
    Device d;
    const std::string old_bytes = test::read_file(d.bin);
    ASSERT_TRUE(d.updater()->apply(Context::background(), FileDownloader(), d.manifest(RAVO_AGENT_NEXT_BIN)));
    test::write_file(d.state + "/update-pending", "3");
    test::Child c({d.bin}, offline_env(d));
    int st = c.wait(20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st << c.out();
    EXPECT_NE(c.out().find(R"("level":"ERROR","msg":"new agent failed to become healthy; rolling back"})"),
              std::string::npos)
        << c.out();
    EXPECT_EQ(c.out().find("ravo-agent starting"), std::string::npos);  // nothing else started
    EXPECT_TRUE(test::read_file(d.bin) == old_bytes);
    EXPECT_EQ(d.marker(), "none");
}

// Restarts the agent whenever it ends with status 0, as the service manager does; with
// `always`, whatever its status, as the packaged unit's Restart=always does.
class Supervisor {
public:
    Supervisor(std::string exe, std::vector<std::string> env, bool always = false)
        : exe_(std::move(exe)), env_(std::move(env)), always_(always) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto c = std::make_shared<test::Child>(std::vector<std::string>{exe_}, env_);
                {
                    std::lock_guard lk(mu_);
                    current_ = c;
                    ++starts_;
                }
                int st = -1;
                while (st < 0) st = c->wait(100ms);
                std::lock_guard lk(mu_);
                outputs_ += c->out();
                statuses_.push_back(st);
                if (!always_ && (!WIFEXITED(st) || WEXITSTATUS(st) != 0)) return;
            }
        });
    }
    ~Supervisor() {
        stop_ = true;
        {
            std::lock_guard lk(mu_);
            if (current_) current_->signal(SIGTERM);
        }
        thread_.join();
    }
    int starts() const {
        std::lock_guard lk(mu_);
        return starts_;
    }
    // Output of every run so far, the current one included.
    std::string output() const {
        std::lock_guard lk(mu_);
        return outputs_ + (current_ ? current_->out() : "");
    }
    std::vector<int> statuses() const {
        std::lock_guard lk(mu_);
        return statuses_;
    }

private:
    std::string exe_;
    std::vector<std::string> env_;
    const bool always_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::shared_ptr<test::Child> current_;
    int starts_ = 0;
    std::string outputs_;
    std::vector<int> statuses_;
    std::thread thread_;
};

bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return fn();
}

// The agent's answer to the command `id`, once it came; empty when none came. Every command
// is answered by the end of the agent's deadline for it, however long the work takes on a
// loaded machine (an update downloads, checks and trial-runs a 70 MB build here).
std::string answer_to(const test::FakeWorker& worker, std::string_view id) {
    const std::string tag = R"("command_id":")" + std::string(id) + "\"";
    std::string answer;
    (void)eventually(
        [&] {
            for (const auto& msg : worker.received()) {
                if (msg.find(tag) != std::string::npos) answer = msg;
            }
            return !answer.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(agent::Pacing{}.command_deadline + 30s));
    return answer;
}

TEST(UpdateProcessTest, UpdatedByCommandTheAgentComesBackAsTheNewVersionAndConfirmsIt) {
    Device d;
    test::FakeWorker worker;
    test::trusted_ca();  // sets SSL_CERT_FILE, which the agent inherits
    const std::string next_bytes = test::read_file(RAVO_AGENT_NEXT_BIN);
    worker.on_http([&](const test::HttpRequest& r) {
        if (r.target == "/files/agent-next") return test::HttpReply{200, next_bytes};
        return test::HttpReply{404, ""};
    });
    ASSERT_TRUE(identity::save(d.state, {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
    auto env = offline_env(d);
    env.push_back("RAVO_WORKER_URL=" + worker.url());
    env.push_back("RAVO_HEARTBEAT=1s");

    Supervisor sup(d.bin, env);
    ASSERT_TRUE(worker.wait_sessions(1, 30s));
    auto m = d.manifest(RAVO_AGENT_NEXT_BIN, worker.url() + "/files/agent-next");
    worker.send(R"({"type":"command","command":{"id":"u1","type":"update_agent","args":)" + json::to_json(m).value() +
                "}}");

    const std::string answer = answer_to(worker, "u1");
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find(R"("status":"completed")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("message":"updated; restarting agent")"), std::string::npos) << answer;

    // The first run ends with status 0, the supervisor starts the new executable, which
    // reconnects and confirms itself.
    ASSERT_TRUE(worker.wait_sessions(2, 60s));
    ASSERT_TRUE(eventually([&] { return sup.output().find("update confirmed healthy") != std::string::npos; }, 30s))
        << sup.output();
    ASSERT_GE(sup.statuses().size(), 1u);
    EXPECT_TRUE(WIFEXITED(sup.statuses()[0]) && WEXITSTATUS(sup.statuses()[0]) == 0) << sup.statuses()[0];
    EXPECT_EQ(sup.starts(), 2);
    const auto out = sup.output();
    EXPECT_NE(out.find(std::string(R"("msg":"ravo-agent starting","version":")") + kNextVersion), std::string::npos);
    EXPECT_NE(out.find(std::string(R"("msg":"update confirmed healthy","version":")") + kNextVersion),
              std::string::npos);
    bool hello_of_next = false;
    for (const auto& msg : worker.received()) {
        if (msg.find(R"("type":"hello")") != std::string::npos &&
            msg.find(std::string(R"("agent_version":")") + kNextVersion) != std::string::npos) {
            hello_of_next = true;
        }
    }
    EXPECT_TRUE(hello_of_next);
    EXPECT_EQ(version_of(d.bin), std::string(kNextVersion) + "\n");
    EXPECT_EQ(d.marker(), "none");
    EXPECT_FALSE(d.has(".prev"));
    EXPECT_FALSE(d.has(".new"));
}

// A copy of a real executable whose ELF header names another machine type: signed like
// any build, but the kernel refuses to run it.
std::string for_another_machine(const std::string& exe) {
    std::string elf = test::read_file(exe);
    const unsigned host = static_cast<unsigned char>(elf[18]) | static_cast<unsigned char>(elf[19]) << 8;
    const unsigned other = host == 183 ? 62 : 183;  // aarch64, or x86-64 on aarch64
    elf[18] = static_cast<char>(other & 0xff);
    elf[19] = static_cast<char>(other >> 8);
    return elf;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A running agent whose update loop checks every few hundred milliseconds is offered, in
// turn, a build whose manifest names another version than its own, a build for another
// machine and a build that dies at every start. It keeps (or gets back) its own
// executable, says why for each, and downloads none of them a second time.
TEST(UpdateProcessTest, TheUpdateLoopTriesEachBadBuildOnceAndKeepsItsOwnExecutable) {
    test::FakeWorker worker;
    test::trusted_ca();
    Device d;
    copy_exe(RAVO_AGENT_EAGER_BIN, d.bin);  // the real agent, its first check at once
    const std::string own = test::read_file(d.bin);
    struct Build {
        std::string name, version, bytes;
        std::string sha256, signature;  // made once: the agent asks for the manifest every 200 ms
    };
    auto build = [&](std::string name, std::string version, std::string bytes) {
        std::string sha256 = test::sha256_hex(bytes), signature = d.key.sign_base64(bytes);
        return Build{std::move(name), std::move(version), std::move(bytes), std::move(sha256), std::move(signature)};
    };
    const Build builds[] = {
        build("mislabelled", "2026.12.16", test::read_file(RAVO_AGENT_NEXT_BIN)),
        build("foreign", kNextVersion, for_another_machine(RAVO_AGENT_NEXT_BIN)),
        build("crashing", kNextVersion, test::read_file(RAVO_AGENT_BROKEN_BIN)),
    };
    std::mutex mu;
    const Build* offered = nullptr;  // guarded by mu
    // The worker's thread may still be answering the agent when the test ends: it is offered
    // nothing more, after what it is doing, before the builds go.
    struct Withdraw {
        std::mutex& mu;
        const Build*& offered;
        ~Withdraw() {
            std::lock_guard lk(mu);
            offered = nullptr;
        }
    } withdraw{mu, offered};
    worker.on_http([&](const test::HttpRequest& r) -> test::HttpReply {
        std::lock_guard lk(mu);
        if (!offered) return {404, ""};
        if (r.target == "/manifest.json") {
            update::Manifest m{offered->version, worker.url() + "/files/" + offered->name + "?sig=s3cr3t",
                               offered->sha256, offered->signature, ""};
            return {200, json::to_json(m).value()};
        }
        if (r.target == "/files/" + offered->name + "?sig=s3cr3t") return {200, offered->bytes};
        return {404, ""};
    });
    auto requests_for = [&](const std::string& target) {
        int n = 0;
        for (const auto& r : worker.requests()) n += r.target.starts_with(target);
        return n;
    };
    ASSERT_TRUE(identity::save(d.state, {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
    auto env = offline_env(d);
    env.push_back("RAVO_WORKER_URL=" + worker.url());
    env.push_back("RAVO_HEARTBEAT=1s");
    env.push_back("RAVO_UPDATE_URL=" + worker.url() + "/manifest.json");
    env.push_back("RAVO_UPDATE_INTERVAL=200ms");
    Supervisor sup(d.bin, env, true);
    ASSERT_TRUE(worker.wait_sessions(1, 60s));

    const std::string refusals[] = {
        "version mismatch: manifest says 2026.12.16, executable says 2026.12.16-next",
        "new executable does not run: start " + d.bin + ".new: exec format error",
        "rolled back: not confirmed within its starts",
    };
    for (std::size_t i = 0; i < std::size(builds); ++i) {
        const Build& b = builds[i];
        SCOPED_TRACE(b.name);
        const int sessions_before = worker.sessions();
        {
            std::lock_guard lk(mu);
            offered = &b;
        }
        // Left alone from then on: logged once, and several checks later still fetched once.
        ASSERT_TRUE(eventually(
            [&] { return sup.output().find("\"reason\":\"" + refusals[i]) != std::string::npos; }, 120s))
            << sup.output();
        const int manifests = requests_for("/manifest.json");
        ASSERT_TRUE(eventually([&] { return requests_for("/manifest.json") >= manifests + 3; }, 30s));
        EXPECT_EQ(requests_for("/files/" + b.name), 1);
        EXPECT_EQ(count(sup.output(), R"("msg":"agent update refused before; not installing it again","version":")" +
                                          b.version + R"(","sha256":")" + b.sha256),
                  1u);
        if (b.name != "crashing") {
            EXPECT_NE(sup.output().find(R"("level":"WARN","msg":"update check","err":")" + refusals[i]),
                      std::string::npos);
            EXPECT_EQ(sup.starts(), 1);  // the same process ran on
        } else {
            // Installed, it died at each of its starts until the fourth put this one back.
            const auto st = sup.statuses();
            ASSERT_EQ(st.size(), 5u);
            EXPECT_TRUE(WIFEXITED(st[0]) && WEXITSTATUS(st[0]) == 0);
            for (int k = 1; k <= 3; ++k) EXPECT_TRUE(WIFEXITED(st[k]) && WEXITSTATUS(st[k]) == 1) << st[k];
            EXPECT_TRUE(WIFEXITED(st[4]) && WEXITSTATUS(st[4]) == 3) << st[4];
            EXPECT_TRUE(worker.wait_sessions(sessions_before + 1, 60s));
        }
        EXPECT_TRUE(test::read_file(d.bin) == own);
        EXPECT_FALSE(d.has(".new"));
    }
    // An operator asking for an update now is told why nothing is installed.
    worker.send(R"({"type":"command","command":{"id":"u1","type":"update_agent","args":{}}})");
    const std::string answer = answer_to(worker, "u1");
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find(R"("status":"failed")"), std::string::npos) << answer;
    EXPECT_NE(answer.find("version " + std::string(kNextVersion) + " was refused before (rolled back"),
              std::string::npos)
        << answer;
    EXPECT_EQ(sup.output().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(version_of(d.bin), std::string(kOldVersion) + "\n");
}

}  // namespace
}  // namespace ravo
