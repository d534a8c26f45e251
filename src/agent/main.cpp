#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/check.h"
#include "agent/version.h"
#include "config/config.h"
#include "update/updater.h"

namespace {

// Test builds only: the default sockets, which no setting may move, from the environment,
// so that a test can show the agent finding Podman's without the system's own paths.
void test_sockets([[maybe_unused]] ravo::config::Config& cfg) {
#ifdef RAVO_TEST_SOCKETS
    if (const char* d = std::getenv("RAVO_TEST_DEFAULT_DOCKER_SOCK"); d != nullptr && !cfg.docker_sock_set) cfg.docker_sock = d;
    if (const char* p = std::getenv("RAVO_TEST_DEFAULT_PODMAN_SOCK")) cfg.podman_sock = p;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ravo;
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "check") {
        // Network lookups it gave up on may still run on threads of their own.
        agent::exit_process(agent::check_command(std::vector<std::string>(argv + 2, argv + argc), &test_sockets));
    }
    config::Config cfg = config::load();
    test_sockets(cfg);
    if (verb == "version" || verb == "status") {
        std::string out = verb == "version" ? std::string(agent::version()) + "\n" : agent::status_text(cfg);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

#ifdef RAVO_EXIT_AFTER_STARTUP
    // Test builds only: a release that dies right after its start-up check, as a broken
    // update would.
    if (auto upd = update::Updater::make(agent::version(), cfg.state_dir, cfg.update_public_key, log::discard())) {
        if ((*upd)->startup() == update::Start::rolled_back) _exit(update::kRollbackExitStatus);
    }
    _exit(1);
#endif
    // Read before any thread starts; the agent's children never see these settings.
    static const agent::Notifier notifier = agent::Notifier::from_environment();
    agent::SignalContext signals(notifier);
    const log::Logger logger;
    agent::Pacing pacing;
#ifdef RAVO_EAGER_UPDATES
    // Test builds only: the first update check comes at once, not minutes after the start.
    pacing.update_first = Duration::zero();
    pacing.update_first_spread = Duration::zero();
#endif
    int code = agent::run(cfg, signals.ctx(), logger, notifier, pacing);
    notifier.send("STOPPING=1");
    // Other threads may still run: end without static destructors under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
