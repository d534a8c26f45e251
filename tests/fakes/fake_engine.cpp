/*
 * Listens on a Unix socket and answers each request head with whatever the handler returns. One
 * thread accepts and starts a thread per connection; that thread records the head, calls the
 * handler without holding the lock, then writes the reply, its further pieces, or hangs. The lock
 * guards the records, the open descriptors and the thread list. Stopping sets a flag, shuts the
 * sockets down and joins the acceptor before the connection threads.
 */
#include "fakes/fake_engine.h"

#include "fakes/sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ravo::docker::test {

Reply answer(int status, const std::string& body) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body};
}

FakeEngine::FakeEngine(std::string sock, Handler handler) : sock_(std::move(sock)), handler_(std::move(handler)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("fake engine: cannot listen on " + sock_);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeEngine::~FakeEngine() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        // Shutdown makes a read blocked in a connection thread return, so the joins below can
        // finish; closing is left to that thread.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Only the acceptor adds to threads_, so once it is joined the list can be walked without the
    // lock.
    acceptor_.join();
    ::close(listener_);
    for (auto& t : threads_) t.join();
    ::unlink(sock_.c_str());
}

std::vector<std::string> FakeEngine::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeEngine::accept_loop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lk(mu_);
        // Checked under the lock: either the destructor finds this descriptor in open_, or the
        // flag is seen here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connections_;
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeEngine::serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            continue;
        }
        // The head keeps its last CRLF but not the blank line: for "GET / HTTP/1.1" and no
        // headers, end is 14, 16 bytes are kept and 18 erased.
        std::string head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        {
            std::lock_guard lk(mu_);
            requests_.push_back(head);
        }
        Reply r = handler_(head);
        bool sent = ravo::test::send_all(fd, r.bytes);
        while (sent && r.more) {
            if (r.pause.count() > 0) {
                std::unique_lock lk(mu_);
                if (stopped_.wait_for(lk, r.pause, [this] { return stopping_.load(); })) break;
            }
            const std::string piece = r.more();
            if (piece.empty()) break;
            sent = ravo::test::send_all(fd, piece);
        }
        if (r.more && !sent) break;  // the client went away
        if (r.hang) {
            std::unique_lock lk(mu_);
            stopped_.wait(lk, [this] { return stopping_.load(); });
            break;
        }
        if (r.close) break;
    }
    // Removed and closed under one lock, so the destructor never shuts down a number the system
    // has since reused.
    std::lock_guard lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
}

}  // namespace ravo::docker::test
