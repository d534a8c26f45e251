#include "agent/agent.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdio>
#include <thread>

#include "agent/version.h"
#include "base/file.h"
#include "base/http.h"
#include "base/text.h"
#include "docker/engine.h"
#include "telemetry/telemetry.h"

namespace ravo::agent {
namespace {

constexpr Duration kDefaultReconcileInterval = std::chrono::minutes(5);
constexpr Duration kDefaultUpdateInterval = std::chrono::hours(6);

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

Agent::Agent(Parts parts) : p_(std::move(parts)), dl_(p_.cloud) {
    if (!p_.console) p_.console = &write_stderr;
    if (!p_.exit) p_.exit = &exit_process;
    step();
}

void Agent::step(Duration wait) {
    // The longest the main task goes between steps when nothing is wrong: a session's
    // reads see a frame at least every heartbeat interval, and every call it makes is
    // bounded well below this.
    const Duration hb = p_.cfg.heartbeat_interval > Duration::zero() ? p_.cfg.heartbeat_interval
                                                                      : std::chrono::seconds(30);
    progress_.step(std::max<Duration>(std::chrono::minutes(3), 4 * hb) + wait);
}

records::Inventory Agent::inventory(const Context& ctx) const {
    return telemetry::inventory(ctx, p_.host, p_.eng.get(), version());
}

cloud::StatusReport Agent::status_now() {
    // A fresh deadline: a status report is work for the worker, not for this process.
    auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(10));
    cloud::StatusReport r;
    r.inventory = inventory(ctx);
    // A Docker version in the inventory means the daemon answered a moment ago.
    r.telemetry = telemetry::collect(ctx, p_.host, p_.eng.get(), p_.cfg.state_dir, telemetry::process_cpu(),
                                     !r.inventory.docker_version.empty());
    if (p_.rec) {
        r.app = p_.rec->app();
        r.containers = p_.rec->containers(ctx);
    } else {
        r.app.state = "idle";
    }
    cancel();
    note_app(r.app);
    // Each heartbeat's time only where a write costs no wear.
    if (p_.status && p_.status->in_ram()) {
        note([now = format_rfc3339(Time::now_utc())](RunState& s) { s.last_heartbeat = now; });
    }
    return r;
}

void Agent::note_app(const records::AppState& app) const {
    note([&app](RunState& s) {
        s.reconciler_state = app.state;
        s.message = app.message;
        s.applied_release = app.actual_release;
    });
}

void Agent::note_update() const {
    if (!p_.upd) return;
    auto marker = file::read(p_.upd->pending_path());
    std::int64_t starts = 0;
    if (marker) {
        const std::string_view digits = text::trim(*marker);
        (void)std::from_chars(digits.data(), digits.data() + digits.size(), starts);
    }
    note([pending = marker.has_value(), starts](RunState& s) {
        s.update_pending = pending;
        s.update_starts = starts;
    });
}

void Agent::start_reconcile(const Context& ctx, Duration interval) {
    std::thread([self = shared_from_this(), ctx] { self->p_.rec->reconcile(ctx, *self); }).detach();
    std::thread([self = shared_from_this(), ctx, interval] {
        while (sleep(ctx, interval)) self->p_.rec->reconcile(ctx, *self);
    }).detach();
}

void Agent::start_updates(const Context& ctx, Duration interval) {
    std::thread([self = shared_from_this(), ctx, interval] {
        const auto& p = self->p_;
        (void)sleep(ctx, p.pacing.update_first + self->draw(Duration::zero(), p.pacing.update_first_spread));
        // Drawn anew each time, so that checks started together drift apart.
        const Duration spread = interval / 100 * Pacing::kUpdateSpreadPercent;
        const Duration shortest = interval - spread;
        const Duration longest = interval > Duration::max() - spread ? Duration::max() : interval + spread;
        while (!ctx.done()) {
            auto r = p.upd->check(ctx, self->dl_, p.cfg.update_manifest_url);
            if (!r.status) {
                p.log.warn("update check", {{"err", r.status.error()}});
            } else if (r.attempted) {
                p.exit(0);
                return;
            }
            (void)sleep(ctx, self->draw(shortest, longest));
        }
    }).detach();
}

namespace {

// A non-positive interval would run its loop back to back; the default is what was meant.
Duration positive_or(const log::Logger& log, std::string_view what, Duration interval, Duration fallback) {
    if (interval > Duration::zero()) return interval;
    log.warn(std::string(what) + " interval not positive; using the default",
             {{"interval", interval}, {"default", fallback}});
    return fallback;
}

}  // namespace

bool token_in_clear(std::string_view worker_url) {
    auto url = http::parse_url(worker_url);
    if (!url || url->tls()) return false;
    if (text::equal_fold(url->host, "localhost")) return false;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(url->host, ec);
    if (ec) return true;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
    }
    return !addr.is_loopback();
}

int run(const config::Config& cfg, const Context& ctx, const log::Logger& log, const Notifier& notifier,
        const Pacing& pacing) {
    (void)file::mkdir_all(cfg.state_dir, 0750);  // later writes report their own failures

    const auto chosen = docker::choose_socket(ctx, cfg.docker_sock, cfg.docker_sock_set, cfg.podman_sock);
    if (chosen.found) log.info("using Podman's socket; the Docker socket does not answer", {{"sock", chosen.sock}});
    auto eng = std::make_shared<docker::Engine>(chosen.sock);
    if (auto st = eng->ping(ctx); !st) {
        log.warn("Docker Engine not reachable; will keep retrying", {{"sock", chosen.sock}});
    }
    // The compose version probe starts now, so that the first reports may already carry it.
    (void)eng->known_compose_version();
    std::shared_ptr<update::Updater> upd;
    if (auto made = update::Updater::make(version(), cfg.state_dir, cfg.update_public_key, log); !made) {
        log.error("update config", {{"err", made.error()}});
    } else {
        upd = std::move(*made);
        if (upd->startup() == update::Start::rolled_back) return update::kRollbackExitStatus;
    }
    auto client = std::make_shared<cloud::Client>(cfg.worker_url, version(), log, cloud::Timeouts{},
                                                  net::Proxies::from_environment(), cfg.ws_compression);
    const auto host = telemetry::Host::system();
    records::Hardware hw = telemetry::hardware(ctx, host, eng.get());

    auto rec = std::make_shared<reconcile::Reconciler>(*eng, log, cfg.state_dir, cfg.app_root, cfg.health_timeout);
    auto status = std::make_shared<StatusFile>(cfg.status_file, log);
    status->change([](RunState& s) {
        s.pid = ::getpid();
        s.pid_start = process_start(s.pid);
        s.version = version();
        s.started = format_rfc3339(Time::now_utc());
        s.session = "starting";
        s.session_since = s.started;
    });
    auto agent = std::make_shared<Agent>(
        Agent::Parts{cfg, log, client, eng, hw, host, nullptr, pacing, rec, upd, nullptr, nullptr, status});
    agent->note_update();
    log.info("ravo-agent starting", {{"version", version()},
                                     {"worker", cfg.worker_url},
                                     {"arch", hw.arch},
                                     {"model", hw.model},
                                     {"dev", cfg.dev}});
    // Plain http stays possible for local proxies and development, but not silently.
    if (token_in_clear(cfg.worker_url)) {
        log.warn("worker URL is not encrypted; the device token would travel in the clear",
                 {{"worker", cfg.worker_url}});
    }
    agent->start_reconcile(ctx, positive_or(log, "reconcile", cfg.reconcile_interval, kDefaultReconcileInterval));
    if (upd && !cfg.update_manifest_url.empty()) {
        agent->start_updates(ctx, positive_or(log, "update", cfg.update_interval, kDefaultUpdateInterval));
    }
    // Ready does not wait for the worker or Docker: a device that cannot reach them is
    // still a started service, retrying.
    Watchdog dog(notifier, agent->progress());
    notifier.send("READY=1");
    agent->main_loop(ctx);
    return 0;
}

}  // namespace ravo::agent
