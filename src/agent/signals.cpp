#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/agent.h"

namespace ravo::agent {

SignalContext::SignalContext(const Notifier& notifier) : scope_(with_cancel(Context::background())) {
    // A write to a socket the peer closed must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // One thread takes the signals; no work happens in a handler.
    std::thread([set, cancel = scope_.cancel, &notifier] {
        int sig = 0;
        while (sigwait(&set, &sig) == 0) {
            if (sig == SIGINT || sig == SIGTERM) {
                notifier.send("STOPPING=1");
                cancel();
                // Work that cannot be interrupted (a status sample under its own
                // deadline) must not hold the exit: end regardless after a grace period.
                std::this_thread::sleep_for(std::chrono::milliseconds(900));
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(0);
            }
        }
    }).detach();
}

SignalContext::~SignalContext() { scope_.cancel(); }

}  // namespace ravo::agent
