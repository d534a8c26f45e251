// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; they belong to Asio's own handoffs, and this file uses one thread per call.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "docker/transport.h"

#include "docker/engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <exception>

namespace ravo::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using unix_stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;

// As many idle connections as an HTTP client keeps per host by default.
constexpr size_t kMaxIdle = 2;

std::string reason(const error_code& ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

// Runs one asynchronous operation on `io` until it completes.
template <class Start>
error_code step(asio::io_context& io, Start&& start) {
    bool done = false;
    error_code result = asio::error::operation_aborted;
    start([&](error_code ec, auto&&...) {
        done = true;
        result = ec;
    });
    io.restart();
    while (!done && io.run_one() != 0) {
    }
    return result;
}

// A failure on a reused connection that the daemon had closed meanwhile, before any
// answer: worth one more try on a fresh connection.
bool stale(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace

Transport::~Transport() {
    for (int fd : idle_) ::close(fd);
}

size_t Transport::idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

int Transport::take_idle() {
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
        int fd = idle_.back();
        idle_.pop_back();
        // An idle connection has nothing to read; end of file or stray bytes mean the
        // daemon is done with it.
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
        ::close(fd);
    }
    return -1;
}

void Transport::put_idle(int fd) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) {
        idle_.push_back(fd);
    } else {
        ::close(fd);
    }
}

Result<Answer> Transport::get(const Context& caller, std::string_view target) {
    const std::string what = "get http://docker" + std::string(target) + ": ";
    ScopedCancel limit(with_timeout(caller, timeout_));
    const Context& ctx = limit.ctx();
    // The caller's end first, then our own limit, then what the socket said.
    auto failure = [&](const std::string& why) -> Error {
        if (auto e = caller.err()) return Error::wrap(what, *e);
        if (ctx.done()) return Error::wrap(what, Error(kTimeout));
        return Error(what + why);
    };

    try {
        for (int attempt = 0;; ++attempt) {
            if (ctx.done()) return fail(failure(""));
            asio::io_context io(1);
            unix_stream::socket s(io);
            int fd = attempt == 0 ? take_idle() : -1;
            const bool reused = fd >= 0;
            if (!reused) {
                if (sock_.size() >= sizeof(sockaddr_un::sun_path)) {
                    return fail(failure("dial unix " + sock_ + ": file name too long"));
                }
                fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) return fail(failure("dial unix " + sock_ + ": " + sys_error(errno).message()));
            }
            error_code ec;
            s.assign(unix_stream(), fd, ec);
            if (ec) {
                ::close(fd);
                return fail(failure(reason(ec)));
            }
            // Declared after the socket: unregistered before the socket goes.
            CancelHook hook = ctx.on_cancel([&io, &s] {
                asio::post(io, [&s] {
                    error_code ignored;
                    s.close(ignored);
                });
            });

            if (!reused) {
                ec = step(io, [&](auto h) { s.async_connect(unix_stream::endpoint(sock_), std::move(h)); });
                if (ec) return fail(failure("dial unix " + sock_ + ": " + reason(ec)));
            }

            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "docker");
            ec = step(io, [&](auto h) { http::async_write(s, req, std::move(h)); });
            if (ec) {
                if (reused && stale(ec) && !ctx.done()) continue;
                return fail(failure(reason(ec)));
            }

            boost::beast::flat_buffer buf;
            http::response_parser<http::string_body> parser;
            parser.body_limit(body_limit_);
            ec = step(io, [&](auto h) { http::async_read_header(s, buf, parser, std::move(h)); });
            if (ec) {
                if (reused && stale(ec) && !parser.got_some() && !ctx.done()) continue;
                return fail(failure(reason(ec)));
            }
            Answer answer;
            answer.status = parser.get().result_int();
            // An error answer's body is not wanted; the connection goes with it.
            if (answer.status >= 400) return answer;
            if (!parser.is_done()) {
                ec = step(io, [&](auto h) { http::async_read(s, buf, parser, std::move(h)); });
                if (ec) return fail(failure(reason(ec)));
            }
            answer.body = parser.release().body();
            hook.reset();
            if (!ctx.done() && parser.keep_alive() && buf.size() == 0) {
                int kept = s.release(ec);
                if (!ec) put_idle(kept);
            }
            return answer;
        }
    } catch (const std::exception& e) {
        return fail(failure(e.what()));
    }
}

}  // namespace ravo::docker
