// The service manager's notification protocol: readiness, stopping, and watchdog pings
// that stop when the agent's main task no longer makes progress.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace ravo::agent {

// Sends datagrams to the socket the service manager named. Without one every call does
// nothing, so the agent runs the same outside a service.
class Notifier {
public:
    Notifier() = default;
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, which are then removed from the
    // environment: child processes must not talk to the service manager in our name.
    // Call before any other thread starts.
    static Notifier from_environment();
    Notifier(std::string socket_path, Duration watchdog);

    bool enabled() const { return !path_.empty(); }
    // The watchdog period asked for; zero when none.
    Duration watchdog() const { return watchdog_; }
    // One notification, such as "READY=1"; failures are ignored: the service manager
    // either hears it or restarts us.
    void send(std::string_view state) const;

private:
    std::string path_;  // a path, or "@name" for an abstract socket
    Duration watchdog_{};
};

// Tracks the main task: each step it takes says how long it may now go without another
// one (its own deadline). A task past that bound is hung, however it got there.
class Progress {
public:
    // Now, and good for `bound` from now.
    void step(Duration bound);
    // True while the last step's bound has not passed.
    bool alive() const;

private:
    std::atomic<Clock::rep> until_{0};
};

// Pings the service manager every half watchdog period for as long as the main task is
// alive; once it is not, the pings stop and the service manager restarts the agent.
class Watchdog {
public:
    Watchdog(const Notifier& n, const Progress& p);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const Notifier& n_;
    const Progress& p_;
    Scope stop_;
    std::thread thread_;
};

}  // namespace ravo::agent
