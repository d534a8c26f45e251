// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; they belong to Asio's own bookkeeping, and each socket here has one user at a time.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "docker/transport.h"

#include "docker/engine.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/throw_exception.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>

namespace ravo::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using unix_stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;

// As many idle connections as an HTTP client keeps per host by default.
constexpr size_t kMaxIdle = 2;

std::string reason(const error_code& ec) {
    if (ec == http::error::buffer_overflow) return "a line of the answer is too long";
    return text::lower_first(ec.message());
}

// The sockets' owner. It is never run: every call on a socket here blocks in the kernel,
// which costs a request a few system calls instead of an event loop's round trips.
asio::io_context& sockets() {
    static auto* io = new asio::io_context(1);  // never destroyed: an Engine may outlive statics
    return *io;
}

// The throwing read of Beast's stream concept, over the one that gives an error code.
template <class Stream>
struct ThrowingRead {
    template <class Buffers>
    size_t read_some(const Buffers& b) {
        error_code ec;
        size_t n = static_cast<Stream*>(this)->read_some(b, ec);
        if (ec) boost::throw_exception(boost::system::system_error(ec));
        return n;
    }
};

// What Beast reads from and writes to. A signal handled on this thread is no failure; a
// cancellation shuts the socket down, which ends a call blocked on it.
struct Blocking : ThrowingRead<Blocking> {
    explicit Blocking(unix_stream::socket& sock) : s(sock) {}
    unix_stream::socket& s;

    using ThrowingRead::read_some;
    template <class Buffers>
    size_t read_some(const Buffers& b, error_code& ec) {
        for (;;) {
            size_t n = s.read_some(b, ec);
            if (ec != asio::error::interrupted) return n;
        }
    }
    template <class Buffers>
    size_t write_some(const Buffers& b, error_code& ec) {
        for (;;) {
            size_t n = s.write_some(b, ec);
            if (ec != asio::error::interrupted) return n;
        }
    }
    template <class Buffers>
    size_t write_some(const Buffers& b) {
        error_code ec;
        size_t n = write_some(b, ec);
        if (ec) boost::throw_exception(boost::system::system_error(ec));
        return n;
    }
};

// An inspection answer fits; a container list of a few dozen containers grows it once or twice.
constexpr size_t kUsualBody = 16 << 10;

// Keeps an answer's status and body only: Beast follows the framing (length, chunks,
// keep-alive) itself, and no header field is wanted, so none is stored.
class AnswerParser : public http::basic_parser<false> {
public:
    int status = 0;
    std::string body;

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { status = code; }
    void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    // Lengths were checked against the body limit before these are called. Without a
    // length (the daemon sends its JSON in chunks), room for a usual answer up front.
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        body.reserve(length ? static_cast<size_t>(*length) : kUsualBody);
    }
    size_t on_body_impl(boost::beast::string_view s, error_code&) override {
        body.append(s.data(), s.size());
        return s.size();
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
        const size_t want = body.size() + static_cast<size_t>(size);
        if (want > body.capacity()) body.reserve(std::max(want, 2 * body.capacity()));
    }
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, error_code&) override {
        body.append(s.data(), s.size());
        return s.size();
    }
    void on_finish_impl(error_code&) override {}
};

// A failure on a reused connection that the daemon had closed meanwhile, before any
// answer: worth one more try on a fresh connection.
bool stale(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

// Room for a whole inspection answer in one read; Beast reads at most 64 KiB at a time.
constexpr size_t kReadBuffer = 64 << 10;
// Bytes left unparsed in the read buffer: a part of the head (the parser stops at 8 KiB
// of it) or of one chunk-size line or trailer, which nothing else bounds. A daemon that
// sends an endless one fails the request instead of filling the memory.
constexpr size_t kMaxUnparsed = kReadBuffer;

// Bytes in memory handed out a piece at a time, then the end of the stream.
struct Pieces : ThrowingRead<Pieces> {
    Pieces(std::string_view bytes, size_t most) : rest(bytes), piece(most) {}
    std::string_view rest;
    size_t piece;

    using ThrowingRead::read_some;
    template <class Buffers>
    size_t read_some(const Buffers& b, error_code& ec) {
        if (rest.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        size_t n = asio::buffer_copy(b, asio::buffer(rest.data(), std::min(rest.size(), piece)));
        rest.remove_prefix(n);
        return n;
    }
};

}  // namespace

Result<Answer> read_answer(std::string_view bytes, std::uint64_t body_limit, size_t piece) {
    Pieces stream{bytes, std::max<size_t>(piece, 1)};
    boost::beast::flat_buffer buf{kMaxUnparsed};
    AnswerParser parser;
    parser.body_limit(body_limit);
    error_code ec;
    try {
        http::read_header(stream, buf, parser, ec);
        if (!ec && parser.status < 400 && !parser.is_done()) http::read(stream, buf, parser, ec);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (ec) return fail(reason(ec));
    Answer answer;
    answer.status = parser.status;
    if (answer.status < 400) answer.body = std::move(parser.body);
    return answer;
}

struct Transport::Conn {
    unix_stream::socket s{sockets()};
    boost::beast::flat_buffer buf{kMaxUnparsed};
};

Transport::Transport(std::string sock, Duration timeout, std::uint64_t body_limit)
    : sock_(std::move(sock)), timeout_(timeout), body_limit_(body_limit) {}

Transport::~Transport() = default;

size_t Transport::idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

std::unique_ptr<Transport::Conn> Transport::take_idle() {
    std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        // An idle connection has nothing to read; end of file or stray bytes mean the
        // daemon is done with it.
        char ch;
        if (::recv(c->s.native_handle(), &ch, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return c;
        }
        dead.push_back(std::move(c));
    }
    return nullptr;
}

void Transport::put_idle(std::unique_ptr<Conn> c) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

Result<Answer> Transport::get(const Context& caller, std::string_view target) {
    return request(caller, "GET", target, false);
}

Result<Answer> Transport::request(const Context& caller, std::string_view method, std::string_view target,
                                  bool error_body) {
    // A caller that ends before the client's own limit bounds the request by itself:
    // then no context of our own is made and undone for every request.
    std::optional<ScopedCancel> limit;
    if (const auto end = caller.deadline(); !end || *end > Clock::now() + timeout_) {
        limit.emplace(with_timeout(caller, timeout_));
    }
    const Context& ctx = limit ? limit->ctx() : caller;
    // The caller's end first, then our own limit, then what the socket said.
    auto failure = [&](const std::string& why) -> Error {
        const std::string what = text::lower(method) + " http://docker" + std::string(target) + ": ";
        if (auto e = caller.err()) return Error::wrap(what, *e);
        if (ctx.done()) return Error::wrap(what, Error(kTimeout));
        return Error(what + why);
    };

    try {
        for (int attempt = 0;; ++attempt) {
            if (ctx.done()) return fail(failure(""));
            std::unique_ptr<Conn> c = attempt == 0 ? take_idle() : nullptr;
            const bool reused = c != nullptr;
            error_code ec;
            if (!reused) {
                c = std::make_unique<Conn>();
                if (sock_.size() >= sizeof(sockaddr_un::sun_path)) {
                    return fail(failure("dial unix " + sock_ + ": file name too long"));
                }
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0) return fail(failure("dial unix " + sock_ + ": " + sys_error(errno).message()));
                c->s.assign(unix_stream(), fd, ec);
                if (ec) {
                    ::close(fd);
                    return fail(failure(reason(ec)));
                }
                // A unix socket connects at once or not at all; without blocking, a daemon
                // too busy to take the connection fails it now instead of holding this
                // thread where no cancellation reaches.
                const unix_stream::endpoint ep(sock_);
                if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
                    ec.assign(errno, boost::system::system_category());
                    return fail(failure("dial unix " + sock_ + ": " + reason(ec)));
                }
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                    ec.assign(errno, boost::system::system_category());
                    return fail(failure(reason(ec)));
                }
                c->buf.reserve(kReadBuffer);
            }
            // Shut down, not closed: the descriptor stays this thread's until the hook,
            // declared after the connection, is gone.
            CancelHook hook = ctx.on_cancel([fd = c->s.native_handle()] { ::shutdown(fd, SHUT_RDWR); });
            Blocking stream{c->s};

            // The whole request is this one line and one header: no field container to fill.
            std::string req(method);
            req.append(" ").append(target).append(" HTTP/1.1\r\nHost: docker\r\n\r\n");
            asio::write(stream, asio::buffer(req), ec);
            if (ec) {
                if (reused && stale(ec) && !ctx.done()) continue;
                return fail(failure(reason(ec)));
            }

            AnswerParser parser;
            parser.body_limit(body_limit_);
            http::read_header(stream, c->buf, parser, ec);
            if (ec) {
                if (reused && stale(ec) && !parser.got_some() && !ctx.done()) continue;
                return fail(failure(reason(ec)));
            }
            Answer answer;
            answer.status = parser.status;
            // An error answer's body is read only when asked for; the connection goes with it.
            if (answer.status >= 400 && !error_body) return answer;
            if (!parser.is_done()) {
                http::read(stream, c->buf, parser, ec);
                if (ec) return fail(failure(reason(ec)));
            }
            answer.body = std::move(parser.body);
            if (answer.status >= 400) return answer;
            hook.reset();
            if (!ctx.done() && parser.keep_alive() && c->buf.size() == 0) put_idle(std::move(c));
            return answer;
        }
    } catch (const std::exception& e) {
        return fail(failure(e.what()));
    }
}

}  // namespace ravo::docker
