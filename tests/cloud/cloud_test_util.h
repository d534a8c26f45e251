// What the control-plane client tests share: a client aimed at a fake worker, a handler
// that records what the session hands it, and a session running on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "cloud/client.h"
#include "cloud/session.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"

namespace ravo::test {

using namespace std::chrono_literals;

// Short limits, so that tests of time-outs finish quickly.
inline cloud::Timeouts short_timeouts() {
    cloud::Timeouts t;
    t.pairing = 2s;
    t.download = 2s;
    t.handshake = 2s;
    t.send = 1s;
    t.close = 1s;
    return t;
}

inline cloud::Client make_client(const std::string& url, cloud::Timeouts t = short_timeouts(), bool compress = false) {
    trusted_ca();  // SSL_CERT_FILE must name the test CA before the client loads the store
    // No proxy whatever the machine's environment names: the worker is on loopback.
    return cloud::Client(url, "2026.09.05-local", log::discard(), t, net::Proxies(), compress);
}

class RecordingHandler : public cloud::Handler {
public:
    RecordingHandler() { report.inventory.hostname = "dev-box"; }

    void on_command(records::Command cmd) override {
        std::lock_guard lk(mu_);
        commands_.push_back(std::move(cmd));
        cv_.notify_all();
    }
    void on_desired_state(records::DesiredState st) override {
        std::lock_guard lk(mu_);
        states_.push_back(std::move(st));
        cv_.notify_all();
    }
    cloud::StatusReport status_now() override {
        std::function<void(int)> hook;
        int n;
        {
            std::lock_guard lk(mu_);
            n = ++status_calls_;
            hook = before_status;
        }
        if (hook) hook(n);
        return report;
    }

    std::vector<records::Command> commands() const {
        std::lock_guard lk(mu_);
        return commands_;
    }
    std::vector<records::DesiredState> states() const {
        std::lock_guard lk(mu_);
        return states_;
    }
    bool wait_commands(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return commands_.size() >= n; });
    }
    bool wait_states(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return states_.size() >= n; });
    }

    cloud::StatusReport report;
    // Runs at the start of every status_now with its call number (1 is the hello's).
    // Set before the session starts.
    std::function<void(int)> before_status;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<records::Command> commands_;
    std::vector<records::DesiredState> states_;
    int status_calls_ = 0;
};

// Keeps the session's reader busy with one command until released, as a desired state
// saved to an SD card busy with an image pull does; the others are recorded at once.
class HoldingHandler : public RecordingHandler {
public:
    explicit HoldingHandler(std::string held = "slow") : held_(std::move(held)) {}

    void on_command(records::Command cmd) override {
        if (cmd.id == held_) {
            std::unique_lock lk(hold_mu_);
            entered_ = true;
            hold_cv_.notify_all();
            hold_cv_.wait_for(lk, 30s, [&] { return released_; });
        }
        RecordingHandler::on_command(std::move(cmd));
    }
    // Once the hello has come, has the worker send the held command, and waits until the
    // reader is busy with it.
    bool occupy(FakeWorker& worker, std::chrono::milliseconds timeout = 5s) {
        if (!worker.wait_received(1)) return false;
        worker.send(R"({"type":"command","command":{"id":")" + held_ + R"("}})");
        std::unique_lock lk(hold_mu_);
        return hold_cv_.wait_for(lk, timeout, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lk(hold_mu_);
        released_ = true;
        hold_cv_.notify_all();
    }
    // Releases the reader when it goes out of scope, so that a failed check does not
    // leave the session's end waiting for it.
    struct [[nodiscard]] ReleaseAtEnd {
        HoldingHandler& h;
        ~ReleaseAtEnd() { h.release(); }
    };
    ReleaseAtEnd release_at_end() { return {*this}; }

private:
    const std::string held_;
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool entered_ = false;
    bool released_ = false;
};

// Client::connect on a thread of its own, as the agent's main task runs it.
class RunningSession {
public:
    RunningSession(const cloud::Client& client, std::shared_ptr<cloud::Handler> handler, Duration heartbeat,
                   std::string token = "token-1", cloud::OnConnected also = {})
        : scope_(with_cancel(Context::background())) {
        thread_ = std::thread([this, &client, handler, heartbeat, token, also] {
            auto st = client.connect(scope_.ctx(), token, handler, heartbeat, [&](std::shared_ptr<cloud::Session> s) {
                {
                    std::lock_guard lk(mu_);
                    session_ = s;
                }
                cv_.notify_all();
                if (also) also(s);
            });
            std::lock_guard lk(mu_);
            result_ = st ? Error("connect answered success") : st.error();
            done_ = true;
            cv_.notify_all();
        });
    }
    ~RunningSession() {
        scope_.cancel();
        thread_.join();
    }

    // The session handed to the connected callback, or null when none came in time.
    std::shared_ptr<cloud::Session> session(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return session_ != nullptr || done_; });
        return session_;
    }
    // What connect answered, once it has returned within `timeout`.
    std::optional<Error> result(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return done_; });
        return result_;
    }
    void cancel() { scope_.cancel(); }

private:
    ScopedCancel scope_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<cloud::Session> session_;
    std::optional<Error> result_;
    bool done_ = false;
    std::thread thread_;
};

// The session of `run` once its reader is busy with the held command; null when either
// did not come.
inline std::shared_ptr<cloud::Session> occupied(RunningSession& run, HoldingHandler& busy, FakeWorker& worker) {
    auto s = run.session();
    if (s == nullptr || !busy.occupy(worker)) return nullptr;
    return s;
}

// A fake worker, a client aimed at it and a recording handler: what most session tests
// start from. `start` runs the session.
class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() = default;
    explicit SessionFixture(FakeWorker::Options opt) : worker(std::move(opt)) {}
    void start(Duration heartbeat = std::chrono::hours(1)) { run.emplace(client, handler, heartbeat); }

    FakeWorker worker;
    cloud::Client client = make_client(worker.url());
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::optional<RunningSession> run;  // last: the session ends before the worker goes
};

// The "type" of a message the agent sent.
inline std::string type_of(const std::string& msg) {
    auto doc = json::Document::parse(msg);
    if (!doc || doc->root().kind() != json::Kind::Object) return {};
    for (size_t i = 0; i < doc->root().size(); ++i) {
        if (doc->root().member_key(i) == "type") return doc->root().member_value(i).str();
    }
    return {};
}

}  // namespace ravo::test
