#include "agent/agent.h"

#include <unistd.h>

#include <thread>

#include "agent/version.h"
#include "base/file.h"
#include "docker/engine.h"
#include "telemetry/telemetry.h"

namespace ravo::agent {
namespace {

constexpr Duration kDefaultReconcileInterval = std::chrono::minutes(5);

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

Agent::Agent(Parts parts) : p_(std::move(parts)) {
    if (!p_.console) p_.console = &write_stderr;
}

records::Inventory Agent::inventory(const Context& ctx) const {
    return telemetry::inventory(ctx, p_.host, p_.eng.get(), version());
}

cloud::StatusReport Agent::status_now() {
    // A fresh deadline: a status report is work for the worker, not for this process.
    auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(10));
    cloud::StatusReport r;
    r.inventory = inventory(ctx);
    r.telemetry = telemetry::collect(ctx, p_.host, p_.eng.get(), p_.cfg.state_dir);
    if (p_.rec) {
        r.app = p_.rec->app();
        r.containers = p_.rec->containers(ctx);
    } else {
        r.app.state = "idle";
    }
    cancel();
    return r;
}

void Agent::start_reconcile(const Context& ctx, Duration interval) {
    std::thread([self = shared_from_this(), ctx] { self->p_.rec->reconcile(ctx, *self); }).detach();
    std::thread([self = shared_from_this(), ctx, interval] {
        while (sleep(ctx, interval)) self->p_.rec->reconcile(ctx, *self);
    }).detach();
}

int run(const config::Config& cfg, const Context& ctx, const log::Logger& log) {
    (void)file::mkdir_all(cfg.state_dir, 0750);  // later writes report their own failures

    auto eng = std::make_shared<docker::Engine>(cfg.docker_sock);
    if (auto st = eng->ping(ctx); !st) {
        log.warn("Docker Engine not reachable; will keep retrying", {{"sock", cfg.docker_sock}});
    }
    auto client = std::make_shared<cloud::Client>(cfg.worker_url, version(), log);
    const auto host = telemetry::Host::system();
    records::Hardware hw = telemetry::hardware(ctx, host, eng.get());

    auto rec = std::make_shared<reconcile::Reconciler>(*eng, log, cfg.state_dir, cfg.app_root, cfg.health_timeout);
    auto agent = std::make_shared<Agent>(Agent::Parts{cfg, log, client, eng, hw, host, nullptr, {}, rec});
    log.info("ravo-agent starting", {{"version", version()},
                                     {"worker", cfg.worker_url},
                                     {"arch", hw.arch},
                                     {"model", hw.model},
                                     {"dev", cfg.dev}});
    Duration interval = cfg.reconcile_interval;
    if (interval <= Duration::zero()) {
        // Passes back to back would keep Docker busy for nothing.
        interval = kDefaultReconcileInterval;
        log.warn("reconcile interval not positive; using the default",
                 {{"interval", cfg.reconcile_interval}, {"default", interval}});
    }
    agent->start_reconcile(ctx, interval);
    agent->main_loop(ctx);
    return 0;
}

}  // namespace ravo::agent
