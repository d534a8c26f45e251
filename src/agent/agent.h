// The running agent: start-up, the main loop between enrollment and sessions, and the
// agent's side of the session.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/random.h"
#include "cloud/client.h"
#include "records/records.h"
#include "cloud/session.h"
#include "config/config.h"
#include "identity/identity.h"
#include "reconcile/reconciler.h"
#include "telemetry/telemetry.h"
#include "agent/notify.h"
#include "agent/status_file.h"
#include "update/updater.h"

namespace ravo::docker {
class Engine;
}

namespace ravo::agent {

// The answer of `ravo-agent status`.
std::string status_text(const config::Config& cfg);

// A process-wide context cancelled by the first SIGINT or SIGTERM. Must be made
// before any other thread starts, so that every thread inherits the blocked signals.
class SignalContext {
public:
    // `notifier` hears "STOPPING=1" as soon as a signal arrives; it must outlive the process.
    explicit SignalContext(const Notifier& notifier);
    ~SignalContext();
    SignalContext(const SignalContext&) = delete;
    SignalContext& operator=(const SignalContext&) = delete;
    const Context& ctx() const { return scope_.ctx; }

private:
    Scope scope_;
};

// Waits the agent makes between attempts; tests shorten them.
struct Pacing {
    Duration enroll_retry = std::chrono::seconds(5);
    // The wait after a failed attempt is drawn from [back-off/2, back-off]; the back-off
    // starts here and doubles after each wait.
    Duration backoff_start = std::chrono::seconds(1);
    Duration backoff_cap = std::chrono::seconds(60);  // doubling stops once reached
    // The wait after a session that was up is drawn from [backoff_start, this]: when a
    // worker restarts, its devices must not all come back in the same second.
    Duration after_session_max = std::chrono::seconds(15);
    // After the device was removed but its identity file could not be removed, so that
    // a refused token is not retried back to back.
    Duration clear_failed_wait = std::chrono::seconds(60);
    // A refused device token removes the identity only once every attempt for this long
    // was refused: a short fault at the worker must not unpair the fleet.
    Duration token_rejected_window = std::chrono::minutes(10);
    // The clock that measures that window; empty: the steady clock.
    std::function<Clock::time_point()> clock;
    // Bounds the inventory sent with a pairing request, as a status report's is bounded.
    Duration inventory_deadline = std::chrono::seconds(10);
    // From start-up to the first update check, plus a drawn delay of up to
    // `update_first_spread`, so that devices powered up together do not check together.
    Duration update_first = std::chrono::seconds(120);
    Duration update_first_spread = std::chrono::seconds(60);
    // Each later wait is the update interval, give or take this share of it, drawn.
    static constexpr int kUpdateSpreadPercent = 10;
    // Draws a wait from [lo, hi]; empty: the agent's own random source.
    std::function<Duration(Duration lo, Duration hi)> draw;
    // From the answer of a successful "update_agent" to the end of the process.
    Duration exit_after_answer = std::chrono::milliseconds(500);
    // Bounds each remote command.
    Duration command_deadline = std::chrono::minutes(5);
};

// The control-plane client as the updater's way to the network.
class ClientDownloader final : public update::Downloader {
public:
    explicit ClientDownloader(std::shared_ptr<cloud::Client> c) : c_(std::move(c)) {}
    Result<std::string> download(const Context& ctx, std::string_view url, std::int64_t limit) const override {
        return c_->download(ctx, url, limit);
    }
    Status download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                       const update::Sink& sink) const override {
        return c_->download_to(ctx, url, limit, sink);
    }

private:
    std::shared_ptr<cloud::Client> c_;
};

// Ends the process with a status, the way the agent does after an update: output
// flushed, no static destructors under the feet of other threads.
[[noreturn]] void exit_process(int status);

// The record of the running agent, shared by its tasks for the life of the process.
class Agent : public cloud::Handler, public reconcile::Reporter, public std::enable_shared_from_this<Agent> {
public:
    struct Parts {
        config::Config cfg;
        log::Logger log;
        std::shared_ptr<cloud::Client> cloud;
        std::shared_ptr<docker::Engine> eng;  // may be absent in tests
        records::Hardware hw;
        telemetry::Host host;
        // Console text for a person; standard error unless a test captures it.
        std::function<void(std::string_view)> console;
        Pacing pacing;
        // Absent in tests that need no application: the state is then "idle".
        std::shared_ptr<reconcile::Reconciler> rec;
        // Absent when updates could not be set up.
        std::shared_ptr<update::Updater> upd;
        // Ends the process; tests record the status instead.
        std::function<void(int status)> exit;
        // Runs a task on a thread of its own, throwing std::system_error when none can be
        // started; empty for a detached std::thread. Tests stand in a thread limit here.
        std::function<void(std::function<void()>)> start_thread;
        // The agent's account of itself for `ravo-agent check`; absent in tests that do
        // not read it.
        std::shared_ptr<StatusFile> status;
    };
    explicit Agent(Parts parts);

    // Pairs the device: shows a code, polls, saves the identity. No error after
    // enrollment or when the code expired; the context's error when it ended.
    Status enroll(const Context& ctx);
    // Runs sessions with back-off until the context ends or the device is removed.
    void run_session(const Context& ctx, const identity::Identity& id);
    // Alternates between enrollment and sessions until the context ends.
    void main_loop(const Context& ctx);

    // cloud::Handler
    void on_command(records::Command cmd) override;
    void on_desired_state(records::DesiredState state) override;
    cloud::StatusReport status_now() override;
    void on_activity() override { step(); }

    // reconcile::Reporter: sends a deployment report now, or keeps it for the next session.
    // Only the newest kMaxKeptReports are kept: a device offline for months with a failing
    // release would otherwise grow by a report every pass and flood the worker on return.
    void report(records::DeploymentReport r) override;
    static constexpr std::size_t kMaxKeptReports = 100;
    // Commands running at once; one more is answered "failed" without a thread, so that
    // a flood of commands cannot exhaust the threads or memory of a small device.
    static constexpr int kMaxCommands = 8;

    // The start-up pass and the reconcile loop, each on a thread of its own; the loop's
    // first pass comes one interval after the start, the next one interval after the
    // previous pass ended.
    void start_reconcile(const Context& ctx, Duration interval);
    // The update loop on a thread of its own: a check `update_first` and a drawn part of
    // `update_first_spread` after the start, then one every `interval` give or take
    // kUpdateSpreadPercent; the process ends after an install.
    void start_updates(const Context& ctx, Duration interval);

    const Parts& parts() const { return p_; }
    // Whether an installed self-update still waits for its confirmation, and its starts,
    // into the status file.
    void note_update() const;
    // The main task's progress, for the service manager's watchdog.
    const Progress& progress() const { return progress_; }

private:
    // The main task took a step and may now be quiet for `wait` more than its usual bound.
    void step(Duration wait = Duration::zero());
    void on_connected(const std::shared_ptr<cloud::Session>& s, const identity::Identity& id);
    // Changes the status file's record, when there is one.
    void note(const std::function<void(RunState&)>& fn) const {
        if (p_.status) p_.status->change(fn);
    }
    // The application's state as the reconciler has it now, into the status file.
    void note_app(const records::AppState& app) const;
    // A wait drawn from [lo, hi], from the pacing's draw or the agent's own source.
    Duration draw(Duration lo, Duration hi);
    records::Inventory inventory(const Context& ctx) const;
    void handle_command(const records::Command& cmd);
    // Starts `fn` on a thread of its own; an error when no thread could be started.
    Status spawn(std::function<void()> fn) const;
    // Answers a command that is not run, at once, on the live session.
    void refuse(const records::Command& cmd, const std::shared_ptr<cloud::Session>& s, const std::string& why) const;
    void update_agent(const Context& ctx, const records::Command& cmd, const std::shared_ptr<cloud::Session>& s);

    Parts p_;
    ClientDownloader dl_;
    Progress progress_;
    Random random_;
    // Held while reports are sent, so that those kept offline leave before any newer one.
    std::mutex report_order_;
    std::mutex mu_;
    std::shared_ptr<cloud::Session> session_;        // guarded by mu_
    std::deque<records::DeploymentReport> pending_;  // guarded by mu_
    std::size_t dropped_ = 0;  // reports dropped since the last session; guarded by mu_
    int commands_ = 0;         // commands running; guarded by mu_
};

// The last line of a command's output, white space at both ends of the whole text ignored.
std::string last_line(std::string_view text);

// True for a plain http or ws worker URL whose host is not a loopback address: the
// device token would cross the network unencrypted.
bool token_in_clear(std::string_view worker_url);

// Builds the agent's parts from the configuration and runs it until the context ends;
// answers the process's exit status.
// `notifier` hears "READY=1" once start-up is done and watchdog pings while the main task
// makes progress.
// `pacing` is the agent's own unless a test build shortens it.
int run(const config::Config& cfg, const Context& ctx, const log::Logger& log, const Notifier& notifier,
        const Pacing& pacing = {});

}  // namespace ravo::agent
