// Remote commands: each on a thread of its own under a deadline, answered on the session
// that was live when it started.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "docker/engine.h"

namespace ravo::agent {
namespace {

struct Message {
    std::string message;
    static constexpr auto json_fields() { return std::tuple{json::field("message", &Message::message)}; }
};

struct Failure {
    std::string error;
    static constexpr auto json_fields() { return std::tuple{json::field("error", &Failure::error)}; }
};

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";

}  // namespace

std::string last_line(std::string_view text) {
    text = text::trim(text);
    auto nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

Status Agent::spawn(std::function<void()> fn) const {
    try {
        if (p_.start_thread) {
            p_.start_thread(std::move(fn));
        } else {
            std::thread(std::move(fn)).detach();
        }
        return {};
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

void Agent::refuse(const records::Command& cmd, const std::shared_ptr<cloud::Session>& s,
                   const std::string& why) const {
    p_.log.warn("command not run", {{"type", cmd.type}, {"id", cmd.id}, {"err", why}});
    if (s) (void)s->command_result(cmd.id, kFailed, Failure{why});
}

void Agent::on_command(records::Command cmd) {
    std::shared_ptr<cloud::Session> s;
    bool room = false;
    {
        std::lock_guard lk(mu_);
        s = session_;
        room = commands_ < kMaxCommands;
        if (room) ++commands_;
    }
    if (!room) return refuse(cmd, s, "too many commands in flight (" + std::to_string(kMaxCommands) + ")");
    // The session's reader must not wait for a command, so each runs on its own thread.
    auto done = [this] {
        std::lock_guard lk(mu_);
        --commands_;
    };
    auto st = spawn([self = shared_from_this(), cmd, done] {
        self->handle_command(cmd);
        done();
    });
    if (!st) {
        done();
        refuse(cmd, s, "command could not be started: " + st.error().message());
    }
}

void Agent::handle_command(const records::Command& cmd) {
    // A fresh deadline: a command is the worker's work, and a shutdown does not cut it short.
    ScopedCancel scope(with_timeout(Context::background(), p_.pacing.command_deadline));
    const Context& ctx = scope.ctx();
    std::shared_ptr<cloud::Session> s;
    {
        std::lock_guard lk(mu_);
        s = session_;
    }
    p_.log.info("command", {{"type", cmd.type}, {"id", cmd.id}});

    auto reply = [&](std::string_view status, const auto& result) {
        if (s) (void)s->command_result(cmd.id, status, result);  // lost when the session has ended
    };
    auto answer = [&](const Status& st, std::string message) {
        if (st) {
            reply(kCompleted, Message{std::move(message)});
        } else {
            reply(kFailed, Failure{st.error().message()});
        }
    };
    const auto& t = cmd.type;
    const Status no_app = fail(reconcile::kNoApplication);

    if (t == "logs") {
        // A setting beyond what a line count can hold asks for everything there is.
        const int lines = static_cast<int>(std::clamp<std::int64_t>(p_.cfg.log_lines, 0, INT32_MAX));
        auto out = p_.rec ? p_.rec->logs(ctx, lines) : docker::Output{"", no_app};
        if (!out.status) return reply(kFailed, Failure{out.status.error().message()});
        if (s) (void)s->logs(cmd.id, out.text);
    } else if (t == "prune") {
        auto out = p_.eng ? p_.eng->prune(ctx) : docker::Output{"", fail("docker CLI not found")};
        answer(out.status, last_line(out.text));
    } else if (t == "redeploy") {
        if (!p_.rec) return reply(kCompleted, Message{"reconciling"});
        // The pass's thread exists before the answer, so a pass that cannot start is not
        // answered "reconciling"; it waits for the answer, so no report of it overtakes
        // the answer. Not bound by the command's deadline: a pass ends on its own terms.
        auto answered = std::make_shared<std::promise<void>>();
        auto st = spawn([self = shared_from_this(), go = answered->get_future().share()] {
            go.wait();
            self->p_.rec->reconcile(Context::background(), *self);
        });
        if (!st) return reply(kFailed, Failure{"reconcile could not be started: " + st.error().message()});
        reply(kCompleted, Message{"reconciling"});
        answered->set_value();
    } else if (t == "stop_app") {
        answer(p_.rec ? p_.rec->stop(ctx) : no_app, "application stopped; reconcile will restart it");
    } else if (t == "restart_app") {
        answer(p_.rec ? p_.rec->restart(ctx) : no_app, "application restarted");
    } else if (t == "diagnostics") {
        reply(kCompleted, p_.rec ? p_.rec->diagnostics(ctx) : reconcile::Diagnostics{});
    } else if (t == "update_agent") {
        update_agent(ctx, cmd, s);
    } else {
        reply(kFailed, Failure{"unknown command " + t});
    }
}

void Agent::update_agent(const Context& ctx, const records::Command& cmd, const std::shared_ptr<cloud::Session>& s) {
    auto reply = [&](std::string_view status, const auto& result) {
        if (s) (void)s->command_result(cmd.id, status, result);
    };
    if (!p_.upd) return reply(kFailed, Failure{"updates not configured"});
    const update::Manifest m = update::lenient_manifest(cmd.args.bytes);
    Status st;
    if (!m.url.empty()) {
        st = p_.upd->apply(ctx, dl_, m);
    } else {
        // Telling the operator why nothing can be fetched says more than a success that
        // changed nothing.
        if (p_.cfg.update_manifest_url.empty()) return reply(kFailed, Failure{"no update manifest url configured"});
        if (!p_.upd->has_key()) return reply(kFailed, Failure{"no update public key configured"});
        auto r = p_.upd->check(ctx, dl_, p_.cfg.update_manifest_url);
        st = std::move(r.status);
        if (st && !r.attempted) {
            // A build that failed here before is not tried again unasked: its manifest in
            // the command's arguments is how an operator insists.
            if (!r.held_back.empty()) {
                return reply(kFailed, Failure{r.held_back + "; send its manifest with the command to try it again"});
            }
            return reply(kCompleted, Message{"agent is up to date"});
        }
    }
    if (!st) return reply(kFailed, Failure{st.error().message()});
    reply(kCompleted, Message{"updated; restarting agent"});
    std::this_thread::sleep_for(p_.pacing.exit_after_answer);  // lets the answer leave
    p_.exit(0);
}

}  // namespace ravo::agent
