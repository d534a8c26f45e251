// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; Asio hands work between threads under its own mutex, which it does see.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <set>

#include "base/http.h"
#include "base/net.h"
#include "reconcile/reconciler.h"

namespace ravo::reconcile {
namespace {

constexpr int kMaxRedirects = 10;
// Seconds from the content are clamped so that no conversion to nanoseconds overflows.
constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 32;

// A negative count becomes 0. The upper bound of 2^32 s is about 4.3e18 ns, below the signed
// 64-bit limit of about 9.2e18.
std::chrono::seconds secs(std::int64_t s) { return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kMaxSeconds)); }

// Passes once the loopback port accepts a connection; nothing is sent. The io_context is local, so
// the caller blocks until the connect ends or its time is up.
Status tcp_connect(const Context& parent, std::int64_t port, std::chrono::nanoseconds timeout) {
    const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port);
    // Must come before the cast to unsigned short below, which would wrap: 65616 would quietly
    // probe port 80.
    if (port < 0 || port > 65535) return fail(what + ": invalid port");
    ScopedCancel scope(with_timeout(parent, timeout));
    const Context& ctx = scope.ctx();
    net::asio::io_context io(1);
    net::Socket s(io);
    const net::tcp::endpoint ep(net::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    // Tells a finished connect from one cut short, because `result` also reads as success before
    // the handler has run.
    bool done = false;
    net::error_code result;
    s.async_connect(ep, [&](net::error_code ec) {
        done = true;
        result = ec;
    });
    (void)net::drive(
        io, ctx,
        [&s] {
            // Closing the socket makes a pending connect complete with an aborted error, so its
            // handler can still run while the locals it refers to exist.
            net::error_code ignored;
            s.close(ignored);
        },
        [&done] { return done; });
    // A connect that succeeds just as the context ends still counts as failed.
    if (!done || result || ctx.done()) {
        // Only the probe's own limit is reported as a timeout; when the caller's context has ended
        // too, the general error below is used.
        if (auto e = ctx.err(); e && is(*e, kDeadlineExceeded) && !parent.done()) {
            return fail(what + ": i/o timeout");
        }
        return fail(net::io_error(what, ctx, result));
    }
    net::error_code ignored;
    s.close(ignored);
    return {};
}

const http::Tls& probe_tls() {
    // Built on the first call and shared by later probes; C++ makes the initialisation of a local
    // static thread-safe.
    static const http::Tls tls = http::Tls::system();
    return tls;
}

}  // namespace

// A single look without retries: containers first, then the release's services, then the probes.
// The first failure ends it and becomes the reason.
Verdict Reconciler::healthy(const Context& ctx, const Content& k) const {
    if (!k.release) return {false, "no release"};
    auto list = eng_.project(ctx, std::string(kProjectPrefix) + slug_of(*k.release));
    if (!list) return {false, "docker: " + list.error().message()};
    // Without this, a release with no images listed and no probes would pass with nothing running.
    if (list->empty()) return {false, "no containers"};

    std::set<std::string, std::less<>> seen;
    for (const auto& c : *list) {
        const std::string svc = service_of(c);
        seen.insert(svc);
        if (c.state != "running") return {false, svc + " is " + c.state};
        auto ins = eng_.inspect_container(ctx, c.id);
        // With no verdict, the running state alone lets the container pass.
        std::optional<std::string> verdict = ins ? ins->state.checked() : std::nullopt;
        // Podman leaves a check to systemd's timers; where none runs it (its last run is
        // older than its interval), the gate runs it in their place.
        if (verdict && *verdict != "healthy" && docker::check_due(*ins, std::chrono::system_clock::now()) &&
            eng_.kind(ctx) == docker::Kind::podman) {
            // A run that fails or reports no status leaves the earlier verdict standing, so the
            // container still fails below.
            if (auto ran = eng_.run_healthcheck(ctx, c.id); ran && !ran->status.empty()) verdict = ran->status;
        }
        if (verdict && *verdict != "healthy") return {false, svc + " healthcheck " + *verdict};
    }
    // The loop above sees only containers that exist. With images for web and db but a container
    // for web alone, this gives "db not started".
    if (k.release->images) {
        for (const auto& img : *k.release->images) {
            if (!seen.contains(img.service)) return {false, img.service + " not started"};
        }
    }
    if (k.health.probes) {
        for (const auto& p : *k.health.probes) {
            const auto timeout = p.timeout_s > 0 ? std::chrono::nanoseconds(secs(p.timeout_s)) : pacing_.probe_timeout;
            if (p.type == "tcp") {
                if (auto st = tcp_connect(ctx, p.port, timeout); !st) {
                    return {false, "tcp probe :" + std::to_string(p.port) + ": " + st.error().message()};
                }
            } else if (p.type == "http") {
                http::Options opt;
                opt.timeout = timeout;
                opt.max_redirects = kMaxRedirects;
                // The status alone decides, so the body is not wanted.
                opt.want_body = [](int) { return false; };
                auto res = http::fetch(ctx, probe_tls(), http::Request{.url = p.url}, opt);
                if (!res) return {false, "http probe " + p.url + ": " + res.error().message()};
                // 204 passes, 404 fails.
                if (res->status >= 400) return {false, "http probe " + p.url + ": " + std::to_string(res->status)};
            }
        }
    }
    return {true, ""};
}

// Repeats the check until passes have spanned min_healthy_s without a failure between them. With
// 10 s and a check every 4 s, passes at 0 and 4, a failure at 8 and passes from 12 on succeed at
// 24. With 0 the first pass is enough.
Verdict Reconciler::wait_healthy(const Context& ctx, const Content& k) const {
    const auto deadline = Clock::now() + timeout_;
    bool running = false;  // inside an unbroken series of passing checks
    Clock::time_point run_start{};
    std::string last;
    const auto stable = secs(k.health.min_healthy_s);
    // Tested only between checks, so one begun before the deadline may finish after it and still
    // succeed.
    while (Clock::now() < deadline) {
        Verdict v = healthy(ctx, k);
        if (v.ok) {
            const auto now = Clock::now();
            if (!running) run_start = now;
            running = true;
            if (now - run_start >= stable) return {true, ""};
        } else {
            running = false;
        }
        last = std::move(v.reason);
        // Looked at after the check, so a failure brought about by cancelling is reported as
        // "cancelled" and not as a health fault.
        if (ctx.done() || !sleep(ctx, pacing_.gate_pause)) return {false, "cancelled"};
    }
    return {false, "health gate timed out: " + last};
}

}  // namespace ravo::reconcile
