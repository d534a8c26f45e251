// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; Asio hands work between threads under its own mutex, which it does see.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "base/net.h"
#include "base/text.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ravo::net {

namespace {

std::mutex lookup_mu;
http::Lookup& lookup_slot() {
    static http::Lookup fn;
    return fn;
}
http::Lookup replaced_lookup() {
    std::lock_guard lk(lookup_mu);
    return lookup_slot();
}

}  // namespace

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that the caller
// abandons when its Context ends; the thread then finishes alone.
Result<std::vector<tcp::endpoint>> resolve(const Context& ctx, const std::string& host, std::uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
    if (auto replaced = replaced_lookup(); replaced) {
        std::vector<tcp::endpoint> eps;
        for (const auto& text : replaced(host)) {
            auto a = asio::ip::make_address(text, ec);
            if (!ec) eps.emplace_back(a, port);
        }
        if (eps.empty()) return fail("resolve " + host + ": no address");
        return eps;
    }

    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<tcp::endpoint> eps;
    };
    auto l = std::make_shared<Lookup>();
    try {
        std::thread([l, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
            std::vector<tcp::endpoint> eps;
            for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
                if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
                tcp::endpoint ep;
                std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
                ep.resize(p->ai_addrlen);
                ep.port(port);
                eps.push_back(ep);
            }
            if (res != nullptr) ::freeaddrinfo(res);
            std::lock_guard lk(l->mu);
            l->rc = rc;
            l->eps = std::move(eps);
            l->done = true;
            l->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail("resolve " + host + ": " + text::lower_first(e.code().message()));
    }
    auto hook = ctx.on_cancel([l] {
        std::lock_guard lk(l->mu);
        l->cv.notify_all();
    });
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->done || ctx.done(); });
    if (!l->done) return fail(Error::wrap("resolve " + host + ": ", *ctx.err()));
    if (l->rc != 0) return fail("resolve " + host + ": " + text::lower_first(::gai_strerror(l->rc)));
    if (l->eps.empty()) return fail("resolve " + host + ": no address");
    return std::move(l->eps);
}

namespace {

// Asio opens sockets without close-on-exec; children of the agent must inherit none.
error_code open_socket(Socket& sock, const tcp::endpoint& ep) {
    error_code ec;
    sock.close(ec);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return {errno, boost::system::system_category()};
    sock.assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// The resolver's first choice, then the families in turn: where one family's path is
// dead, the other is reached after one head start rather than after all its addresses.
std::vector<tcp::endpoint> interleave(const std::vector<tcp::endpoint>& eps) {
    std::vector<tcp::endpoint> first, other, out;
    for (const auto& ep : eps) (ep.protocol() == eps.front().protocol() ? first : other).push_back(ep);
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// Races the addresses: each attempt has the head start to itself, then the next one
// starts beside it (at once when it fails); the first to connect wins and the others
// are closed. An attempt may run until the Context ends, so that an address that answers
// slowly still counts, unless its turn comes to give way to a newer one (kMaxAttempts).
Status connect(asio::io_context& io, const Context& ctx, Stream& s, const http::Url& url) {
    auto resolved = resolve(ctx, url.host, url.port);
    if (!resolved) return fail(resolved.error());
    const auto eps = interleave(*resolved);

    struct Attempt {
        explicit Attempt(asio::io_context& io) : sock(io) {}
        Socket sock;
        bool in_flight = true;  // neither answered nor closed to make room
    };
    std::vector<std::unique_ptr<Attempt>> attempts;
    std::size_t in_flight = 0;
    std::size_t oldest = 0;  // no attempt before this one is still in flight
    asio::steady_timer timer(io);
    std::size_t next = 0;
    int pending = 0;  // handlers not yet run: attempts and the timer
    std::optional<std::size_t> winner;
    error_code last;
    bool stopped = false;  // a winner or the Context's end: nothing new starts

    const auto stop = [&] {
        stopped = true;
        timer.cancel();
        error_code ignored;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (!winner || *winner != i) attempts[i]->sock.close(ignored);
        }
    };
    // The oldest attempt still waiting is closed; its handler then finds it out of the race.
    const auto give_way = [&] {
        while (!attempts[oldest]->in_flight) ++oldest;
        attempts[oldest]->in_flight = false;
        --in_flight;
        error_code ignored;
        attempts[oldest]->sock.close(ignored);
    };
    std::function<void()> start_next = [&] {
        while (!stopped && next < eps.size()) {
            const auto ep = eps[next++];
            if (in_flight >= kMaxAttempts) give_way();  // before a socket more is opened
            auto attempt = std::make_unique<Attempt>(io);
            if (auto ec = open_socket(attempt->sock, ep)) {
                last = ec;
                continue;
            }
            const std::size_t idx = attempts.size();
            attempts.push_back(std::move(attempt));
            ++in_flight;
            ++pending;
            attempts[idx]->sock.async_connect(ep, [&, idx](error_code ec) {
                --pending;
                Attempt& a = *attempts[idx];
                if (stopped || !a.in_flight) return;
                a.in_flight = false;
                --in_flight;
                if (!ec) {
                    winner = idx;
                    stop();
                    return;
                }
                last = ec;
                error_code ignored;
                a.sock.close(ignored);
                start_next();  // a refused address hands its turn on at once
            });
            if (next < eps.size()) {
                ++pending;
                timer.expires_after(kAttemptHeadStart);  // a wait still pending ends as aborted
                timer.async_wait([&](error_code ec) {
                    --pending;
                    if (!ec) start_next();
                });
            } else {
                timer.cancel();  // the last address: nothing is left to wait for
            }
            return;
        }
    };
    start_next();
    (void)drive(io, ctx, stop, [&] { return winner.has_value() || pending == 0; });
    // The handlers above refer to this frame: let the closed attempts finish first.
    stop();
    (void)drive(io, Context::background(), [] {}, [&] { return pending == 0; });
    if (winner) {
        s.socket() = std::move(attempts[*winner]->sock);
        return {};
    }
    if (!last && !ctx.done()) last = asio::error::host_unreachable;
    return fail(io_error("connect " + url.authority(), ctx, last));
}

// A proxy's answer to CONNECT is a status line and a few headers; more is not an answer.
constexpr std::size_t kMaxProxyAnswer = 16 << 10;

// The proxy's own words, as far as they are printable and short, for an error text.
std::string proxy_reason(std::string_view reason) {
    std::string out;
    for (char c : reason.substr(0, 80)) out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

// Connects to the proxy and asks it for a tunnel to the URL's host and port; on success
// the socket carries the tunnel. Errors name the proxy without its credentials.
Status tunnel(asio::io_context& io, const Context& ctx, Stream& s, const Proxy& proxy, const http::Url& url) {
    namespace bhttp = boost::beast::http;
    const std::string what = "proxy " + proxy.name();
    const http::Url at{"http", proxy.host, proxy.port, "/"};
    if (auto st = connect(io, ctx, s, at); !st) return fail(Error::wrap(what + ": ", st.error()));

    const std::string target =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
    bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, target, 11);
    req.set(bhttp::field::host, target);
    if (proxy.has_credentials) req.set(bhttp::field::proxy_authorization, proxy.authorization());
    auto ec = await(io, ctx, s, [&](auto h) { bhttp::async_write(s.socket(), req, std::move(h)); });
    if (ec) return fail(Error::wrap(what + ": ", io_error("CONNECT", ctx, ec)));

    boost::beast::flat_buffer buf(kMaxProxyAnswer);
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(static_cast<std::uint32_t>(kMaxProxyAnswer));
    ec = await(io, ctx, s, [&](auto h) { bhttp::async_read_header(s.socket(), buf, p, std::move(h)); });
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        return fail(what + ": CONNECT: connection closed without an answer");
    }
    if (ec) return fail(Error::wrap(what + ": ", io_error("CONNECT answer", ctx, ec)));
    const unsigned status = p.get().result_int();
    if (status / 100 != 2) {
        return fail(what + ": CONNECT answered " + std::to_string(status) + " " + proxy_reason(p.get().reason()));
    }
    // The client speaks first in the tunnel: bytes already here are not the worker's.
    if (buf.size() != 0) return fail(what + ": CONNECT answer followed by unexpected data");
    return {};
}

Status handshake(asio::io_context& io, const Context& ctx, Stream& s, const http::Url& url) {
    SSL* ssl = s.tls().native_handle();
    const bool ip = url.host_is_ip();
    // Server Name Indication carries host names only, never addresses (RFC 6066).
    if (!ip && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return fail("tls: bad server name");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The name must be among the subject alternative names; the common name never counts.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    if (set != 1) return fail("tls: bad host name");
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

    auto ec = await(io, ctx, s, [&](auto h) { s.tls().async_handshake(asio::ssl::stream_base::client, std::move(h)); });
    if (!ec) return {};
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK && !ctx.done()) {
        return fail("tls handshake with " + url.host + ": certificate refused: " +
                    X509_verify_cert_error_string(verdict));
    }
    return fail(io_error("tls handshake with " + url.host, ctx, ec));
}

}  // namespace

void Stream::read_some(asio::mutable_buffer b, IoHandler h) {
    if (use_tls_) {
        tls_.async_read_some(b, std::move(h));
    } else {
        tls_.next_layer().async_read_some(b, std::move(h));
    }
}

void Stream::write_some(asio::const_buffer b, IoHandler h) {
    if (use_tls_) {
        tls_.async_write_some(b, std::move(h));
    } else {
        tls_.next_layer().async_write_some(b, std::move(h));
    }
}

void Stream::async_teardown(boost::beast::role_type role, DoneHandler h) {
    // How the transport ends does not change why the WebSocket ended: a peer that sends
    // data after our close_notify must not hide the protocol error being reported.
    auto quiet = [h = std::move(h)](error_code) mutable { std::move(h)(error_code{}); };
    // The erased handler's own executor cannot be posted to in this Boost; the
    // stream's is the same thread anyway.
    auto bound = asio::bind_executor(get_executor(), std::move(quiet));
    if (use_tls_) {
        boost::beast::async_teardown(role, tls_, std::move(bound));
    } else {
        boost::beast::websocket::async_teardown(role, tls_.next_layer(), std::move(bound));
    }
}

void teardown(boost::beast::role_type role, Stream& s, error_code& ec) {
    if (s.use_tls()) {
        boost::beast::teardown(role, s.tls(), ec);
    } else {
        boost::beast::websocket::teardown(role, s.socket(), ec);
    }
}

Status drive(asio::io_context& io, const Context& ctx, const std::function<void()>& on_cancel,
             const std::function<bool()>& done) {
    // A cancellation that arrives after `done` must not reach a later operation on the
    // same io_context: the posted call checks that this drive is still the current one.
    auto armed = std::make_shared<bool>(true);
    CancelHook hook = ctx.on_cancel([&io, armed, &on_cancel] {
        asio::post(io, [armed, &on_cancel] {
            if (*armed) on_cancel();
        });
    });
    while (!done()) {
        if (io.stopped()) io.restart();
        if (io.run_one() == 0 && !done()) break;  // no operation left that could finish
    }
    *armed = false;
    hook.reset();
    if (auto e = ctx.err()) return fail(*e);
    return {};
}

Error io_error(std::string_view op, const Context& ctx, const error_code& ec) {
    if (auto e = ctx.err()) return Error::wrap(std::string(op) + ": ", *e);
    return io_error(op, ec);
}

Error io_error(std::string_view op, const error_code& ec) {
    return Error(std::string(op) + ": " + text::lower_first(ec.message()));
}

Status keep_alive(Socket& sock, Duration limit) {
    const std::int64_t ms = std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), 1, std::numeric_limits<int>::max());
    // Probes begin after a third of the limit without traffic; the bound on unacknowledged
    // data, which also rules on missed probes, ends the connection at the limit. The kernel
    // takes probe timings in whole seconds, at most 32767.
    const auto secs = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v / 1000, 1, 32767)); };
    const struct {
        int level, name, value;
        const char* what;
    } opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, secs(ms / 3), "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, secs(ms / 9), "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, 3, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms), "TCP_USER_TIMEOUT"},
    };
    for (const auto& o : opts) {
        if (::setsockopt(sock.native_handle(), o.level, o.name, &o.value, sizeof o.value) != 0) {
            const error_code ec(errno, boost::system::system_category());
            return fail(io_error(std::string("setsockopt ") + o.what, ec));
        }
    }
    return {};
}

Status dial(asio::io_context& io, const Context& ctx, Stream& s, const http::Url& url, const Proxy* proxy) {
    if (proxy != nullptr) {
        if (auto st = tunnel(io, ctx, s, *proxy, url); !st) return st;
    } else if (auto st = connect(io, ctx, s, url); !st) {
        return st;
    }
    if (!s.use_tls()) return {};
    return handshake(io, ctx, s, url);
}

}  // namespace ravo::net

namespace ravo::http {

namespace {

// True when a certificate directory OpenSSL would search holds hashed names ("1a2b3c4d.0").
bool has_hashed_certs() {
    const char* env = std::getenv(X509_get_default_cert_dir_env());
    const std::string dirs = env != nullptr && *env != '\0' ? env : X509_get_default_cert_dir();
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (DIR* d = opendir(dirs.substr(start, end - start).c_str())) {
            bool found = false;
            while (dirent* e = readdir(d)) {
                const std::string_view name(e->d_name);
                if (name.size() == 10 && name[8] == '.' &&
                    name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
                    found = true;
                    break;
                }
            }
            closedir(d);
            if (found) return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

void set_lookup(Lookup lookup) {
    std::lock_guard lk(net::lookup_mu);
    net::lookup_slot() = std::move(lookup);
}

Tls Tls::system() {
    Tls t;
    t.ctx_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* c = t.ctx_->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // The system's store, as OpenSSL finds it (SSL_CERT_FILE, SSL_CERT_DIR or its
    // defaults). A directory of hashed certificates is read one certificate at a time when
    // a chain needs it; the bundle file holds the same certificates but would be parsed
    // whole into memory (more than a megabyte), so it is loaded only when it was named
    // explicitly or no such directory exists.
    SSL_CTX_set_default_verify_dir(c);
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if ((file != nullptr && *file != '\0') || !has_hashed_certs()) SSL_CTX_set_default_verify_file(c);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    return t;
}

}  // namespace ravo::http
