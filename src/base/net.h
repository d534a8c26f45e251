// Sockets for the code that speaks HTTP or WebSocket through Beast: one stream type
// that is TLS or plain as the URL asks, dialling with a Context, and the loop that
// turns asynchronous operations into blocking calls. Heavy: include it only in the few
// files that drive Beast.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/proxy.h"

namespace ravo::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// Bound to the io_context's own executor: no type erasure on every operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// A TCP connection that runs TLS or not, chosen when it is made. Operations reach the
// socket and OpenSSL through type-erased handlers, so the TLS code is instantiated once
// for every caller rather than once per Beast operation.
class Stream {
public:
    using executor_type = asio::io_context::executor_type;

    Stream(asio::io_context& io, asio::ssl::context& tls, bool use_tls) : tls_(io, tls), use_tls_(use_tls) {}

    executor_type get_executor() { return tls_.get_executor(); }
    Socket& socket() { return tls_.next_layer(); }
    asio::ssl::stream<Socket>& tls() { return tls_; }
    bool use_tls() const { return use_tls_; }

    // Reads into the first non-empty buffer, as a TLS stream does anyway.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& bufs, Handler&& h) {
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return read_some(b, IoHandler(std::forward<Handler>(h)));
        }
        read_some({}, IoHandler(std::forward<Handler>(h)));
    }
    // Small pieces (a frame header and its payload) are joined first, so that they
    // leave in one TLS record.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& bufs, Handler&& h) {
        auto it = asio::buffer_sequence_begin(bufs);
        const auto end = asio::buffer_sequence_end(bufs);
        while (it != end && asio::const_buffer(*it).size() == 0) ++it;
        if (it == end) return write_some({}, IoHandler(std::forward<Handler>(h)));
        asio::const_buffer first(*it);
        if (first.size() >= kJoin || std::next(it) == end) return write_some(first, IoHandler(std::forward<Handler>(h)));
        joined_.resize(std::min(asio::buffer_size(bufs), kJoin));
        joined_.resize(asio::buffer_copy(asio::buffer(joined_), bufs));
        write_some(asio::buffer(joined_), IoHandler(std::forward<Handler>(h)));
    }
    // Ends TLS with close_notify (when on) and closes the socket.
    void async_teardown(boost::beast::role_type role, DoneHandler h);
    // Whether a WebSocket on this stream closed the socket because a deadline of its own
    // (the idle limit, the closing handshake's) ran out: the error then reaches whichever
    // of its operations looks first, not necessarily the read.
    bool expired() const { return expired_; }
    void mark_expired() { expired_ = true; }

private:
    static constexpr std::size_t kJoin = 16384;
    void read_some(asio::mutable_buffer b, IoHandler h);
    void write_some(asio::const_buffer b, IoHandler h);

    asio::ssl::stream<Socket> tls_;
    bool use_tls_;
    bool expired_ = false;
    std::string joined_;
};

// The end of a WebSocket connection, found by Beast through argument lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& s, Handler&& h) {
    s.async_teardown(role, DoneHandler(std::forward<Handler>(h)));
}
void teardown(boost::beast::role_type role, Stream& s, error_code& ec);
// How Beast drops the connection when one of its deadlines runs out.
inline void beast_close_socket(Stream& s) {
    s.mark_expired();
    error_code ignored;
    s.socket().close(ignored);
}

// Runs `io` on this thread until `done()` holds. When `ctx` ends first, `on_cancel` runs
// inside `io`; it must make the pending operations finish (close the socket). Answers
// the Context's error when it ended meanwhile. The io_context may be used again after.
Status drive(asio::io_context& io, const Context& ctx, const std::function<void()>& on_cancel,
             const std::function<bool()>& done);

// One asynchronous operation as a blocking call: `start(handler)` begins it, and the
// call returns the handler's error code once it has run. When `ctx` ends, the stream's
// socket is closed so that the operation finishes at once.
template <class Start>
error_code await(asio::io_context& io, const Context& ctx, Stream& s, Start&& start) {
    bool finished = false;
    error_code result;
    start([&finished, &result](error_code ec, auto&&...) {
        finished = true;
        result = ec;
    });
    (void)drive(
        io, ctx,
        [&s] {
            error_code ignored;
            s.socket().close(ignored);
        },
        [&finished] { return finished; });
    return finished ? result : error_code(asio::error::operation_aborted);
}

// "op: reason" with the reason in lower case; the Context's own error (cancellation,
// deadline) when it has ended, since closing the socket is what made the operation fail.
Error io_error(std::string_view op, const Context& ctx, const error_code& ec);
Error io_error(std::string_view op, const error_code& ec);

// Makes the kernel end a connection whose peer has gone for about `limit`: keep-alive
// probes while it is idle, and a bound on how long sent data may stay unacknowledged.
// A peer behind a path that still acknowledges everything is not found this way.
Status keep_alive(Socket& sock, Duration limit);

// How long one address is tried alone before the next joins the race, as dual-stack
// clients do: long enough for a working path to answer, short enough not to notice.
inline constexpr Duration kAttemptHeadStart = std::chrono::milliseconds(250);
// Attempts in flight at once for one connection. A name with many addresses that never
// answer would otherwise hold a socket for each until the deadline (80 in a 20 s dial);
// at the cap the oldest gives way, after 2 s: long enough for a lost SYN's resend (1 s).
inline constexpr std::size_t kMaxAttempts = 8;

// The addresses of `host` (an address stands for itself), each with `port`, in the
// system's order of preference; ends when `ctx` does.
Result<std::vector<tcp::endpoint>> resolve(const Context& ctx, const std::string& host, std::uint16_t port);

// Resolves, connects and, for TLS, shakes hands: SNI for host names, the host name or
// address checked against the certificate's subject alternative names. With a proxy, the
// connection goes to the proxy, which is asked for a tunnel to the URL's host and port
// (CONNECT, for TLS and plain alike); the handshake inside it is the same as without.
// Several addresses of a name are raced (kAttemptHeadStart, kMaxAttempts).
Status dial(asio::io_context& io, const Context& ctx, Stream& s, const http::Url& url, const Proxy* proxy = nullptr);

}  // namespace ravo::net
