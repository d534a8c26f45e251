// A stand-in for the Docker daemon's socket, for what the real daemon cannot be made to
// do on demand: show the request it received, hang, fail with 500, or answer bytes that
// are not a proper answer. Each connection is served on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravo::docker::test {

struct Reply {
    std::string bytes;       // written as they are
    bool close = false;      // close the connection after writing
    bool hang = false;       // write `bytes`, then nothing more, keeping the connection until stopped
    // After `bytes`, the pieces this gives are written one after another, `pause` apart,
    // until it gives "" or the client stops taking them: an answer that never ends is
    // made as it goes and never held whole.
    std::function<std::string()> more;
    std::chrono::milliseconds pause{0};
};

// Plain answers: status line, Content-Length, body.
Reply answer(int status, const std::string& body);

class FakeEngine {
public:
    using Handler = std::function<Reply(const std::string& head)>;
    // Listens on `sock` until destroyed; `handler` sees each request's head (request
    // line and headers, up to the blank line).
    FakeEngine(std::string sock, Handler handler);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    const std::string& sock() const { return sock_; }
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    std::string sock_;
    Handler handler_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::condition_variable stopped_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ravo::docker::test
