#include "agent/agent.h"
#include "agent/version.h"
#include "base/file.h"
#include "identity/identity.h"

namespace ravo::agent {

int run(const config::Config& cfg, const Context& ctx, const log::Logger& log) {
    (void)file::mkdir_all(cfg.state_dir, 0750);  // later writes report their own failures

    log.info("ravo-agent starting", {{"version", version()},
                                     {"worker", cfg.worker_url},
                                     {"arch", "amd64"},
                                     {"model", "Linux host"},
                                     {"dev", cfg.dev}});

    while (!ctx.done()) {
        auto id = identity::load(cfg.state_dir);
        (void)id;
        // Enrollment and sessions come with the control-plane client.
        ctx.wait();
    }
    return 0;
}

}  // namespace ravo::agent
