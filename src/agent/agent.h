// The running agent: start-up, the main loop between enrollment and sessions.
#pragma once

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"

namespace ravo::agent {

// The answer of `ravo-agent status`.
std::string status_text(const config::Config& cfg);

// A process-wide context cancelled by the first SIGINT or SIGTERM. Must be made
// before any other thread starts, so that every thread inherits the blocked signals.
class SignalContext {
public:
    SignalContext();
    ~SignalContext();
    SignalContext(const SignalContext&) = delete;
    SignalContext& operator=(const SignalContext&) = delete;
    const Context& ctx() const { return scope_.ctx; }

private:
    Scope scope_;
};

// Runs the agent until the context ends; answers the process's exit status.
int run(const config::Config& cfg, const Context& ctx, const log::Logger& log);

}  // namespace ravo::agent
