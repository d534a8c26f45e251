// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; Asio hands work between threads under its own mutex, which it does see.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "fakes/fake_worker.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/net.h"
#include "base/time.h"
#include "fakes/pki.h"

namespace ravo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// Compares names without regard to case and returns the first match. A missing header and an empty
// one both give "".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return {};
}

namespace {

// One step of the outgoing queue. Closing, dropping and muting are queued like data, so send("a")
// followed by drop() writes the message before the socket goes.
struct Out {
    enum Kind { text, binary, raw, close, drop, mute } kind = text;
    std::string data;
    int code = 0;
    std::chrono::milliseconds pause{0};  // raw only: between single bytes
};

// One connection; a session once it has switched to WebSocket.
struct Conn {
    Conn(asio::io_context& io, asio::ssl::context& ssl, bool tls) : ws(io, ssl, tls) {}
    // The second template argument compiles in permessage-deflate; whether it is offered is
    // decided per session by opt.deflate.
    websocket::stream<net::Stream, true> ws;
    std::deque<Out> out;
    // Owns the bytes of the write in progress. Asio keeps only a pointer to them, so this must not
    // change until the write has completed.
    Out cur;
    std::size_t sent = 0;  // of a trickled `cur`
    std::optional<asio::steady_timer> pace;
    bool open = false;  // switched to WebSocket: what is queued may go out
    // Set while a queued step is under way. The stream allows one message write at a time, so
    // pump() starts nothing while this is true.
    bool writing = false;
    bool muted = false;
};

// Copies everything into strings, because Beast's views point into a request that is gone once the
// next one is read. A header sent twice gives two entries.
HttpRequest record(const bhttp::request<bhttp::string_body>& req) {
    HttpRequest r;
    r.method = req.method_string();
    r.target = req.target();
    for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
    r.body = req.body();
    return r;
}

}  // namespace

// State shared by the test's threads and the one thread that runs `io`. Sockets, Conn objects and
// `newest` belong to that thread; the scripts and records below `mu` are guarded by it. No
// coroutine waits with co_await while holding `mu`, and the test's callbacks are called without
// it.
struct FakeWorker::Impl {
    Options opt;
    // Declared first so that it goes last: sockets below must die while it lives.
    asio::io_context io{1};
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::shared_ptr<Conn> newest;  // worker thread only

    mutable std::mutex mu;
    // Notified after a change to the records or the session state that the wait functions look at.
    mutable std::condition_variable cv;
    std::function<HttpReply(const HttpRequest&)> http_fn;
    std::function<void(const std::string&)> msg_fn;
    std::optional<std::set<std::string>> tokens;  // none: any token
    // 0 lets the switch to WebSocket go ahead; any other value is sent as the HTTP status of a
    // refusal.
    int upgrade_status = 0;
    std::optional<std::string> upgrade_raw;
    int refuse_left = 0;
    int refuse_status = 0;
    std::deque<int> opening_script;
    int pings = 0;
    std::optional<std::pair<Step, Action>> fault;
    std::string held_target;
    std::vector<HttpRequest> requests;
    std::vector<HttpRequest> upgrades;
    std::vector<std::string> names;
    std::vector<std::string> received;
    int sessions = 0;
    // Speaks only of the latest session: cleared when one opens, and not set by an older one that
    // ends later.
    bool newest_ended = false;
    std::optional<CloseFrame> agent_close;
    Pairing pairing;
    bool claimed = false;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Conn> c);
    asio::awaitable<bool> hit(const std::optional<std::pair<Step, Action>>& f, Step at, Conn& c);
    asio::awaitable<bool> held(const bhttp::request<bhttp::string_body>& req, const HttpRequest& r, Conn& c);
    asio::awaitable<void> session(std::shared_ptr<Conn> c, const bhttp::request<bhttp::string_body>& req,
                                  const HttpRequest& r);
    void pump(const std::shared_ptr<Conn>& c);
    void trickle(const std::shared_ptr<Conn>& c);
    // Callable from any thread: the work is posted to the io thread, which alone touches `newest`.
    // With no session yet the step is discarded. After a session has ended, `newest` still points
    // to it until the next switch, so steps sent in between are lost with it.
    void push(Out o) {
        asio::post(io, [this, o = std::move(o)]() mutable {
            if (!newest) return;
            newest->out.push_back(std::move(o));
            pump(newest);
        });
    }
    // The predicate runs with `mu` held, so it must read Impl's fields directly; calling a public
    // getter from it would lock `mu` twice.
    template <class Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, pred);
    }
};

asio::awaitable<void> FakeWorker::Impl::accept_loop() {
    for (;;) {
        // A fresh Conn for each accept; its socket is filled in by the accept, and the shared
        // pointer passed to serve() keeps it alive as long as its coroutine or a pending write
        // needs it.
        auto c = std::make_shared<Conn>(io, ssl, opt.tls);
        auto [ec] = co_await acceptor.async_accept(c->ws.next_layer().socket(), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(io, serve(std::move(c)), asio::detached);
    }
}

namespace {

// Reads and drops what the agent sends until it goes away.
asio::awaitable<void> drain(net::Stream& s) {
    // Reads from the TCP socket beneath any TLS: the bytes are not decrypted, as only the end of
    // the connection matters.
    char sink[512];
    for (;;) {
        auto [ec, n] = co_await s.socket().async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
        if (ec) break;
    }
}

}  // namespace

// Holds the connection at step `at` when the fault says so: it is dropped, or left
// unanswered until the agent goes away.
asio::awaitable<bool> FakeWorker::Impl::hit(const std::optional<std::pair<Step, Action>>& f, Step at, Conn& c) {
    // True tells the caller that the connection is finished and it must return; false lets it
    // carry on.
    if (!f || f->first != at) co_return false;
    auto& s = c.ws.next_layer();
    // Sends the start of a status line and no more, so the agent is cut off, or left waiting, in
    // the middle of a response.
    if (at == Step::response) co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 10")), use_awaitable);
    if (f->second == Action::stall) co_await drain(s);
    beast::error_code ignored;
    s.socket().close(ignored);
    co_return true;
}

// Leaves a request for the held target unanswered, once it is on record.
asio::awaitable<bool> FakeWorker::Impl::held(const bhttp::request<bhttp::string_body>& req, const HttpRequest& r,
                                             Conn& c) {
    {
        std::lock_guard lk(mu);
        if (held_target.empty() || r.target != held_target) co_return false;
        // Recorded before the wait, so a test can learn that the request arrived while it is still
        // unanswered. An upgrade goes on the upgrades list, as it would in session().
        if (opt.keep_records) (websocket::is_upgrade(req) ? upgrades : requests).push_back(r);
    }
    cv.notify_all();
    co_await drain(c.ws.next_layer());
    beast::error_code ignored;
    c.ws.next_layer().socket().close(ignored);
    co_return true;
}

asio::awaitable<void> FakeWorker::Impl::serve(std::shared_ptr<Conn> c) {
    try {
        std::optional<std::pair<Step, Action>> f;
        {
            std::lock_guard lk(mu);
            // The fault is copied once per connection: setting another one affects connections
            // accepted later, not those already being served.
            f = fault;
        }
        auto& s = c->ws.next_layer();
        if (co_await hit(f, Step::accept, *c)) co_return;
        if (opt.tls) {
            co_await s.tls().async_handshake(asio::ssl::stream_base::server, use_awaitable);
            // Null when the client sent no server name; that is recorded as "", so each completed
            // handshake leaves one entry.
            const char* name = SSL_get_servername(s.tls().native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lk(mu);
            if (opt.keep_records) names.emplace_back(name ? name : "");
        }
        // Outside the TLS block, so this step is also reached on a plain connection, directly
        // after the accept step.
        if (co_await hit(f, Step::tls, *c)) co_return;
        // Lives across requests: a read may take in bytes of the next request on a kept-alive
        // connection, and the next turn of the loop parses them from here.
        beast::flat_buffer buf;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            co_await bhttp::async_read(s, buf, req, use_awaitable);
            HttpRequest r = record(req);
            // Both faults come before the request is put on record, so a request stopped here does
            // not show up in requests() or upgrades().
            if (co_await hit(f, Step::request, *c)) co_return;
            if (co_await hit(f, Step::response, *c)) co_return;
            if (co_await held(req, r, *c)) co_return;
            if (websocket::is_upgrade(req)) {
                co_await session(c, req, r);
                co_return;
            }
            std::function<HttpReply(const HttpRequest&)> fn;
            {
                std::lock_guard lk(mu);
                if (opt.keep_records) requests.push_back(r);
                // The handler is copied under the lock and called after it is released. The
                // pairing handler locks `mu` itself, and a test's handler may call the getters;
                // either would deadlock if called with the lock held.
                fn = http_fn;
            }
            cv.notify_all();
            const HttpReply reply = fn ? fn(r) : HttpReply{404, "not found"};
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
            res.body() = reply.body;
            for (const auto& [k, v] : reply.headers) res.set(k, v);
            if (reply.until_close) {
                // Without prepare_payload() there is no Content-Length, so the body ends where the
                // connection does.
                res.keep_alive(false);
            } else {
                res.prepare_payload();
            }
            co_await bhttp::async_write(s, res, use_awaitable);
            if (reply.until_close || !req.keep_alive()) {
                // No close_notify: the agent must take the connection's end as the body's.
                s.socket().close();
                co_return;
            }
        }
    } catch (const std::exception&) {
        // The agent went away or sent something broken: this connection is over.
    }
}

asio::awaitable<void> FakeWorker::Impl::session(std::shared_ptr<Conn> c, const bhttp::request<bhttp::string_body>& req,
                                                const HttpRequest& r) {
    int status;
    std::optional<std::string> raw;
    {
        // Decides the answer in order of precedence: raw bytes, then the script, then the fixed
        // status, then the counted refusals, then the token check. A scripted 0 skips the counted
        // refusals but still has its token checked. With the script {503, 0}, the first opening is
        // refused with 503 and the second goes on to the token check.
        std::lock_guard lk(mu);
        if (opt.keep_records) upgrades.push_back(r);
        raw = upgrade_raw;
        status = upgrade_status;
        const bool scripted = !opening_script.empty();
        if (scripted) {
            status = opening_script.front();
            opening_script.pop_front();
        }
        if (!scripted && status == 0 && refuse_left > 0) {
            --refuse_left;
            status = refuse_status;
        }
        if (status == 0 && tokens) {
            const std::string auth = r.header("Authorization");
            // "Bearer " is 7 characters long, so substr(7) is the bare token.
            if (!auth.starts_with("Bearer ") || !tokens->contains(auth.substr(7))) status = 401;
        }
    }
    cv.notify_all();
    if (raw) {
        auto& s = c->ws.next_layer();
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(*raw), asio::as_tuple(use_awaitable));
        // Keeps the connection open after the raw bytes until the agent leaves, so how the agent
        // reacts depends on the bytes and not on an early close.
        if (!ec) co_await drain(s);
        co_return;
    }
    if (status != 0) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        res.body() = "refused";
        res.prepare_payload();
        res.keep_alive(false);
        co_await bhttp::async_write(c->ws.next_layer(), res, use_awaitable);
        co_return;
    }
    // 64 << 20 is 67108864 bytes (64 MiB), above Beast's default limit of 16 MiB; a larger message
    // fails the read and ends the session.
    c->ws.read_message_max(64 << 20);
    if (opt.deflate) {
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        c->ws.set_option(pmd);
    }
    // Pings are answered by the stream while it reads; they are only counted here. The
    // agent's close frame is kept as it arrives, also when the connection breaks before
    // the stream has answered it.
    c->ws.control_callback([this, ws = &c->ws](websocket::frame_type kind, beast::string_view) {
        std::lock_guard lk(mu);
        if (kind == websocket::frame_type::ping) ++pings;
        if (kind == websocket::frame_type::close) {
            agent_close = CloseFrame{ws->reason().code, std::string(ws->reason().reason.c_str())};
        }
    });
    // The newest session from before the switch on: what a test sends once the agent
    // has seen the switch is queued for this session, not for the one before.
    newest = c;
    // Throws when the switch fails; serve() catches it, and the session is neither opened nor
    // counted.
    co_await c->ws.async_accept(req, use_awaitable);
    c->open = true;
    // Sends what was queued during the switch; until `open` was set, pump() returned at once.
    pump(c);
    {
        std::lock_guard lk(mu);
        // The count and the two resets share one lock, so a test that sees the new session cannot
        // see the previous one's end or close frame with it.
        ++sessions;
        newest_ended = false;
        agent_close.reset();
    }
    cv.notify_all();
    if (opt.on_session) opt.on_session(r);

    beast::flat_buffer buf;
    for (;;) {
        if (c->muted) {
            // Reading has stopped for good: the connection stays open until the worker ends.
            asio::steady_timer never(io, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::as_tuple(use_awaitable));
            break;
        }
        auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(use_awaitable));
        (void)n;
        // Any read error ends the session. Only a completed closing handshake reports `closed`,
        // and only then is the close reason taken here; otherwise what the control callback stored
        // stays.
        if (ec) {
            std::lock_guard lk(mu);
            if (ec == websocket::error::closed) {
                agent_close = CloseFrame{c->ws.reason().code, std::string(c->ws.reason().reason.c_str())};
            }
            break;
        }
        std::string msg = beast::buffers_to_string(buf.data());
        // async_read appends to the buffer, so without this the next message would begin with the
        // text of this one.
        buf.consume(buf.size());
        std::function<void(const std::string&)> fn;
        {
            std::lock_guard lk(mu);
            fn = msg_fn;
        }
        // The script sees the message before any waiter does.
        if (fn) fn(msg);
        {
            std::lock_guard lk(mu);
            // With keep_records off nothing is added, so wait_received() for one or more messages
            // runs to its timeout.
            if (opt.keep_records) received.push_back(std::move(msg));
        }
        cv.notify_all();
    }
    {
        std::lock_guard lk(mu);
        // An older session may end after a newer one has taken over; that must not look like the
        // end of the newer one.
        if (newest == c) newest_ended = true;
    }
    cv.notify_all();
}

// Starts the next queued step if none is running. Each completed step calls it again, so the queue
// drains in order from a single push. Runs on the io thread only, which is why `writing` needs no
// lock.
void FakeWorker::Impl::pump(const std::shared_ptr<Conn>& c) {
    if (!c->open || c->writing || c->out.empty()) return;
    c->cur = std::move(c->out.front());
    c->out.pop_front();
    c->writing = true;
    // Holds `c`, so the connection outlives the write. After an error the queue is left as it is,
    // since nothing more can go out on this connection.
    auto done = [this, c](beast::error_code ec, std::size_t = 0) {
        c->writing = false;
        if (!ec) pump(c);
    };
    switch (c->cur.kind) {
        case Out::text:
        case Out::binary:
            // The stream remembers this setting, so it is set before each message; otherwise a
            // text after a binary message would go out as binary.
            c->ws.binary(c->cur.kind == Out::binary);
            c->ws.async_write(asio::buffer(c->cur.data), done);
            break;
        case Out::raw:
            if (c->cur.pause.count() > 0) {
                c->sent = 0;
                trickle(c);
                break;
            }
            // Written below the WebSocket layer, without a frame around it, so a test can send
            // broken or partial frames.
            asio::async_write(c->ws.next_layer(), asio::buffer(c->cur.data), done);
            break;
        case Out::close:
            c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(c->cur.code), c->cur.data),
                              [done](beast::error_code ec) { done(ec); });
            break;
        // Closes the socket with no close frame and no TLS shutdown. The read pending in session()
        // then fails, which marks the session as ended.
        case Out::drop: {
            beast::error_code ignored;
            c->ws.next_layer().socket().close(ignored);
            c->writing = false;
            break;
        }
        case Out::mute:
            // session() looks at this flag only between reads: a read already waiting still
            // completes, so one more message may be received and recorded. Writing goes on.
            c->muted = true;
            c->writing = false;
            pump(c);
            break;
    }
}

// Writes one byte, waits `pause`, and calls itself again. "abc" with 20 ms goes out as a, b and c
// with 20 ms after each, the last included, before the next queued step starts. Empty data
// finishes at once.
void FakeWorker::Impl::trickle(const std::shared_ptr<Conn>& c) {
    if (c->sent == c->cur.data.size()) {
        c->writing = false;
        pump(c);
        return;
    }
    asio::async_write(c->ws.next_layer(), asio::buffer(c->cur.data.data() + c->sent, 1),
                      [this, c](beast::error_code ec, std::size_t) {
                          if (ec) {
                              c->writing = false;
                              return;
                          }
                          ++c->sent;
                          if (!c->pace) c->pace.emplace(io);
                          c->pace->expires_after(c->cur.pause);
                          c->pace->async_wait([this, c](beast::error_code) { trickle(c); });
                      });
}

FakeWorker::FakeWorker() : FakeWorker(Options{}) {}

FakeWorker::FakeWorker(Options opt) : impl_(std::make_shared<Impl>()) {
    if (opt.tls && opt.cert_file.empty()) {
        opt.cert_file = server_cert().cert_file;
        opt.key_file = server_cert().key_file;
    }
    impl_->opt = opt;
    // An empty list leaves `tokens` unset, which accepts any token; an empty set would refuse them
    // all.
    if (!opt.tokens.empty()) impl_->tokens = std::set<std::string>(opt.tokens.begin(), opt.tokens.end());
    if (opt.tls) {
        SSL_CTX* ctx = impl_->ssl.native_handle();
        if (opt.tls_min != 0) SSL_CTX_set_min_proto_version(ctx, opt.tls_min);
        if (opt.tls_max != 0) SSL_CTX_set_max_proto_version(ctx, opt.tls_max);
        // OpenSSL's higher security levels can refuse protocol versions below TLS 1.2 even when
        // the version range allows them, so the level is lowered for such tests.
        if (opt.tls_max != 0 && opt.tls_max < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
        impl_->ssl.use_certificate_chain_file(opt.cert_file);
        impl_->ssl.use_private_key_file(opt.key_file, asio::ssl::context::pem);
    }
    auto& a = impl_->acceptor;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opt.port);
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    // Bound and listening before the constructor returns, so a client can connect at once, even
    // before the thread has started.
    a.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // A plain pointer is enough, because the destructor joins the thread before it releases Impl.
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeWorker::~FakeWorker() {
    // Makes run() return once the handler in progress is done. The join waits for that, so no
    // callback of the test is running afterwards.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeWorker::url(std::string_view host) const {
    return std::string(impl_->opt.tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

// Asks the socket rather than the options: with port 0 the system picks a free one.
std::uint16_t FakeWorker::port() const { return impl_->acceptor.local_endpoint().port(); }

// Replaces the handler for requests still to come. It runs on the io thread, so while it blocks,
// all connections stand still.
void FakeWorker::on_http(std::function<HttpReply(const HttpRequest&)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->http_fn = std::move(fn);
}

void FakeWorker::serve_pairing(Pairing p) {
    Impl* impl = impl_.get();
    {
        // Released before on_http(), which takes the same lock.
        std::lock_guard lk(impl->mu);
        impl->pairing = p;
        impl->claimed = false;
    }
    on_http([impl](const HttpRequest& r) -> HttpReply {
        std::unique_lock lk(impl->mu);
        const Pairing& pp = impl->pairing;
        std::string body = "{";
        // Adds the value as it stands, so strings must go through text() first while numbers go in
        // bare: a poll_interval_s of 5 gives "poll_interval_s":5.
        auto add = [&](std::string_view k, std::string_view v) {
            if (body.size() > 1) body += ",";
            json::append_string(body, k);
            body += ":";
            body += v;
        };
        auto text = [](std::string_view v) {
            std::string out;
            json::append_string(out, v);
            return out;
        };
        if (r.method == "POST" && r.target == "/agent/v1/pair") {
            add("code", text(pp.code));
            add("poll_token", text(pp.poll_token));
            add("expires_at", text(format_rfc3339(Time::from_sys(std::chrono::system_clock::now() + pp.expires_in))));
            add("poll_interval_s", std::to_string(pp.poll_interval_s));
            return {200, body + "}"};
        }
        if (r.method == "GET" && r.target == "/agent/v1/pair/" + pp.poll_token) {
            // 202 tells the agent to keep polling; the device's id and token are handed out only
            // after claim().
            if (!impl->claimed) return {202, "{}"};
            add("device_id", text(pp.device_id));
            add("device_token", text(pp.device_token));
            return {200, body + "}"};
        }
        return {404, "not found"};
    });
}

// Both changes happen under one lock, so an agent that is given the device token finds it accepted
// when it connects. Tokens accepted before are refused from then on.
void FakeWorker::claim() {
    std::lock_guard lk(impl_->mu);
    impl_->claimed = true;
    impl_->tokens = std::set<std::string>{impl_->pairing.device_token};
}

std::vector<HttpRequest> FakeWorker::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

// Replaces the whole set. Tokens are checked only at the switch to WebSocket, so a session already
// open continues.
void FakeWorker::accept_token(std::string token) {
    std::lock_guard lk(impl_->mu);
    impl_->tokens = std::set<std::string>{std::move(token)};
}

void FakeWorker::answer_upgrade(int status) {
    std::lock_guard lk(impl_->mu);
    impl_->upgrade_status = status;
}

void FakeWorker::answer_upgrade_raw(std::optional<std::string> bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->upgrade_raw = std::move(bytes);
}

void FakeWorker::fault(Step step, Action action) {
    std::lock_guard lk(impl_->mu);
    impl_->fault = std::pair{step, action};
}

// Matches the whole target, query included. An empty string ends the holding for new requests;
// those already held stay unanswered.
void FakeWorker::hold_requests(std::string target) {
    std::lock_guard lk(impl_->mu);
    impl_->held_target = std::move(target);
}

std::vector<HttpRequest> FakeWorker::upgrades() const {
    std::lock_guard lk(impl_->mu);
    return impl_->upgrades;
}

std::vector<std::string> FakeWorker::server_names() const {
    std::lock_guard lk(impl_->mu);
    return impl_->names;
}

// Called on the io thread for each message, before it is recorded. It may call send(), which only
// posts.
void FakeWorker::on_message(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->msg_fn = std::move(fn);
}

std::vector<std::string> FakeWorker::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received;
}

// Counts all messages since the worker started, not those after the call: to wait for one more,
// pass received().size() + 1.
bool FakeWorker::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->received.size() >= n; });
}

// A refusal is used up only when no scripted status and no fixed status applies to the opening.
void FakeWorker::refuse_openings(int count, int status) {
    std::lock_guard lk(impl_->mu);
    impl_->refuse_left = count;
    impl_->refuse_status = status;
}

void FakeWorker::answer_openings(std::vector<int> statuses) {
    std::lock_guard lk(impl_->mu);
    impl_->opening_script.assign(statuses.begin(), statuses.end());
}

int FakeWorker::pings() const {
    std::lock_guard lk(impl_->mu);
    return impl_->pings;
}

int FakeWorker::sessions() const {
    std::lock_guard lk(impl_->mu);
    return impl_->sessions;
}

bool FakeWorker::wait_sessions(int n, std::chrono::milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->sessions >= n; });
}

// These return as soon as the step is posted, before anything is written, and report no failure to
// send.
void FakeWorker::send(std::string text) { impl_->push({Out::text, std::move(text)}); }
void FakeWorker::send_binary(std::string bytes) { impl_->push({Out::binary, std::move(bytes)}); }
void FakeWorker::send_raw(std::string bytes) { impl_->push({Out::raw, std::move(bytes)}); }
void FakeWorker::trickle(std::string bytes, std::chrono::milliseconds pause) {
    impl_->push({Out::raw, std::move(bytes), 0, pause});
}
void FakeWorker::close(int code, std::string reason) { impl_->push({Out::close, std::move(reason), code}); }
void FakeWorker::drop() { impl_->push({Out::drop, {}}); }
void FakeWorker::stop_reading() { impl_->push({Out::mute, {}}); }

// False at the timeout, and also while no session has ever opened. A muted session has stopped
// reading, so its end goes unnoticed.
bool FakeWorker::wait_ended(std::chrono::milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->sessions > 0 && impl_->newest_ended; });
}

// Empty until the agent has sent a close frame, and emptied again when the next session opens, so
// it must be read before the agent reconnects.
std::optional<CloseFrame> FakeWorker::agent_close() const {
    std::lock_guard lk(impl_->mu);
    return impl_->agent_close;
}

}  // namespace ravo::test
