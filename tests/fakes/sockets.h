// Small socket stand-ins for faults the real parts cannot be made to show on demand: a
// unix-socket relay in front of the Docker daemon that can be cut and restored, a TCP
// relay that can stop forwarding without closing, and a loopback HTTP server with
// scripted answers for health probes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Relays every TCP connection on a loopback port to `target_port` on 127.0.0.1. `stall`
// makes the connections open at that moment stop forwarding without closing anything:
// what arrives on either side is read and thrown away, as from a proxy whose other side
// hung. Connections made later are relayed as before. A `rate` (bytes a second) makes
// what the client sends go on no faster, as over a slow link.
class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t target_port, std::uint64_t rate = 0);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    std::uint16_t port() const { return port_; }
    void stall();
    int accepted() const;
    // Connections whose client closed its side, counted once each.
    int closed_by_client() const;
    // Bytes passed on so far, all connections: from the client, and to it.
    std::uint64_t bytes_up() const { return up_.load(); }
    std::uint64_t bytes_down() const { return down_.load(); }

private:
    struct Link;
    void relay(const std::shared_ptr<Link>& link);

    std::uint16_t target_;
    std::uint64_t rate_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Link>> links_;
    int accepted_ = 0;
    int closed_by_client_ = 0;
    std::atomic<std::uint64_t> up_{0};
    std::atomic<std::uint64_t> down_{0};
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A plain HTTP/1.1 server on 127.0.0.1: each request's target goes to `answer`, which
// gives the whole response head and body to write; the connection is then closed.
class HttpStub {
public:
    using Answer = std::function<std::string(const std::string& target)>;
    // What follows the answer, piece by piece with `pause` before each, until it gives ""
    // or the client stops taking it; `sent` counts what it gave so far on this
    // connection. A body that never ends is made as it goes, never held whole.
    using More = std::function<std::string(const std::string& target, std::uint64_t sent)>;
    explicit HttpStub(Answer answer, More more = {}, std::chrono::milliseconds pause = {});
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    int hits() const { return hits_.load(); }
    // A response with `status`, optional Location header and an empty body.
    static std::string reply(int status, const std::string& location = "");

private:
    void serve(int c, const std::string& target);

    Answer answer_;
    More more_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> hits_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// An HTTP proxy that knows only CONNECT, for what tinyproxy cannot show: its BasicAuth
// takes letters, digits and "-._" only. It keeps the credentials each request carried
// (Proxy-Authorization, Base64-decoded) and tunnels to the port asked for on 127.0.0.1,
// answering 502 when nothing listens there.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    std::uint16_t port() const { return port_; }
    std::string url() const;
    // "user:password" as each request carried it, in order; "" for one without any.
    std::vector<std::string> credentials() const;

private:
    void serve(int c);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::string> credentials_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Writes all of `bytes` to a socket; false when the peer stopped taking them.
bool send_all(int fd, std::string_view bytes);

// An address (such as "::1" or "127.0.0.2") and port on this machine that silently
// drops every attempt to connect, as a route that swallows packets: a listener whose
// backlog is full and which never accepts.
class DeadAddress {
public:
    DeadAddress(const std::string& address, std::uint16_t port);
    ~DeadAddress();
    DeadAddress(const DeadAddress&) = delete;
    DeadAddress& operator=(const DeadAddress&) = delete;

private:
    int listener_ = -1;
    int filler_ = -1;
};

// A loopback TCP port that nothing listens on (bound, then released).
std::uint16_t closed_port();

// A loopback TCP port whose connections the kernel takes in, and nothing ever reads or
// answers them.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ravo::test
