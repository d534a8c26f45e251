/*
 * Runs scripted servers and relays on loopback ports and unix sockets, with blocking descriptors
 * served by background threads. The TCP classes with an accepting thread share accept_each, which
 * hands each connection to a callback, and stop_accepting, which ends that loop. Teardown follows
 * one order: stop accepting, shut down what is still open to wake blocked threads, join them, and
 * only then close the descriptors they used. In SocketRelay the threads close their own
 * descriptors instead. Lists and counts shared between threads are guarded by each object's mu_,
 * while stop flags and byte counters are atomic.
 */
#include "fakes/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ravo::test {
namespace {

// Gives a listening or a connected descriptor. A failure to listen throws, since the test cannot
// go on, but a failure to connect gives -1, because a target that is down is an ordinary case for
// the relay.
int unix_socket(const std::string& path, bool listen_on) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    // A socket file left at the path would make bind fail, so it is removed first. This is also
    // what lets the relay listen on the same path again.
    if (listen_on) {
        ::unlink(path.c_str());
        if (::bind(fd, sa, sizeof addr) != 0 || ::listen(fd, 64) != 0) throw std::runtime_error("relay: listen");
        return fd;
    }
    if (::connect(fd, sa, sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Passes bytes both ways between `a` and `b` until either side ends or fails.
void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (bool open = true; open;) {
        // There is no timeout, so a quiet pair waits here until a peer ends or another thread
        // shuts one of the sockets down.
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            // Hangups and errors show up in revents although only POLLIN was asked for; the read
            // below then returns 0 or -1 and ends the loop.
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                open = false;
                break;
            }
            if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) open = false;
        }
    }
}

}  // namespace

// The socket is already listening when the constructor returns, so a client may connect at once.
SocketRelay::SocketRelay(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
    listen();
}

// After cut no thread is added, because accept_loop compares listener_ under the lock first. That
// is why threads_ can be walked here without holding mu_, which the relay threads still need in
// order to finish.
SocketRelay::~SocketRelay() {
    cut();
    for (auto& t : threads_) t.join();
}

void SocketRelay::listen() {
    std::lock_guard lk(mu_);
    listener_ = unix_socket(path_, true);
    // The descriptor is captured by value because cut and restore change listener_ while the loop
    // runs. The loop owns its descriptor and closes it on the way out.
    threads_.emplace_back([this, fd = listener_] { accept_loop(fd); });
}

// Call it after cut: listen overwrites listener_, and cut can shut down only the listener stored
// there.
void SocketRelay::restore() { listen(); }

void SocketRelay::cut() {
    std::lock_guard lk(mu_);
    // Shutting down wakes the accept4 that is blocked on this listener, which closing alone would
    // not do. The accept loop then closes the descriptor.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    listener_ = -1;
    ::unlink(path_.c_str());
    // This only wakes the relay threads; each one closes its own pair, and its later erase from
    // the emptied list does nothing.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    open_.clear();
}

void SocketRelay::accept_loop(int listener) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        // Connecting happens before the lock is taken, so a slow target does not hold up cut.
        int d = unix_socket(target_, false);
        std::lock_guard lk(mu_);
        // A cut may have come between accept4 and the lock, and this pair would then miss its
        // shutdown. The comparison also holds after a restore: the old listener stays open until
        // this loop ends, so the new one has another number.
        if (d < 0 || listener_ != listener) {
            ::close(c);
            if (d >= 0) ::close(d);
            continue;
        }
        open_.push_back(c);
        open_.push_back(d);
        threads_.emplace_back([this, c, d] { relay(c, d); });
    }
    ::close(listener);
}

void SocketRelay::relay(int a, int b) {
    pump(a, b);
    // Removal and close happen under one lock, so cut cannot shut down a number that the kernel
    // has meanwhile given to another socket.
    std::lock_guard lk(mu_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
}

namespace {

// `narrow`: segments and a receive window of a real link rather than of loopback,
// whose 64 KiB segments let the sender's kernel take in megabytes at once.
int loopback_listener(std::uint16_t& port, bool narrow = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because accepted connections take these options over from the listener
    // and the segment size is announced during the handshake.
    if (narrow) {
        const int mss = 1400, rcvbuf = 16 << 10;
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    // The port stays 0, which asks the kernel for a free one; getsockname then reads back the
    // number it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int loopback_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the connections on `listener` one by one until it is shut down or `stopping` is set.
void accept_each(int listener, const std::atomic<bool>& stopping, const std::function<void(int)>& take) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A connection that slips in after stopping was set is closed here and not handed on. The
        // callback runs on this thread, so the next connection waits until it returns.
        if (c < 0 || stopping) {
            if (c >= 0) ::close(c);
            return;
        }
        take(c);
    }
}

// A request's head and what came with it, or as much as arrived before the peer stopped.
std::string read_head(int c) {
    std::string head;
    char buf[4096];
    // The whole text is searched after each read, since the blank line may arrive split over two
    // reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

// Ends the loop of accept_each running on `acceptor`, and the listener.
void stop_accepting(int listener, std::atomic<bool>& stopping, std::thread& acceptor) {
    // The flag goes first, so that the loop finds it set however accept4 returns. The close comes
    // after the join, so the number cannot be reused while the loop still accepts on it.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
}

}  // namespace

// One relayed connection, shared by links_ and its relay thread. The descriptors are set before
// that thread starts; stalled is atomic because stall changes it while the thread reads it without
// the lock.
struct TcpRelay::Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> stalled{false};
};

TcpRelay::TcpRelay(std::uint16_t target_port, std::uint64_t rate) : target_(target_port), rate_(rate) {
    listener_ = loopback_listener(port_, rate > 0);
    acceptor_ = std::thread([this] {
        accept_each(listener_, stopping_, [this](int c) {
            auto link = std::make_shared<Link>();
            link->client = c;
            link->server = loopback_connect(target_);
            std::lock_guard lk(mu_);
            // Counted before the target's answer is looked at, so accepted() includes connections
            // that were dropped because nothing listened there.
            ++accepted_;
            if (link->server < 0) {
                ::close(c);
                return;
            }
            links_.push_back(link);
            threads_.emplace_back([this, link] { relay(link); });
        });
    });
}

// Once the acceptor is joined, links_ and threads_ no longer grow. The relay threads are joined
// outside the lock, because each takes mu_ before it ends. Links that ended earlier still hold
// their descriptors, so closing them here closes each one once.
TcpRelay::~TcpRelay() {
    stop_accepting(listener_, stopping_, acceptor_);
    {
        std::lock_guard lk(mu_);
        for (auto& l : links_) {
            ::shutdown(l->client, SHUT_RDWR);
            ::shutdown(l->server, SHUT_RDWR);
        }
    }
    for (auto& t : threads_) t.join();
    for (auto& l : links_) {
        ::close(l->client);
        ::close(l->server);
    }
}

void TcpRelay::stall() {
    std::lock_guard lk(mu_);
    for (auto& l : links_) l->stalled = true;
}

int TcpRelay::accepted() const {
    std::lock_guard lk(mu_);
    return accepted_;
}

int TcpRelay::closed_by_client() const {
    std::lock_guard lk(mu_);
    return closed_by_client_;
}

void TcpRelay::relay(const std::shared_ptr<Link>& link) {
    char buf[65536];
    pollfd fds[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
    bool client_closed = false;
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t forwarded = 0;  // from the client, for the rate
    // What the rate lets through from the client now; the client's bytes wait in its
    // socket meanwhile, so that the kernel slows the sender down.
    const auto allowance = [&]() -> std::size_t {
        if (rate_ == 0) return sizeof buf;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        // At 100000 bytes a second, 250 ms give 25000 bytes due; with 20000 already forwarded,
        // 5000 may go now. Time in which the client sent nothing still counts, so it may catch up
        // afterwards, one buffer per read at most.
        const std::uint64_t due = rate_ * static_cast<std::uint64_t>(us.count()) / 1000000;
        return static_cast<std::size_t>(std::min<std::uint64_t>(due > forwarded ? due - forwarded : 0, sizeof buf));
    };
    for (bool open = true; open && !stopping_;) {
        // With the allowance used up, POLLIN is not asked for, as waiting client bytes would make
        // poll return at once and spin. The short 2 ms wait then rechecks the allowance; the 50 ms
        // one only bounds how late stopping_ is noticed.
        fds[0].events = allowance() > 0 ? POLLIN : 0;
        if (::poll(fds, 2, fds[0].events != 0 ? 50 : 2) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            const std::size_t room = i == 0 ? allowance() : sizeof buf;
            // A hangup is reported even with no events asked for. Reading zero bytes would return
            // 0 and look like the client's end, so the read waits until there is room.
            if (room == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, room);
            if (i == 0 && n > 0) forwarded += static_cast<std::uint64_t>(n);
            if (n <= 0) {
                // The destructor sets stopping_ before it shuts the sockets down, so the ends it
                // causes itself are not counted as the client's.
                client_closed = i == 0 && !stopping_;
                open = false;
                break;
            }
            if (link->stalled) continue;  // taken in and dropped: the sender sees it acknowledged
            // Counted before it is passed on, so a peer that has the bytes finds them counted.
            (i == 0 ? up_ : down_) += static_cast<std::uint64_t>(n);
            if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) open = false;
        }
    }
    std::lock_guard lk(mu_);
    if (client_closed) ++closed_by_client_;
    // The sockets close only when the relay goes: a stalled link must keep its peers
    // waiting rather than tell them it ended.
    if (!link->stalled) {
        ::shutdown(link->client, SHUT_RDWR);
        ::shutdown(link->server, SHUT_RDWR);
    }
}

HttpStub::HttpStub(Answer answer, More more, std::chrono::milliseconds pause)
    : answer_(std::move(answer)), more_(std::move(more)), pause_(pause) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] {
        accept_each(listener_, stopping_, [this](int c) {
            const std::string req = read_head(c);
            // "GET /health HTTP/1.1" has its spaces at 3 and 11, so the target is the 7 characters
            // from 4, "/health". Without two spaces the target is empty, and the request is still
            // counted and answered.
            auto sp1 = req.find(' ');
            auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
            std::string target = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            // Counted before the answer goes out, so a client that has its answer finds the hit
            // counted.
            ++hits_;
            serve(c, target);
            ::close(c);
        });
    });
}

void HttpStub::serve(int c, const std::string& target) {
    // An empty more_ means that the answer is the whole response.
    if (!send_all(c, answer_(target)) || !more_) return;
    // stopping_ is checked between pieces, so an endless body does not keep the destructor waiting
    // in its join.
    for (std::uint64_t sent = 0; !stopping_;) {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        const std::string piece = more_(target, sent);
        if (piece.empty() || !send_all(c, piece)) return;
        sent += piece.size();
    }
}

HttpStub::~HttpStub() { stop_accepting(listener_, stopping_, thread_); }

std::string HttpStub::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpStub::reply(int status, const std::string& location) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!location.empty()) r += "Location: " + location + "\r\n";
    return r + "\r\n";
}

ConnectProxy::ConnectProxy() {
    listener_ = loopback_listener(port_);
    acceptor_ = std::thread([this] {
        accept_each(listener_, stopping_, [this](int c) {
            std::lock_guard lk(mu_);
            open_.push_back(c);
            // Each client gets its own thread, because a tunnel lasts as long as its two ends keep
            // it open and would block the acceptor.
            threads_.emplace_back([this, c] { serve(c); });
        });
    });
}

ConnectProxy::~ConnectProxy() {
    stop_accepting(listener_, stopping_, acceptor_);
    {
        std::lock_guard lk(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since serve takes mu_ to record credentials.
    for (auto& t : threads_) t.join();
    for (int fd : open_) ::close(fd);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::credentials() const {
    std::lock_guard lk(mu_);
    return credentials_;
}

// Handles one client from request to the end of its tunnel. The client socket is only shut down
// here, never closed: its number stays in open_ for the destructor. An incomplete head leaves no
// entry in credentials_.
void ConnectProxy::serve(int c) {
    const std::string head = read_head(c);
    if (head.find("\r\n\r\n") == std::string::npos) return;
    // "Proxy-Authorization: Basic <Base64>", its name in any case.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string userinfo;
    const std::string field = "\r\nproxy-authorization: basic ";
    // Lowering the case keeps the length, so a position found in lower fits head. The value is cut
    // from head because case matters in Base64; searching from at + 2 skips the line break that
    // starts the field.
    if (const auto at = lower.find(field); at != std::string::npos) {
        const std::string b64 = head.substr(at + field.size(), head.find("\r\n", at + 2) - at - field.size());
        std::string out(b64.size(), '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        // The decoder counts the padding's bytes too.
        const auto pad = static_cast<int>(b64.size() - b64.find_last_not_of('=') - 1);
        // "YTo=" decodes to a count of 3 with one pad character, which leaves the 2 bytes "a:". A
        // failed decode returns -1, and the max turns that into an empty string.
        out.resize(static_cast<size_t>(std::max(n - pad, 0)));
        userinfo = out;
    }
    {
        std::lock_guard lk(mu_);
        credentials_.push_back(userinfo);
    }
    // "CONNECT host:port HTTP/1.1": the port after the target's last ":".
    int target = -1;
    if (head.starts_with("CONNECT ")) {
        // In "CONNECT [::1]:8443 HTTP/1.1" the target ends at the space at 18, and the search back
        // from there finds the colon at 13, past those inside the brackets. atoi stops at the
        // space. The host is ignored, as the tunnel goes to loopback.
        const auto colon = head.rfind(':', head.find(' ', 8));
        target = loopback_connect(static_cast<std::uint16_t>(std::atoi(head.c_str() + colon + 1)));
    }
    if (target < 0) {
        send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
        if (send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n")) pump(c, target);
        ::close(target);
    }
    ::shutdown(c, SHUT_RDWR);
}

bool send_all(int fd, std::string_view bytes) {
    for (size_t off = 0; off < bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

SilentPort::SilentPort() { listener_ = loopback_listener(port_); }

SilentPort::~SilentPort() { ::close(listener_); }

DeadAddress::DeadAddress(const std::string& address, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // IPv6 is tried first, then IPv4, both over the same zeroed storage. The family and length
    // come from the form that parses, and the socket calls below use them for either.
    if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else {
        throw std::runtime_error("dead address: bad address " + address);
    }
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of none still takes one connection in; once it waits there, the kernel
    // drops every further SYN without a word, and the caller's attempts just go unanswered.
    if (::bind(listener_, sa, len) != 0 || ::listen(listener_, 0) != 0 || ::connect(filler_, sa, len) != 0) {
        ::close(listener_);
        ::close(filler_);
        // The destructor does not run when the constructor throws, so both sockets are closed
        // before this.
        throw std::runtime_error("dead address: cannot occupy " + address + ":" + std::to_string(port));
    }
}

DeadAddress::~DeadAddress() {
    ::close(filler_);
    ::close(listener_);
}

// The socket is bound to a port the kernel picks but never listens. Once it is closed the number
// is free for others, so use it soon.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace ravo::test
