#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "agent/agent.h"
#include "agent/version.h"
#include "config/config.h"

int main(int argc, char** argv) {
    using namespace ravo;
    const config::Config cfg = config::load();
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "version" || verb == "status") {
        std::string out = verb == "version" ? std::string(agent::version()) + "\n" : agent::status_text(cfg);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    agent::SignalContext signals;
    const log::Logger logger;
    int code = agent::run(cfg, signals.ctx(), logger);
    // Other threads may still run: end without static destructors under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
