/*
 * Reports the agent's state to the service manager over a Unix datagram socket. The main task
 * records its current deadline in Progress; the Watchdog thread reads it and pings through
 * Notifier while it holds. Watchdog keeps references to both, so they must outlive it.
 */
#include "agent/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ravo::agent {

Notifier::Notifier(std::string socket_path, Duration watchdog)
    : path_(std::move(socket_path)), watchdog_(watchdog) {}

Notifier Notifier::from_environment() {
    const char* sock = std::getenv("NOTIFY_SOCKET");
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    Notifier n;
    if (sock && (sock[0] == '/' || sock[0] == '@')) n.path_ = sock;
    long long us = 0;
    long long for_pid = 0;
    // A period meant for another process is ignored; without WATCHDOG_PID it counts as ours.
    const bool ours = !pid || (std::from_chars(pid, pid + std::strlen(pid), for_pid).ec == std::errc{} &&
                               for_pid == static_cast<long long>(::getpid()));
    if (n.enabled() && usec && ours && std::from_chars(usec, usec + std::strlen(usec), us).ec == std::errc{} &&
        us > 0) {
        n.watchdog_ = std::chrono::microseconds(us);
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return n;
}

void Notifier::send(std::string_view state) const {
    if (path_.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // An abstract name is delimited by this length alone: "@abc" adds 4 bytes to the offset, while
    // "/a/b" adds 4 and its terminating zero.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    if (path_[0] == '@') {
        addr.sun_path[0] = '\0';  // an abstract name: no terminating zero is counted
    } else {
        ++len;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
}

void Progress::step(Duration bound) {
    // Relaxed order is enough, since no other data is published through this value.
    until_.store((Clock::now() + bound).time_since_epoch().count(), std::memory_order_relaxed);
}

bool Progress::alive() const {
    return Clock::now().time_since_epoch().count() < until_.load(std::memory_order_relaxed);
}

Watchdog::Watchdog(const Notifier& n, const Progress& p)
    : n_(n), p_(p), stop_(with_cancel(Context::background())) {
    if (n_.watchdog() <= Duration::zero()) return;
    thread_ = std::thread([this, ctx = stop_.ctx] {
        const Duration every = n_.watchdog() / 2;
        // The first check comes before the first wait; a 30 s period then gives one every 15 s.
        do {
            if (p_.alive()) n_.send("WATCHDOG=1");
        } while (sleep(ctx, every));
    });
}

Watchdog::~Watchdog() {
    // Cancelling first ends the sleep, so the join does not wait out half a period.
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
}

}  // namespace ravo::agent
