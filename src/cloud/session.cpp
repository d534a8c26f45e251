// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; Asio hands work between threads under its own mutex, which it does see.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "cloud/session.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/net.h"
#include "base/text.h"

namespace ravo::cloud {

namespace {

namespace asio = net::asio;
namespace websocket = boost::beast::websocket;
using net::error_code;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kDeflateWindowBits = 13;
constexpr int kDeflateMemLevel = 2;
constexpr int kDeflateLevel = 6;
constexpr Duration kDefaultHeartbeat = std::chrono::seconds(30);
// Bound on the closing handshake when the agent is shutting down.
constexpr Duration kCloseOnCancel = std::chrono::milliseconds(500);
// How long the end of a session waits for a heartbeat thread to notice it; one that is
// still gathering its status is left to finish alone.
constexpr Duration kHeartbeatGrace = std::chrono::milliseconds(200);
// Heartbeat intervals without a byte from the worker after which it is taken as gone.
constexpr int kSilentBeats = 3;
// A very short heartbeat must not make one slow round trip end the session.
constexpr Duration kSilenceFloor = std::chrono::seconds(1);
// Messages read ahead of a busy handler, by count and by size. A reader kept busy (a
// desired state saved to a slow SD card) leaves the socket read meanwhile, so pongs keep
// the session alive; past the bound reading pauses and the worker meets TCP's flow control.
constexpr std::size_t kReadAheadMessages = 16;
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// How long the worker may stay silent before the session ends: pings go out at half of
// it, so a worker that answers them keeps its session however little it sends.
Duration silence_limit(Duration heartbeat) {
    constexpr Duration most = std::chrono::hours(24 * 365);
    return std::clamp(heartbeat * kSilentBeats, kSilenceFloor, most);
}

// Compression offered to the worker when the settings ask for it; one that does not take
// it up gets plain frames.
// Heartbeats repeat most of the one before, so the window keeps the last one (context
// takeover) and is small enough, with a low memory level, that a session's two
// compressors stay at tens of KiB on a small board.
websocket::permessage_deflate deflate_offer() {
    websocket::permessage_deflate o;
    o.client_enable = true;
    o.client_max_window_bits = kDeflateWindowBits;
    o.server_max_window_bits = kDeflateWindowBits;
    o.memLevel = kDeflateMemLevel;
    o.compLevel = kDeflateLevel;
    return o;
}

const Error& closed_error() {
    static const Error e("websocket: connection closed");
    return e;
}

struct WriteOp {
    std::string bytes;
    Duration timeout{};    // counted from when the message starts to go out
    bool expired = false;  // touched by the session's own thread only
    bool done = false;     // guarded by Conn::mu
    std::optional<Error> err;
};

Outbound status_message(std::string type, StatusReport r) {
    Outbound out;
    out.type = std::move(type);
    out.inventory = std::move(r.inventory);
    out.telemetry = std::move(r.telemetry);
    out.app = std::move(r.app);
    out.containers = std::move(r.containers);
    return out;
}

}  // namespace

// The socket side of a session. Everything in it is touched only by the thread that
// runs its io_context: the connecting thread while it opens the connection, then a
// thread of its own, so that neither a reader busy with a message nor any sender holds
// up the others. Other threads hand it their work with asio::post while holding
// Conn::mu and the session is not over.
struct Wire {
    Wire(Session::Conn& c, const http::Tls& tls, bool use_tls)
        : conn(c), io(1), ws(io, tls.context(), use_tls), close_timer(io), write_timer(io) {}

    // The stream's timeouts: `silence` without a frame ends the connection, unless the
    // idle timer is held; `close_bound` limits every closing handshake.
    websocket::stream_base::timeout timeouts(bool idle_timer) const {
        return {close_bound, idle_timer ? silence : websocket::stream_base::none(), true};
    }

    Session::Conn& conn;
    asio::io_context io;
    websocket::stream<net::Stream, true> ws;
    asio::steady_timer close_timer;
    asio::steady_timer write_timer;
    std::deque<std::shared_ptr<WriteOp>> queue;
    std::shared_ptr<WriteOp> current;  // the message going out
    bool writing = false;
    bool reading = false;
    Duration silence{};
    Duration close_bound{};
    const Context* read_ctx = nullptr;  // the session's, set before the first read
    boost::beast::flat_buffer inbound;  // the message being read
    bool closing = false;
    bool close_done = false;
    // Set when a send missed its deadline and dropped the connection: the reader's error
    // then says so instead of reporting a socket closed under it.
    std::optional<Duration> send_expired;

    // Ends the connection without a closing handshake; pending operations fail.
    void drop() {
        error_code ignored;
        ws.next_layer().socket().close(ignored);
    }
    void enqueue(std::shared_ptr<WriteOp> op) {
        queue.push_back(std::move(op));
        if (!writing) write_next();
    }
    void write_next();
    void complete(const std::shared_ptr<WriteOp>& op, std::optional<Error> err);
    // Reads messages one after another into Conn's inbox until it is full or a read
    // fails; the failure is the inbox's last word.
    void read_ahead();
    // Sends the close frame (1000 "bye") once writes in flight are out; gives up and
    // drops the connection after `grace`.
    void begin_close(Duration grace);
    // Tells Conn once the closing is over and nothing is in flight.
    void settle();
};

struct Session::Conn {
    Conn(const http::Tls& tls, bool use_tls) : wire(std::make_unique<Wire>(*this, tls, use_tls)) {}

    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. Once `ended` is set, no thread but the connecting one reaches `wire`.
    bool ended = false;
    bool settled = false;   // the closing is over and nothing is in flight
    std::deque<boost::beast::flat_buffer> inbox;  // read and not yet handed over, oldest first
    std::size_t inbox_bytes = 0;
    bool paused = false;     // the inbox is full: no read is pending and the idle timer is held
    bool read_over = false;  // a read failed; `read_err` says why
    std::optional<Error> read_err;
    bool activity = false;  // a control frame came since the reader last looked
    std::unique_ptr<Wire> wire;
    std::thread runner;  // runs the wire's io_context once the connection is open

    // Dials and opens the WebSocket; `close_bound` then limits every closing handshake,
    // also the one the stream starts itself when the worker breaks the protocol, and a
    // worker silent for `silence` ends the connection. With a proxy, through its tunnel;
    // with `compress`, compressed messages are offered.
    Status open(const Context& ctx, const http::Url& url, std::string_view token, Duration close_bound,
                Duration silence, const net::Proxy* proxy, bool compress);
    // Hands the open connection to a thread of its own.
    Status start();
    // Starts reading ahead of the handler, for the session's context.
    void start_reading(const Context& ctx);
    // What the reader waits for: the next message read ahead, in order, or why the
    // session ends (the read's failure once the inbox is empty, or the end of `ctx`);
    // `activity` tells of control frames that came meanwhile.
    struct Inbound {
        std::optional<boost::beast::flat_buffer> msg;
        std::optional<Error> end;
        bool activity = false;
    };
    Inbound next(const Context& ctx);
    bool inbox_full() const { return inbox.size() >= kReadAheadMessages || inbox_bytes >= kReadAheadBytes; }
    // Queues one message and waits for its outcome; see Session::send.
    Status write(const Context& ctx, Duration timeout, std::string bytes);
    // Stops taking messages, closes the connection within `grace` and frees the socket.
    void finish(Duration grace);
};

void Wire::write_next() {
    while (!queue.empty()) {
        auto op = std::move(queue.front());
        queue.pop_front();
        if (closing) {
            complete(op, closed_error());
            continue;
        }
        writing = true;
        current = op;
        // The deadline starts now that the message goes out, not when it was queued.
        write_timer.expires_after(op->timeout);
        write_timer.async_wait([this, op](error_code ec) {
            if (ec || current != op) return;
            // A missed deadline drops the connection, so that the reader ends as well. The
            // sender hears of the deadline first, not of the end of the session it caused.
            op->expired = true;
            if (!send_expired) send_expired = op->timeout;
            complete(op, Error::wrap("websocket write: ", Error(kDeadlineExceeded)));
            drop();
        });
        ws.async_write(asio::buffer(op->bytes), [this, op](error_code ec, std::size_t) {
            writing = false;
            current.reset();
            write_timer.cancel();
            if (!op->expired) {
                complete(op, ec ? std::optional<Error>(net::io_error("websocket write", ec)) : std::nullopt);
            }
            write_next();
            settle();
        });
        return;
    }
}

void Wire::complete(const std::shared_ptr<WriteOp>& op, std::optional<Error> err) {
    {
        std::lock_guard lk(conn.mu);
        op->done = true;
        op->err = std::move(err);
    }
    conn.cv.notify_all();
}

void Wire::begin_close(Duration grace) {
    if (closing) return;
    closing = true;
    for (auto& op : queue) complete(op, closed_error());
    queue.clear();
    if (!ws.is_open()) {
        close_done = true;
        drop();
        settle();
        return;
    }
    close_timer.expires_after(grace);
    close_timer.async_wait([this](error_code ec) {
        if (!ec) drop();
    });
    ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), [this](error_code) {
        close_done = true;
        close_timer.cancel();
        drop();
        settle();
    });
}

void Wire::settle() {
    if (!closing || !close_done || writing || reading) return;
    {
        std::lock_guard lk(conn.mu);
        conn.settled = true;
    }
    conn.cv.notify_all();
}

Status Session::Conn::open(const Context& ctx, const http::Url& url, std::string_view token, Duration close_bound,
                           Duration silence, const net::Proxy* proxy, bool compress) {
    const std::string what = "dial " + url.redacted();
    Wire& w = *wire;
    if (auto st = net::dial(w.io, ctx, w.ws.next_layer(), url, proxy); !st) {
        return fail(Error::wrap(what + ": ", st.error()));
    }

    w.silence = silence;
    w.close_bound = close_bound;
    // Deadlines come from Contexts; the stream keeps none of its own.
    w.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
    if (compress) w.ws.set_option(deflate_offer());
    w.ws.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + std::string(token)](websocket::request_type& req) {
            req.set(boost::beast::http::field::authorization, auth);
        }));
    websocket::response_type res;
    bool finished = false;
    error_code ec;
    w.ws.async_handshake(res, url.authority(), url.target, [&](error_code e) {
        finished = true;
        ec = e;
    });
    (void)net::drive(w.io, ctx, [&w] { w.drop(); }, [&] { return finished; });
    // The token lives no longer than the handshake.
    w.ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (!ec) {
        // A frame announcing more than the limit makes the stream close by itself and
        // wait for payload that may never come; the bound ends that wait. Only an
        // unanswered ping shows a worker stuck behind a path that still acknowledges
        // every byte; the socket options find a peer that vanished from the network.
        w.ws.set_option(w.timeouts(true));
        (void)net::keep_alive(w.ws.next_layer().socket(), silence);  // the pings suffice without them
        // Counted on the message as inflated: a small compressed frame cannot grow past it.
        w.ws.read_message_max(kMaxMessage);
        w.ws.text(true);
        // Pings and pongs come in on the wire's thread; the reader hears of them.
        w.ws.control_callback([this](websocket::frame_type, boost::beast::string_view) {
            {
                std::lock_guard lk(mu);
                activity = true;
            }
            cv.notify_all();
        });
        return {};
    }
    if (res.result_int() == 401) return fail(kErrTokenRejected);
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
        return fail(what + ": bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
    }
    return fail(Error::wrap(what + ": ", net::io_error("websocket handshake", ctx, ec)));
}

Status Session::Conn::start() {
    Wire* w = wire.get();
    w->io.restart();
    try {
        runner = std::thread([w] {
            pthread_setname_np(pthread_self(), "ravo-wire");
            auto busy = asio::make_work_guard(w->io);  // idle between messages, not done
            w->io.run();
        });
    } catch (const std::system_error& e) {
        return fail("websocket: " + e.code().message());
    }
    return {};
}

Status Session::Conn::write(const Context& ctx, Duration timeout, std::string bytes) {
    auto op = std::make_shared<WriteOp>();
    op->bytes = std::move(bytes);
    op->timeout = timeout;
    if (auto e = ctx.err()) return fail(Error::wrap("websocket write: ", *e));
    {
        std::lock_guard lk(mu);
        if (ended) return fail(closed_error());
        Wire* w = wire.get();
        asio::post(w->io, [w, op] { w->enqueue(op); });
    }
    // The wait for the messages ahead has no limit of its own: each of them has its
    // deadline, and the end of the session or of the Context ends the wait.
    auto hook = ctx.on_cancel([this] {
        std::lock_guard lk(mu);
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return op->done || ended || ctx.done(); });
    if (op->done) return op->err ? fail(*op->err) : Status{};
    if (ended) return fail(closed_error());
    return fail(Error::wrap("websocket write: ", *ctx.err()));  // the reader closes
}

void Session::Conn::finish(Duration grace) {
    {
        std::lock_guard lk(mu);
        ended = true;
    }
    cv.notify_all();
    Wire* w = wire.get();
    asio::post(w->io, [w, grace] { w->begin_close(grace); });
    if (runner.joinable()) {
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return settled; });
        }
        w->io.stop();
        runner.join();
    } else {
        (void)net::drive(w->io, Context::background(), [] {}, [w] { return w->close_done && !w->writing && !w->reading; });
    }
    std::unique_ptr<Wire> gone;
    {
        std::lock_guard lk(mu);
        gone = std::move(wire);
    }
}

Session::Session(std::shared_ptr<Conn> conn, Context ctx, Duration send_timeout)
    : conn_(std::move(conn)), ctx_(std::move(ctx)), send_timeout_(send_timeout) {}

Session::~Session() = default;

Status Session::send(const Outbound& msg) {
    auto bytes = encode_outbound(msg);
    if (!bytes) return fail(bytes.error());
    return conn_->write(ctx_, send_timeout_, std::move(*bytes));
}

Status Session::deployment_result(const DeploymentReport& report) {
    Outbound out;
    out.type = "deployment_result";
    out.deployment = report;
    return send(out);
}

Status Session::logs(std::string_view command_id, std::string_view text) {
    Outbound out;
    out.type = "logs";
    out.command_id = command_id;
    out.logs = text;
    return send(out);
}

Status Session::heartbeat(Inventory inv, Telemetry tel, AppState app, std::vector<Container> containers) {
    return send(status_message("heartbeat", {std::move(inv), std::move(tel), std::move(app), std::move(containers)}));
}

namespace {

// The heartbeat thread's shared state; the thread may outlive `connect` while the
// handler is still gathering a status, so it owns what it uses.
struct Beat {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
};

void heartbeat_loop(const Context& ctx, Duration interval, Handler& handler, Session& session) {
    // Ticks fall on start + k * interval whatever a heartbeat costs. A tick that fell
    // while one was prepared or sent is taken at once; any others are dropped.
    const auto start = Clock::now();
    const auto tick_after = [&](Clock::time_point t) { return start + ((t - start) / interval + 1) * interval; };
    auto next = start + interval;
    for (;;) {
        if (const auto wait = next - Clock::now(); wait > Duration::zero() && ctx.wait_for(wait)) return;
        if (ctx.done()) return;
        next = tick_after(std::max(Clock::now(), next));
        auto r = handler.status_now();
        if (ctx.done()) return;
        if (!session.heartbeat(std::move(r.inventory), std::move(r.telemetry), std::move(r.app),
                               std::move(r.containers))) {
            return;
        }
    }
}

std::string millis(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// The read error as the reason the session ended.
Error read_error(const Context& ctx, const Wire& w, const error_code& ec, Duration silence) {
    const auto& ws = w.ws;
    if (ctx.done()) return net::io_error("websocket read", ctx, ec);
    if (w.send_expired) {
        return Error("websocket: a send to the worker did not finish within " + millis(*w.send_expired));
    }
    if (ec == websocket::condition::protocol_violation) {
        return Error("websocket: protocol error from the worker: " + text::lower_first(ec.message()));
    }
    if (ec == websocket::error::message_too_big) {
        return Error("websocket: message from the worker over the limit of " + std::to_string(kMaxMessage) + " bytes");
    }
    const bool expired =
        ec == boost::beast::error::timeout || (ec == asio::error::operation_aborted && ws.next_layer().expired());
    if (expired) return Error("websocket: no answer from the worker for " + millis(silence));
    if (ec == websocket::error::closed) {
        const auto& r = ws.reason();
        std::string msg = "websocket: closed by the worker with status " + std::to_string(r.code);
        if (!r.reason.empty()) msg += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
        return Error(std::move(msg));
    }
    return net::io_error("websocket read", ctx, ec);
}

}  // namespace

void Wire::read_ahead() {
    if (closing || reading) return;
    // Reading again: silence counts again, from now.
    ws.set_option(timeouts(true));
    reading = true;
    ws.async_read(inbound, [this](error_code ec, std::size_t) {
        reading = false;
        std::optional<Error> err;
        if (ec || read_ctx->done()) err = read_error(*read_ctx, *this, ec, silence);
        bool more = false;
        {
            std::lock_guard lk(conn.mu);
            if (err) {
                conn.read_over = true;
                conn.read_err = std::move(err);
            } else {
                conn.inbox_bytes += inbound.size();
                conn.inbox.push_back(std::exchange(inbound, {}));
                more = !conn.inbox_full();
                conn.paused = !more;
            }
        }
        conn.cv.notify_all();
        if (more) {
            read_ahead();
        } else if (!err) {
            // Until the handler catches up nothing is read, the worker's pongs included:
            // that silence is the agent's own, not the worker's.
            ws.set_option(timeouts(false));
        }
        settle();
    });
}

void Session::Conn::start_reading(const Context& ctx) {
    std::lock_guard lk(mu);
    if (ended) return;
    Wire* w = wire.get();
    asio::post(w->io, [w, &ctx] {
        w->read_ctx = &ctx;
        w->read_ahead();
    });
}

Session::Conn::Inbound Session::Conn::next(const Context& ctx) {
    Inbound in;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !inbox.empty() || read_over || activity || ctx.done(); });
    in.activity = std::exchange(activity, false);
    if (ctx.done()) {
        in.end = Error::wrap("websocket read: ", *ctx.err());
    } else if (!inbox.empty()) {
        in.msg = std::move(inbox.front());
        inbox.pop_front();
        inbox_bytes -= in.msg->size();
        if (paused && !inbox_full()) {
            paused = false;
            Wire* w = wire.get();
            asio::post(w->io, [w] { w->read_ahead(); });
        }
    } else if (read_over) {
        in.end = read_err ? *read_err : closed_error();
    }
    return in;
}

std::string Client::session_url(std::string_view base_url) {
    std::string u(base_url);
    if (auto at = u.find("https://"); at != std::string::npos) u.replace(at, 8, "wss://");
    if (auto at = u.find("http://"); at != std::string::npos) u.replace(at, 7, "ws://");
    return u + "/agent/v1/connect";
}

Status Client::connect(const Context& ctx, std::string_view token, std::shared_ptr<Handler> handler,
                       Duration heartbeat, const OnConnected& on_connected) const {
    const std::string target = session_url(base_url_);
    auto url = http::parse_url(target);
    if (!url) return fail(Error::wrap("dial: ", url.error()));
    if (url->scheme != "ws" && url->scheme != "wss") return fail("dial " + url->redacted() + ": not a ws or wss url");
    if (heartbeat <= Duration::zero()) heartbeat = kDefaultHeartbeat;
    const Duration silence = silence_limit(heartbeat);
    auto proxy = proxies_->proxy_for(*url);
    if (!proxy) return fail(Error::wrap("dial " + url->redacted() + ": ", proxy.error()));

    auto conn = std::make_shared<Session::Conn>(tls_, url->tls());
    {
        ScopedCancel dial(with_timeout(ctx, timeouts_.handshake));
        const net::Proxy* through = *proxy ? &**proxy : nullptr;
        if (auto st = conn->open(dial.ctx(), *url, token, timeouts_.close, silence, through, compress_); !st) return st;
    }
    const Duration grace = timeouts_.close;
    auto close_grace = [&] { return ctx.done() ? std::min(grace, kCloseOnCancel) : grace; };
    if (auto st = conn->start(); !st) {
        conn->finish(close_grace());
        return st;
    }
    auto session = std::make_shared<Session>(conn, ctx, timeouts_.send);

    if (auto st = session->send(status_message("hello", handler->status_now())); !st) {
        conn->finish(close_grace());
        return st;
    }
    if (on_connected) on_connected(session);

    ScopedCancel beat_scope(with_cancel(ctx));
    auto beat = std::make_shared<Beat>();
    std::thread beater;
    try {
        beater = std::thread([c = beat_scope.ctx(), heartbeat, handler, session, beat] {
            pthread_setname_np(pthread_self(), "ravo-heartbeat");  // tells its CPU time apart
            heartbeat_loop(c, heartbeat, *handler, *session);
            std::lock_guard lk(beat->mu);
            beat->finished = true;
            beat->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        conn->finish(close_grace());
        return fail("heartbeat: " + e.code().message());
    }

    // Cancellation closes the connection at once, also while a handler is busy; the
    // reader then hears of it as soon as it asks for the next message.
    auto wake = ctx.on_cancel([c = conn.get()] {
        {
            std::lock_guard lk(c->mu);
            if (!c->ended) {
                Wire* w = c->wire.get();
                asio::post(w->io, [w] { w->begin_close(kCloseOnCancel); });
            }
        }
        c->cv.notify_all();
    });
    conn->start_reading(ctx);
    std::optional<Error> reason;
    while (!reason) {
        auto got = conn->next(ctx);
        if (got.activity) handler->on_activity();
        if (got.end) {
            reason = std::move(got.end);
            break;
        }
        if (!got.msg) continue;
        handler->on_activity();
        const auto& buf = *got.msg;
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        if (auto in = decode_inbound(text)) {
            if (in->type == "desired_state" && in->state) {
                handler->on_desired_state(std::move(*in->state));
            } else if (in->type == "command" && in->command) {
                handler->on_command(std::move(*in->command));
            } else if (in->type == "unpaired") {
                reason = Error(kErrUnpaired);
            }
        }
    }

    wake.reset();
    beat_scope.cancel();
    {
        std::lock_guard lk(conn->mu);
        conn->ended = true;
    }
    conn->cv.notify_all();
    bool beat_over;
    {
        std::unique_lock lk(beat->mu);
        beat_over = beat->cv.wait_for(lk, kHeartbeatGrace, [&] { return beat->finished; });
    }
    if (beat_over) {
        beater.join();
    } else {
        beater.detach();
    }
    conn->finish(close_grace());
    return fail(std::move(*reason));
}

}  // namespace ravo::cloud
