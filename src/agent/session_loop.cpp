#include "agent/agent.h"

#include <thread>

namespace ravo::agent {

void Agent::run_session(const Context& ctx, const identity::Identity& id) {
    Duration backoff = p_.pacing.backoff_start;
    // When the current run of refused attempts began; any other outcome ends the run.
    // (A flag beside a plain time point: g++ -Os reports an optional one as maybe unset.)
    bool refusing = false;
    Clock::time_point refused_since{};
    while (!ctx.done()) {
        step();
        note([](RunState& s) {
            if (s.session == "connecting") return;
            s.session = "connecting";
            s.session_since = format_rfc3339(Time::now_utc());
        });
        bool was_up = false;
        auto ended = p_.cloud->connect(ctx, id.token, shared_from_this(), p_.cfg.heartbeat_interval,
                                       [&](std::shared_ptr<cloud::Session> s) {
                                           on_connected(s, id);
                                           was_up = true;
                                       });
        {
            std::lock_guard lk(mu_);
            session_.reset();
        }
        Error err = ended ? Error("session ended") : ended.error();
        note([&err](RunState& s) {
            s.session = "disconnected";
            s.session_since = format_rfc3339(Time::now_utc());
            s.last_error = err.message();
        });
        bool removed = is(err, cloud::kErrUnpaired);
        if (is(err, cloud::kErrTokenRejected)) {
            const auto now = p_.pacing.clock ? p_.pacing.clock() : Clock::now();
            if (!refusing) refused_since = now;
            refusing = true;
            removed = now - refused_since >= p_.pacing.token_rejected_window;
        } else {
            refusing = false;
        }
        if (removed) {
            p_.log.warn("device removed from the control plane; returning to enrollment", {{"reason", err}});
            if (auto st = identity::clear(p_.cfg.state_dir); !st) {
                // The identity stays, so the next session meets the same refusal: wait
                // instead of hammering the worker.
                p_.log.error("identity file cannot be removed", {{"err", st.error()}});
                step(p_.pacing.clear_failed_wait);
                (void)sleep(ctx, p_.pacing.clear_failed_wait);
            }
            return;
        }
        if (ctx.done()) return;
        // Until then a refusal is an ordinary failed attempt, its status in the log.
        if (is(err, cloud::kErrTokenRejected)) err = Error::wrap("HTTP 401: ", err);
        // Drawn, so that a fleet that lost its worker at once does not come back at once.
        Duration wait;
        if (was_up) {
            backoff = p_.pacing.backoff_start;
            wait = draw(backoff, p_.pacing.after_session_max);
        } else {
            wait = draw(backoff / 2, backoff);
        }
        p_.log.info("connection lost; reconnecting", {{"err", err}, {"in", wait}});
        step(wait);
        (void)sleep(ctx, wait);
        if (backoff < p_.pacing.backoff_cap) backoff *= 2;
    }
}

Duration Agent::draw(Duration lo, Duration hi) {
    return p_.pacing.draw ? p_.pacing.draw(lo, hi) : random_.between(lo, hi);
}

void Agent::on_connected(const std::shared_ptr<cloud::Session>& s, const identity::Identity& id) {
    step();
    {
        std::lock_guard order(report_order_);
        std::deque<records::DeploymentReport> taken;
        std::size_t dropped = 0;
        {
            std::lock_guard lk(mu_);
            session_ = s;
            taken.swap(pending_);
            std::swap(dropped, dropped_);
        }
        // One line per gap, once its total is known, rather than one per dropped report.
        if (dropped > 0) {
            p_.log.warn("deployment reports dropped while offline; sending the newest ones",
                        {{"dropped", dropped}, {"kept", taken.size()}});
        }
        while (!taken.empty()) {
            if (auto st = s->deployment_result(taken.front()); !st) {
                // The session is breaking: what is left waits for the next one, in order.
                p_.log.warn("report", {{"err", st.error()}});
                std::lock_guard lk(mu_);
                for (auto it = taken.rbegin(); it != taken.rend(); ++it) pending_.push_front(std::move(*it));
                // Reports that failed meanwhile may have joined them: the bound still holds.
                while (pending_.size() > kMaxKeptReports) {
                    pending_.pop_front();
                    ++dropped_;
                }
                break;
            }
            taken.pop_front();
        }
    }
    if (p_.upd) p_.upd->healthy();
    note([](RunState& r) {
        r.session = "connected";
        r.session_since = format_rfc3339(Time::now_utc());
    });
    note_update();
    p_.log.info("connected", {{"device_id", id.device_id}});
}

void Agent::report(records::DeploymentReport r) {
    // Every change of the application's state comes with a report: the status file follows.
    if (p_.rec) note_app(p_.rec->app());
    std::lock_guard order(report_order_);
    std::unique_lock lk(mu_);
    if (auto s = session_) {
        lk.unlock();
        auto st = s->deployment_result(r);
        if (st) return;
        // The session is breaking: the report waits for the next one.
        p_.log.warn("report", {{"err", st.error()}});
        lk.lock();
    }
    if (r.status == "applying") return;  // outdated by the report that follows it
    if (pending_.size() >= kMaxKeptReports) {
        pending_.pop_front();
        ++dropped_;
    }
    pending_.push_back(std::move(r));
}

void Agent::on_desired_state(records::DesiredState state) {
    if (!p_.rec || !p_.rec->set(state)) return;
    p_.log.info("desired state", {{"version", state.version}});
    // A fresh context: a shutdown signal does not cut a release off half-way, and the
    // process does not wait for the pass either.
    auto st = spawn([self = shared_from_this()] { self->p_.rec->reconcile(Context::background(), *self); });
    if (!st) {
        // The state is stored; the periodic pass applies it.
        p_.log.warn("reconcile pass could not be started", {{"version", state.version}, {"err", st.error()}});
    }
}

void Agent::main_loop(const Context& ctx) {
    while (!ctx.done()) {
        step();
        auto id = identity::load(p_.cfg.state_dir);
        if (!id) {
            auto st = enroll(ctx);
            // The code is spent, expired or claimed: no reader may pair with it now.
            note([](RunState& s) {
                s.pairing_code.clear();
                s.pairing_expires.clear();
                s.portal_link.clear();
            });
            if (!st) {
                if (ctx.done()) return;
                p_.log.warn("enrollment failed; retrying", {{"err", st.error()}});
                step(p_.pacing.enroll_retry);
                (void)sleep(ctx, p_.pacing.enroll_retry);
            }
            continue;
        }
        run_session(ctx, *id);
    }
}

}  // namespace ravo::agent
