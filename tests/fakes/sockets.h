// Small socket stand-ins for faults the real parts cannot be made to show on demand: a
// unix-socket relay in front of the Docker daemon that can be cut and restored, and a
// loopback HTTP server with scripted answers for health probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravo::test {

// Relays every connection on `path` to the socket `target`. `cut` closes the listener
// and every relayed connection, as a daemon that stopped; `restore` listens again.
class SocketRelay {
public:
    SocketRelay(std::string path, std::string target);
    ~SocketRelay();
    SocketRelay(const SocketRelay&) = delete;
    SocketRelay& operator=(const SocketRelay&) = delete;
    const std::string& path() const { return path_; }
    void cut();
    void restore();

private:
    void listen();
    void accept_loop(int listener);
    void relay(int a, int b);

    std::string path_, target_;
    std::mutex mu_;
    int listener_ = -1;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
};

// A plain HTTP/1.1 server on 127.0.0.1: each request's target goes to `answer`, which
// gives the whole response head and body to write; the connection is then closed.
class HttpStub {
public:
    using Answer = std::function<std::string(const std::string& target)>;
    explicit HttpStub(Answer answer);
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    int hits() const { return hits_.load(); }
    // A response with `status`, optional Location header and an empty body.
    static std::string reply(int status, const std::string& location = "");

private:
    Answer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> hits_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A loopback TCP port that nothing listens on (bound, then released).
std::uint16_t closed_port();

}  // namespace ravo::test
