// Remote commands over a real session with the fake worker: the exact answers, the
// "logs" message, the application operations on the real daemon, the agent's own
// update and its loop, and answers that have no session left to go to.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "docker/engine.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "fakes/signing.h"
#include "reconcile/daemon_rig.h"
#include "support.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::read_file;
using test::write_file;

// Log lines as they arrive; tests wait for what they expect.
class Capture {
public:
    void add(std::string_view s) {
        std::lock_guard lk(mu_);
        text_ += s;
        cv_.notify_all();
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }
    bool wait_for(std::string_view needle, int count = 1, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return count_locked(needle) >= count; });
    }
    int count(std::string_view needle) const {
        std::lock_guard lk(mu_);
        return count_locked(needle);
    }

private:
    int count_locked(std::string_view needle) const {
        int n = 0;
        for (auto p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++n;
        return n;
    }
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
};

// The exit statuses the agent asked for, with the time of the first.
class Exits {
public:
    void record(int status) {
        std::lock_guard lk(mu_);
        if (list_.empty()) first_ = Clock::now();
        list_.push_back(status);
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return !list_.empty(); });
    }
    std::vector<int> list() const {
        std::lock_guard lk(mu_);
        return list_;
    }
    Clock::time_point first() const {
        std::lock_guard lk(mu_);
        return first_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<int> list_;
    Clock::time_point first_;
};

// What the worker received, each message with its arrival time and how many exits
// had been asked for by then.
class Inbox {
public:
    explicit Inbox(const Exits& exits) : exits_(exits) {}
    void add(const std::string& m) {
        std::lock_guard lk(mu_);
        list_.push_back({m, Clock::now(), exits_.list().size()});
        cv_.notify_all();
    }
    struct Entry {
        std::string text;
        Clock::time_point at;
        std::size_t exits_before = 0;
    };
    // The first message holding `needle`; an empty text when none came in time.
    Entry wait_for(std::string_view needle, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lk(mu_);
        Entry found;
        cv_.wait_for(lk, limit, [&] {
            for (const auto& e : list_) {
                if (e.text.find(needle) != std::string::npos) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> with(std::string_view needle) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& e : list_) {
            if (e.text.find(needle) != std::string::npos) out.push_back(e.text);
        }
        return out;
    }

private:
    const Exits& exits_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Entry> list_;
};

// A `docker` program that answers each kind of call from files the test writes
// (KIND.out, KIND.status) and notes every call's arguments, and its kind once it is past
// any hold. While KIND.hold exists a call of that kind waits, after creating KIND.held.
class DockerShim {
public:
    explicit DockerShim(std::string dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        write_file(path(), R"sh(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >>"$d/calls"
case "$*" in
    "system prune -f") k=prune ;;
    *" logs "*) k=logs ;;
    *" ps "*) k=ps ;;
    *" stop") k=stop ;;
    *" restart") k=restart ;;
    *) k=other ;;
esac
if [ -e "$d/$k.hold" ]; then
    : >"$d/$k.held"
    while [ -e "$d/$k.hold" ]; do sleep 0.02; done
fi
printf '%s\n' "$k" >>"$d/done"
[ -f "$d/$k.out" ] && cat "$d/$k.out"
exit "$(cat "$d/$k.status" 2>/dev/null || echo 0)"
)sh");
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }
    std::string path() const { return dir_ + "/docker"; }
    void answer(const std::string& kind, std::string_view out, int status = 0) const {
        write_file(dir_ + "/" + kind + ".out", out);
        write_file(dir_ + "/" + kind + ".status", std::to_string(status));
    }
    void hold(const std::string& kind) const {
        std::filesystem::remove(dir_ + "/" + kind + ".held");
        write_file(dir_ + "/" + kind + ".hold", "");
    }
    void release(const std::string& kind) const { std::filesystem::remove(dir_ + "/" + kind + ".hold"); }
    bool wait_held(const std::string& kind) const {
        for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            if (std::filesystem::exists(dir_ + "/" + kind + ".held")) return true;
        }
        return false;
    }
    std::string calls() const { return text_of("calls"); }
    // How many calls of `kind` went past their hold.
    int done(std::string_view kind) const {
        int n = 0;
        std::istringstream in(text_of("done"));
        for (std::string line; std::getline(in, line);) n += line == kind;
        return n;
    }

private:
    std::string text_of(const std::string& name) const {
        return std::filesystem::exists(dir_ + "/" + name) ? read_file(dir_ + "/" + name) : "";
    }
    std::string dir_;
};

std::string command(std::string_view id, std::string_view type, std::string_view args = "null") {
    std::string out = R"({"type":"command","command":{"id":)";
    json::append_string(out, id);
    out += R"(,"type":)";
    json::append_string(out, type);
    out += R"(,"args":)" + std::string(args) + R"(,"at":"2026-01-02T03:04:05Z"}})";
    return out;
}

std::string answer(std::string_view id, std::string_view status, std::string_view result) {
    return R"({"type":"command_result","command_id":")" + std::string(id) + R"(","status":")" + std::string(status) +
           R"(","result":)" + std::string(result) + "}";
}

std::string release_content(const std::string& slug) {
    reconcile::test::Draft d;
    d.id = "r1";
    d.version = "1.0";
    d.slug = slug;
    d.compose = reconcile::test::compose_file(
        reconcile::test::service("web", R"(["sh", "-c", "echo hello from web && sleep 3600"])"));
    d.services = {"web"};
    return d.json();
}

// An agent over the fake worker. By default its engine runs the shim against a socket
// nothing listens on, its reconciler has no release and it has no updater; tests
// change these members before `make`.
struct Rig {
    test::TempDir dir;
    test::FakeWorker worker;
    Capture log;
    Exits exits;
    Inbox inbox{exits};
    DockerShim shim{dir / "shim"};
    config::Config cfg;
    Pacing pacing;
    std::shared_ptr<docker::Engine> eng;
    std::shared_ptr<reconcile::Reconciler> rec;
    std::shared_ptr<update::Updater> upd;
    std::shared_ptr<Agent> agent;
    Scope scope = with_cancel(Context::background());
    std::thread runner;

    Rig() {
        test::trusted_ca();
        cfg.worker_url = worker.url();
        cfg.state_dir = dir / "state";
        cfg.app_root = dir / "apps";
        cfg.heartbeat_interval = 1h;  // the worker sees the hello and the answers only
        cfg.log_lines = 37;
        pacing.backoff_start = 10ms;
        pacing.backoff_cap = 100ms;
        pacing.after_session_max = 50ms;  // tests that drop a session see it back at once
        docker::Engine::Options o;
        o.docker_bin = shim.path();
        o.timeout = 10s;
        eng = std::make_shared<docker::Engine>(dir / "no-docker.sock", o);
        rec = reconciler();
        worker.on_message([this](const std::string& m) { inbox.add(m); });
    }
    ~Rig() {
        scope.cancel();
        if (runner.joinable()) runner.join();
        // The agent's own threads (the update loop) hold it and log into this rig: they
        // must be gone before the rig is.
        for (int i = 0; agent && agent.use_count() > 1 && i < 1000; ++i) std::this_thread::sleep_for(10ms);
    }
    std::shared_ptr<reconcile::Reconciler> reconciler() {
        return std::make_shared<reconcile::Reconciler>(*eng, logger(), cfg.state_dir, cfg.app_root, 4s,
                                                       reconcile::test::Rig::fast());
    }
    log::Logger logger() {
        return log::Logger([this](std::string_view s) { log.add(s); });
    }
    void make() {
        cloud::Timeouts t;
        t.handshake = 5s;
        t.send = 2s;
        t.close = 500ms;
        t.download = 10s;
        auto client = std::make_shared<cloud::Client>(cfg.worker_url, "1.0.0", logger(), t);
        records::Hardware hw{"Test board", "serial-1", "arm64", 512, "microsd"};
        agent = std::make_shared<Agent>(Agent::Parts{cfg, logger(), client, eng, hw, telemetry::Host::system(),
                                                     [](std::string_view) {}, pacing, rec, upd,
                                                     [this](int status) { exits.record(status); }});
    }
    // Makes the agent and runs sessions until the rig ends; true once one is up.
    bool start() {
        make();
        EXPECT_TRUE(identity::save(cfg.state_dir, {"dev-1", "token-1", worker.url(), Time::now_utc()}).has_value());
        auto id = identity::load(cfg.state_dir);
        if (!id) return false;
        runner = std::thread([this, id = *id] { agent->run_session(scope.ctx, id); });
        return log.wait_for(R"("msg":"connected")");
    }
    void desire(const std::string& content) const {
        records::DesiredState d;
        d.version = 1;
        d.content.bytes = content;
        ASSERT_TRUE(rec->set(d));
    }
    // Sends a command and answers the first message the agent sends about it.
    Inbox::Entry run(std::string_view id, std::string_view type, std::string_view args = "null") {
        worker.send(command(id, type, args));
        return inbox.wait_for(R"("command_id":")" + std::string(id) + "\"");
    }
};

TEST(CommandsTest, AnswersTable) {
    struct Case {
        const char* id;
        const char* type;
        bool release;       // a release is desired
        const char* shim;   // the shim's kind to script, or nullptr
        const char* out;    // and its output
        int status;         // and exit status
        std::string want;   // the exact message sent
        const char* call;   // the shim call made, or nullptr for none
    };
    const Case cases[] = {
        {"p1", "prune", false, "prune", "Deleted Images:\nuntagged: a\n\nTotal reclaimed space: 12MB\n\n  \n", 0,
         answer("p1", "completed", R"({"message":"Total reclaimed space: 12MB"})"), "system prune -f"},
        {"p2", "prune", false, "prune", "", 0, answer("p2", "completed", R"({"message":""})"), "system prune -f"},
        {"p3", "prune", false, "prune", "a prune operation is already running\n", 1,
         answer("p3", "failed", R"({"error":"exit status 1"})"), "system prune -f"},
        {"s1", "stop_app", false, nullptr, "", 0, answer("s1", "failed", R"({"error":"no application"})"), nullptr},
        {"s2", "restart_app", false, nullptr, "", 0, answer("s2", "failed", R"({"error":"no application"})"), nullptr},
        {"g1", "logs", false, nullptr, "", 0, answer("g1", "failed", R"({"error":"no application"})"), nullptr},
        {"d1", "diagnostics", false, nullptr, "", 0, answer("d1", "completed", R"({"docker_ok":false})"), nullptr},
        {"u1", "reboot", false, nullptr, "", 0, answer("u1", "failed", R"({"error":"unknown command reboot"})"),
         nullptr},
        {"u2", "LOGS", false, nullptr, "", 0, answer("u2", "failed", R"({"error":"unknown command LOGS"})"), nullptr},
        {"u3", "", false, nullptr, "", 0, answer("u3", "failed", R"({"error":"unknown command "})"), nullptr},
        // With a release, the operations reach Compose.
        {"g2", "logs", true, "logs", "web_1  | hello\nweb_1  | \"world\"\n", 0,
         R"({"type":"logs","command_id":"g2","logs":"web_1  | hello\nweb_1  | \"world\"\n"})",
         "logs --no-color --tail 37 --timestamps"},
        {"g3", "logs", true, "logs", "no such service\n", 2, answer("g3", "failed", R"({"error":"exit status 2"})"),
         "logs --no-color --tail 37"},
        {"s3", "stop_app", true, "stop", "Stopping web ... done\n", 0,
         answer("s3", "completed", R"({"message":"application stopped; reconcile will restart it"})"), " stop\n"},
        {"s4", "restart_app", true, "restart", "Restarting web ... done\n", 0,
         answer("s4", "completed", R"({"message":"application restarted"})"), " restart\n"},
        {"s5", "restart_app", true, "restart", "1\n2\n3\n4\n5\n6\n\n", 1,
         answer("s5", "failed", R"({"error":"compose restart: 3\n4\n5\n6"})"), " restart\n"},
        {"d2", "diagnostics", true, "ps", "{\"Service\":\"web\"}\n", 0,
         answer("d2", "completed", R"({"compose_ps":"{\"Service\":\"web\"}","docker_ok":false})"), " ps --format json"},
    };
    Rig bare;
    ASSERT_TRUE(bare.start());
    Rig with_release;
    with_release.desire(release_content("cmd-table"));
    // Compose runs in the project's directory, which a pass would have written.
    std::filesystem::create_directories(with_release.cfg.app_root + "/cmd-table");
    ASSERT_TRUE(with_release.start());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Rig& rig = c.release ? with_release : bare;
        if (c.shim) rig.shim.answer(c.shim, c.out, c.status);
        const std::size_t calls_before = rig.shim.calls().size();
        auto got = rig.run(c.id, c.type);
        EXPECT_EQ(got.text, c.want);
        const std::string calls = rig.shim.calls().substr(calls_before);
        if (c.call) {
            EXPECT_NE(calls.find(c.call), std::string::npos) << calls;
        } else {
            EXPECT_EQ(calls, "");
        }
        std::string logged = R"("level":"INFO","msg":"command","type":)";
        json::append_string(logged, c.type);
        EXPECT_EQ(rig.log.count(logged + R"(,"id":")" + c.id + "\""), 1) << rig.log.text();
    }
    // Each command was answered by exactly one message: a successful "logs" sends no
    // command result besides its "logs" message.
    for (const auto& c : cases) {
        Rig& rig = c.release ? with_release : bare;
        EXPECT_EQ(rig.inbox.with(R"("command_id":")" + std::string(c.id) + "\"").size(), 1u) << c.id;
    }
    EXPECT_TRUE(bare.inbox.with(R"("type":"deployment_result")").empty());
}

// A unix socket that takes connections and never answers, as a daemon that hangs.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentSocket() { close(); }
    // Pending connections are reset: whoever waits on them gets an error.
    void close() {
        if (fd_ < 0) return;
        ::close(std::exchange(fd_, -1));
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(CommandsTest, RedeployIsAnsweredBeforeThePassActs) {
    Rig rig;
    // A release already applied: the pass starts by asking the daemon how it runs.
    auto content = reconcile::decode_content(release_content("cmd-redeploy"));
    ASSERT_TRUE(content.has_value());
    std::filesystem::create_directories(rig.cfg.state_dir);
    write_file(rig.cfg.state_dir + "/desired.json", reconcile::encode_state({"r1", *content, {}, 1}));
    rig.rec = rig.reconciler();
    ASSERT_EQ(rig.rec->app().actual_release, "r1");
    ASSERT_TRUE(rig.start());

    SilentSocket daemon(rig.eng->sock());
    auto got = rig.run("r", "redeploy");
    EXPECT_EQ(got.text, answer("r", "completed", R"({"message":"reconciling"})"));
    // The pass is still waiting on the daemon: nothing reported, nothing changed.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(rig.inbox.with("deployment_result").empty());
    EXPECT_EQ(rig.rec->app().state, "healthy");

    // Once the daemon is gone the pass goes on and reports what it found.
    daemon.close();
    auto report = rig.inbox.wait_for(R"("type":"deployment_result")");
    EXPECT_NE(report.text.find(R"("release_id":"r1","status":"failed","message":"docker: )"), std::string::npos)
        << report.text;
    EXPECT_EQ(rig.rec->app().state, "degraded");
}

TEST(CommandsTest, AnswerOfACommandOutlivingItsSessionIsLost) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.shim.answer("prune", "Total reclaimed space: 0B\n");

    // One command still running when its session drops, one that arrives right before
    // its session closes; both finish while a later session is up.
    struct Ending {
        const char* id;
        bool drop;
    } endings[] = {{"late", true}, {"closing", false}};
    int sessions = 1;
    for (const auto& e : endings) {
        SCOPED_TRACE(e.id);
        rig.shim.hold("prune");
        rig.worker.send(command(e.id, "prune"));
        if (e.drop) {
            ASSERT_TRUE(rig.shim.wait_held("prune"));
            rig.worker.drop();
        } else {
            rig.worker.close(1000);
            ASSERT_TRUE(rig.shim.wait_held("prune"));
        }
        ASSERT_TRUE(rig.log.wait_for(R"("msg":"connected")", ++sessions));
        rig.shim.release("prune");
    }
    for (auto end = Clock::now() + 10s; rig.shim.done("prune") < 2 && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rig.shim.done("prune"), 2);
    EXPECT_EQ(rig.log.count(R"("msg":"command","type":"prune","id":"late")"), 1);
    EXPECT_EQ(rig.log.count(R"("msg":"command","type":"prune","id":"closing")"), 1);

    // Time for the lost answers to go wherever they would; the newest session still
    // answers its own commands, and only those.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.run("now", "LOGS").text, answer("now", "failed", R"({"error":"unknown command LOGS"})"));
    EXPECT_TRUE(rig.inbox.with(R"("command_id":"late")").empty());
    EXPECT_TRUE(rig.inbox.with(R"("command_id":"closing")").empty());
    EXPECT_TRUE(rig.inbox.with("Total reclaimed space").empty());
}

TEST(CommandsTest, ApplicationOperationsOnTheDaemon) {
    REQUIRE_DAEMON();
    Rig rig;
    const std::string slug = "cmd-ops-" + std::to_string(::getpid());
    rig.eng = std::make_shared<docker::Engine>(test::env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    rig.rec = rig.reconciler();
    struct Down {
        Rig& rig;
        std::string slug;
        ~Down() {
            (void)rig.eng->compose(Context::background(), rig.cfg.app_root + "/" + slug, "ravo-" + slug, {},
                                   {"down", "--remove-orphans", "--timeout", "0"});
        }
    } down{rig, slug};
    auto running = [&] {
        auto list = rig.eng->project(Context::background(), "ravo-" + slug);
        if (!list) return "error: " + list.error().message();
        std::string out;
        for (const auto& c : *list) out += reconcile::service_of(c) + "=" + c.state + ";";
        return out;
    };
    rig.desire(release_content(slug));
    reconcile::test::Reports reports;
    rig.rec->reconcile(Context::background(), reports);
    auto passed = reports.take();
    ASSERT_FALSE(passed.empty());
    ASSERT_EQ(passed.back().status, "healthy") << passed.back().message << "\n" << rig.log.text();
    ASSERT_TRUE(rig.start());

    auto logs = rig.run("l", "logs");
    EXPECT_TRUE(logs.text.starts_with(R"({"type":"logs","command_id":"l","logs":")")) << logs.text;
    EXPECT_NE(logs.text.find("hello from web"), std::string::npos) << logs.text;

    EXPECT_EQ(rig.run("s", "stop_app").text,
              answer("s", "completed", R"({"message":"application stopped; reconcile will restart it"})"));
    EXPECT_EQ(running(), "web=exited;");
    EXPECT_EQ(rig.run("r", "restart_app").text, answer("r", "completed", R"({"message":"application restarted"})"));
    EXPECT_EQ(running(), "web=running;");

    auto info = rig.eng->info(Context::background());
    ASSERT_TRUE(info.has_value());
    auto diag = rig.run("d", "diagnostics").text;
    EXPECT_TRUE(diag.starts_with(R"({"type":"command_result","command_id":"d","status":"completed",)"
                                 R"("result":{"compose_ps":")"))
        << diag;
    // The plugin's JSON lines, or the standalone program's table in their place.
    EXPECT_TRUE(diag.find(R"(\"State\":\"running\")") != std::string::npos ||
                (diag.find("_web_1 ") != std::string::npos && diag.find(" Up") != std::string::npos))
        << diag;
    EXPECT_NE(diag.find(R"(,"docker_ok":true,"docker_version":")" + info->server_version + "\""), std::string::npos)
        << diag;
}

// ---- The agent's own update.

const std::string kOldExe = "#!/bin/sh\necho 1.0.0\n";
const std::string kNewExe = "#!/bin/sh\necho 2.0.0\n";
const std::string kUnreadableManifest = R"({"version":"2.0.0","url":)";

// A running executable of version 1.0.0 and a worker that serves signed executables.
struct UpdateRig : Rig {
    test::SigningKey key;
    std::string binary = dir / "bin/ravo-agent";

    UpdateRig() {
        std::filesystem::create_directories(dir / "bin");
        write_file(binary, kOldExe);
        std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
        worker.on_http([this](const test::HttpRequest& r) -> test::HttpReply {
            if (r.target == "/agent-2.0.0") return {200, kNewExe};
            if (r.target == "/manifest-unreadable") return {200, kUnreadableManifest};
            if (r.target.starts_with("/manifest-")) return {200, manifest(r.target.substr(10), "/agent-2.0.0")};
            return {404, ""};
        });
    }
    void updater(bool with_key = true) {
        auto made = update::Updater::make_for(binary, "1.0.0", cfg.state_dir, with_key ? key.public_base64() : "",
                                              logger());
        ASSERT_TRUE(made.has_value());
        upd = *made;
    }
    // A manifest offering `version` whose executable is the one at `path`.
    std::string manifest(const std::string& version, const std::string& path, bool good_signature = true) const {
        return R"({"version":")" + version + R"(","url":")" + worker.url() + path + R"(","sha256":")" +
               test::sha256_hex(kNewExe) + R"(","signature":")" + key.sign_base64(good_signature ? kNewExe : kOldExe) +
               R"(","notes":"n","channel":1})";
    }
    int requests_for(std::string_view target) const {
        int n = 0;
        for (const auto& r : worker.requests()) n += r.target == target;
        return n;
    }
    bool installed() const { return read_file(binary) == kNewExe; }
};

TEST(CommandsTest, UpdateAgentTable) {
    enum class Upd { none, keyless, keyed };
    enum class Args { none, manifest, bad_signature };
    struct Case {
        const char* name;
        Upd upd;
        const char* configured;  // the update manifest URL's path, or ""
        Args args;
        const char* status;
        std::string result;
        bool installs;
    };
    auto decoded = json::from_json<update::Manifest>(kUnreadableManifest);
    ASSERT_FALSE(decoded.has_value());
    std::string unreadable = R"({"error":)";
    json::append_string(unreadable, "manifest: " + decoded.error().message());
    unreadable += "}";
    const Case cases[] = {
        {"no updater", Upd::none, "/manifest-2.0.0", Args::manifest, "failed", R"({"error":"updates not configured"})",
         false},
        // The configured manifest offers another version: it must not be the one installed.
        {"manifest in args", Upd::keyed, "/manifest-3.0.0", Args::manifest, "completed",
         R"({"message":"updated; restarting agent"})", true},
        {"bad signature", Upd::keyed, "", Args::bad_signature, "failed",
         R"({"error":"signature verification failed"})", false},
        {"newer version offered", Upd::keyed, "/manifest-2.0.0", Args::none, "completed",
         R"({"message":"updated; restarting agent"})", true},
        {"running version offered", Upd::keyed, "/manifest-1.0.0", Args::none, "completed",
         R"({"message":"agent is up to date"})", false},
        // A configured manifest that cannot be had is a failure, not an agent up to date.
        {"configured manifest missing", Upd::keyed, "/missing-manifest", Args::none, "failed",
         R"({"error":"download: HTTP 404"})", false},
        {"configured manifest unreadable", Upd::keyed, "/manifest-unreadable", Args::none, "failed",
         unreadable, false},
        {"no manifest url", Upd::keyed, "", Args::none, "failed",
         R"({"error":"no update manifest url configured"})", false},
        {"no key", Upd::keyless, "/manifest-2.0.0", Args::none, "failed",
         R"({"error":"no update public key configured"})", false},
        {"no key, manifest in args", Upd::keyless, "", Args::manifest, "failed",
         R"({"error":"no update public key configured"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig;
        if (c.upd != Upd::none) rig.updater(c.upd == Upd::keyed);
        if (*c.configured) rig.cfg.update_manifest_url = rig.worker.url() + c.configured;
        ASSERT_TRUE(rig.start());

        std::string args = "[]";  // not a manifest: read as an empty one
        if (c.args != Args::none) args = rig.manifest("2.0.0", "/agent-2.0.0", c.args == Args::manifest);
        auto got = rig.run("u", "update_agent", args);
        EXPECT_EQ(got.text, answer("u", c.status, c.result));
        EXPECT_EQ(got.exits_before, 0u);

        if (c.installs) {
            ASSERT_TRUE(rig.exits.wait());
            EXPECT_EQ(rig.exits.list(), std::vector<int>{0});
            // The answer had time to leave before the process was to end.
            EXPECT_GE(rig.exits.first() - got.at, 300ms);
            EXPECT_EQ(read_file(rig.binary), kNewExe);
            EXPECT_EQ(read_file(rig.binary + ".prev"), kOldExe);
            EXPECT_EQ(read_file(rig.cfg.state_dir + "/update-pending"), "0");
            EXPECT_NE(test::mode_of(rig.binary) & 0111, 0u);
        } else {
            std::this_thread::sleep_for(rig.pacing.exit_after_answer + 300ms);
            EXPECT_TRUE(rig.exits.list().empty());
            EXPECT_EQ(read_file(rig.binary), kOldExe);
            EXPECT_FALSE(std::filesystem::exists(rig.binary + ".prev"));
            EXPECT_FALSE(std::filesystem::exists(rig.binary + ".new"));
            EXPECT_FALSE(std::filesystem::exists(rig.cfg.state_dir + "/update-pending"));
        }
        if (c.args == Args::manifest) {
            EXPECT_EQ(rig.requests_for(c.configured), 0);
        }
        EXPECT_EQ(rig.requests_for("/agent-2.0.0"), c.installs || c.args == Args::bad_signature ? 1 : 0);
        EXPECT_EQ(rig.inbox.with(R"("command_id":"u")").size(), 1u);
    }
}

// A build refused here before: the command without a manifest says so and installs
// nothing; with the build's manifest, the operator's explicit choice, it is tried again.
TEST(CommandsTest, UpdateAgentLeavesARefusedBuildAloneUnlessItsManifestIsSent) {
    UpdateRig rig;
    rig.updater();
    rig.cfg.update_manifest_url = rig.worker.url() + "/manifest-2.0.0";
    ASSERT_TRUE(rig.start());
    const std::string refused = "version mismatch: manifest says 2.0.1, executable says 2.0.0";
    auto got = rig.run("u1", "update_agent", rig.manifest("2.0.1", "/agent-2.0.0"));
    EXPECT_EQ(got.text, answer("u1", "failed", R"({"error":")" + refused + R"("})"));
    got = rig.run("u2", "update_agent", "{}");
    EXPECT_EQ(got.text, answer("u2", "failed",
                               R"({"error":"version 2.0.0 was refused before ()" + refused +
                                   R"(); send its manifest with the command to try it again"})"));
    EXPECT_EQ(rig.requests_for("/agent-2.0.0"), 1);
    EXPECT_FALSE(rig.installed());
    EXPECT_TRUE(rig.exits.list().empty());

    got = rig.run("u3", "update_agent", rig.manifest("2.0.0", "/agent-2.0.0"));
    EXPECT_EQ(got.text, answer("u3", "completed", R"({"message":"updated; restarting agent"})"));
    ASSERT_TRUE(rig.exits.wait());
    EXPECT_TRUE(rig.installed());
}

TEST(CommandsTest, UpdateLoopRetriesFailuresAndEndsAfterAnInstall) {
    UpdateRig rig;
    rig.updater();
    rig.cfg.update_manifest_url = rig.worker.url() + "/manifest";
    rig.pacing.update_first = 50ms;
    rig.pacing.update_first_spread = 50ms;
    std::mutex mu;
    std::vector<Clock::time_point> checks;
    rig.worker.on_http([&](const test::HttpRequest& r) -> test::HttpReply {
        if (r.target == "/agent-2.0.0") return {200, kNewExe};
        std::size_t n = 0;
        {
            std::lock_guard lk(mu);
            checks.push_back(Clock::now());
            n = checks.size();
        }
        if (n == 1) return {500, "down"};
        if (n == 2) return {200, rig.manifest("1.0.0", "/agent-2.0.0")};  // nothing new
        return {200, rig.manifest("2.0.0", "/agent-2.0.0")};
    });
    rig.make();
    constexpr auto kInterval = 200ms;
    rig.agent->start_updates(rig.scope.ctx, kInterval);

    ASSERT_TRUE(rig.exits.wait());
    EXPECT_EQ(rig.exits.list(), std::vector<int>{0});
    EXPECT_TRUE(rig.installed());
    EXPECT_EQ(rig.log.count(R"("level":"WARN","msg":"update check","err":")"), 1) << rig.log.text();
    EXPECT_EQ(rig.log.count("HTTP 500"), 1);
    std::this_thread::sleep_for(3 * kInterval);  // no check after the install
    std::lock_guard lk(mu);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_GE(checks[1] - checks[0], kInterval / 2);
    EXPECT_GE(checks[2] - checks[1], kInterval / 2);
    EXPECT_EQ(rig.requests_for("/agent-2.0.0"), 1);
}

// The first check waits `update_first` (two minutes unless a test shortens it) and a
// drawn part of `update_first_spread` (a minute), so that a fleet restarted at once does
// not ask for its manifest in the same second.
TEST(CommandsTest, UpdateLoopWaitsBeforeItsFirstCheck) {
    EXPECT_EQ(Pacing{}.update_first, 120s);
    EXPECT_EQ(Pacing{}.update_first_spread, 60s);
    UpdateRig rig;
    rig.updater();
    rig.cfg.update_manifest_url = rig.worker.url() + "/manifest-1.0.0";
    rig.pacing.update_first = 800ms;
    rig.pacing.update_first_spread = 400ms;
    rig.make();
    const auto start = Clock::now();
    rig.agent->start_updates(rig.scope.ctx, 1h);
    for (auto end = start + 10s; rig.requests_for("/manifest-1.0.0") == 0 && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    const auto first = Clock::now() - start;
    EXPECT_EQ(rig.requests_for("/manifest-1.0.0"), 1);
    EXPECT_GE(first, 700ms);
    EXPECT_LT(first, 10s);
}

// Each wait of the update loop is drawn: the first from `update_first_spread` on top of
// `update_first`, each later one from the interval give or take a tenth; the loop waits
// what was drawn.
TEST(CommandsTest, UpdateChecksWaitDrawnSpreads) {
    UpdateRig rig;
    rig.updater();
    rig.cfg.update_manifest_url = rig.worker.url() + "/manifest-1.0.0";  // nothing new
    rig.pacing.update_first = 300ms;
    rig.pacing.update_first_spread = 1s;
    // Shared with the loop's thread, which outlives the test.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<Duration, Duration>> bounds;
        std::vector<Clock::time_point> checks;
    };
    auto seen = std::make_shared<Seen>();
    // The first draw answers 500 ms, the next two their longest wait; the fourth parks the
    // loop in a long wait that the end of the test cancels.
    rig.pacing.draw = [seen](Duration lo, Duration hi) {
        std::lock_guard lk(seen->mu);
        seen->bounds.emplace_back(lo, hi);
        seen->cv.notify_all();
        switch (seen->bounds.size()) {
            case 1: return Duration(500ms);
            case 2:
            case 3: return hi;
            default: return Duration(1h);
        }
    };
    rig.worker.on_http([seen, &rig](const test::HttpRequest&) -> test::HttpReply {
        {
            std::lock_guard lk(seen->mu);
            seen->checks.push_back(Clock::now());
        }
        return {200, rig.manifest("1.0.0", "/agent-2.0.0")};
    });
    rig.make();
    constexpr auto kInterval = 400ms;
    const auto start = Clock::now();
    rig.agent->start_updates(rig.scope.ctx, kInterval);
    std::unique_lock lk(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lk, 20s, [&] { return seen->bounds.size() >= 4; }));
    ASSERT_EQ(seen->checks.size(), 3u);
    const auto& checks = seen->checks;
    EXPECT_GE(checks[0] - start, 800ms);  // 300 ms and the 500 ms drawn
    EXPECT_GE(checks[1] - checks[0], 440ms);
    EXPECT_GE(checks[2] - checks[1], 440ms);
    const auto& bounds = seen->bounds;
    EXPECT_EQ(bounds[0], std::make_pair(Duration::zero(), Duration(1s)));
    for (size_t i = 1; i < bounds.size(); ++i) {
        EXPECT_EQ(bounds[i], std::make_pair(Duration(360ms), Duration(440ms))) << i;
    }
    EXPECT_TRUE(rig.exits.list().empty());
}

TEST(CommandsTest, SessionConfirmsAPendingUpdateOnce) {
    UpdateRig rig;
    rig.updater();
    std::filesystem::create_directories(rig.cfg.state_dir);
    write_file(rig.cfg.state_dir + "/update-pending", "1");
    write_file(rig.binary + ".prev", kOldExe);
    ASSERT_TRUE(rig.start());
    EXPECT_FALSE(std::filesystem::exists(rig.cfg.state_dir + "/update-pending"));
    EXPECT_FALSE(std::filesystem::exists(rig.binary + ".prev"));
    EXPECT_EQ(read_file(rig.binary), kOldExe);
    EXPECT_EQ(rig.log.count(R"("level":"INFO","msg":"update confirmed healthy","version":"1.0.0")"), 1);

    // A later session finds nothing to confirm.
    rig.worker.drop();
    ASSERT_TRUE(rig.log.wait_for(R"("msg":"connected")", 2));
    EXPECT_EQ(rig.log.count("update confirmed healthy"), 1);
}

TEST(CommandsTest, LastLine) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"a\nb\n\n", "b"},
        {"", ""},
        {"\n\n", ""},
        {"  x  ", "x"},
        {"one", "one"},
        {"a\n\nb", "b"},
        {"a\n\n\t\n", "a"},
        {"a\n  b  \n", "  b"},  // only the ends of the whole text are trimmed
        {"a\r\nb", "b"},
        {"a\r\nb\r\n", "b"},
        {"x\ry", "x\ry"},  // a carriage return alone ends no line
    };
    for (const auto& c : cases) EXPECT_EQ(last_line(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace ravo::agent
