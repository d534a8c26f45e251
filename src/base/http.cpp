// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; Asio hands work between threads under its own mutex, which it does see.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "base/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>

#include "base/net.h"
#include "base/text.h"

namespace ravo::http {

namespace {

// Anything but https and wss gets 80. parse_url refuses other schemes before it asks, and
// authority() compares with the same answer to decide whether to print the port.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }


}  // namespace

bool Url::host_is_ip() const {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Url::authority() const {
    // In a Url from parse_url only an IPv6 address can hold a colon, so the colon alone decides
    // the brackets: host ::1 with port 8080 under http gives [::1]:8080, with port 80 just [::1].
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

std::string Url::redacted() const { return scheme + "://" + authority() + target.substr(0, target.find('?')); }

Result<Url> parse_url(std::string_view text) {
    // Done before any splitting, so no part can hold a space or a line break. Host and target go
    // into the request head, where a line break would begin another header line.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return fail("url: invalid character");
    }
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("url: missing scheme");
    Url u;
    u.scheme = ravo::text::lower(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
        return fail("url: unsupported scheme \"" + u.scheme + "\"");
    }
    std::string_view rest = text.substr(sep + 3);
    // The fragment goes first, as a '/' or '?' inside it would be taken for the start of the path:
    // host#a/b has to end up with the target "/".
    rest = rest.substr(0, rest.find('#'));
    const auto path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    if (path_at == std::string_view::npos) {
        u.target = "/";
    } else {
        u.target = rest.substr(path_at);
        if (u.target.front() == '?') u.target.insert(0, "/");
    }
    if (authority.find('@') != std::string_view::npos) return fail("url: user information is not supported");

    std::string_view port;
    // Inside brackets the colons belong to the address, so the port is looked for only behind the
    // ']': [::1]:8080 gives the host ::1 and the port text 8080.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("url: bad IPv6 address");
        u.host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("url: bad host");
            port = after.substr(1);
        }
        if (!u.host_is_ip()) return fail("url: bad IPv6 address");
    } else {
        // The split is at the first colon, so an IPv6 address without brackets does not get
        // through: a::1 leaves the port text ":1", which parse_port refuses.
        const auto colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (u.host.find_first_of(":[]") != std::string::npos) return fail("url: bad host");
    }
    if (u.host.empty()) return fail("url: missing host");
    u.port = default_port(u.scheme);
    // No colon, or a colon with nothing behind it, keeps the scheme's default.
    if (!port.empty()) {
        auto v = parse_port(port);
        if (!v) return fail("url: bad port");
        u.port = *v;
    }
    return u;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned v = 0;
    // from_chars accepts neither a sign nor white space here, and comparing `end` with the end of
    // the text refuses 80x. 70000 fits `v` and is caught by the range check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::string escape_segment(std::string_view text) {
    return ravo::text::percent_encode(text, [](char c) { return !ravo::text::unreserved(c); });
}

namespace {

// "." and ".." taken out of a path, as a browser does before it asks (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view path) {
    // The path is read as segments and rebuilt from those kept: /a/b/../c keeps a, drops b at the
    // ".." and adds c, giving /a/c. A ".." with nothing left to drop is ignored, so the result
    // cannot climb above the root.
    std::vector<std::string_view> kept;
    std::size_t at = 1;  // past the leading "/"
    bool dir = false;    // the path ends in a directory: keep its "/"
    // With `<=` the loop also runs when `at` equals the size, after a trailing slash. The empty
    // segment read there puts the slash back, so /a/ stays /a/.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view seg = path.substr(at, end - at);
        dir = seg == "." || seg == "..";
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (seg != ".") {
            kept.push_back(seg);
        }
        at = end + 1;
    }
    std::string out;
    for (auto seg : kept) out.append("/").append(seg);
    if (dir || out.empty()) out += "/";
    return out;
}

// The path and query of `target` with its dot segments removed.
std::string normalise_target(std::string_view target) {
    const auto q = target.find('?');
    return remove_dot_segments(target.substr(0, q)) + std::string(q == std::string_view::npos ? "" : target.substr(q));
}

// True when `ref` starts with a scheme ("https:"), not when "://" turns up in its query.
bool has_scheme(std::string_view ref) {
    const auto colon = ref.find(':');
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
    // A '/' or '?' before the first colon fails this test, so /login?next=https: counts as a path.
    return std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string resolve_location(const Url& base, std::string_view location) {
    location = location.substr(0, location.find('#'));
    if (has_scheme(location)) return std::string(location);
    // Tested before the single slash, which it also starts with; otherwise //host/x would become a
    // path on the old host.
    if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
    const std::string origin = base.scheme + "://" + base.authority();
    const std::string path = base.target.substr(0, base.target.find('?'));
    if (location.empty()) return origin + base.target;
    if (location.starts_with('/')) return origin + normalise_target(location);
    if (location.starts_with('?')) return origin + path + std::string(location);
    // The last segment of the base path gives way to the location: /a/b with ../c makes /a/../c,
    // which is cleaned to /c.
    return origin + normalise_target(path.substr(0, path.rfind('/') + 1) + std::string(location));
}

namespace {

// One exchange on a fresh connection, under a context that already carries the timeout.
Result<Response> fetch_once(const Context& c, const Tls& tls, const Request& req, const Options& opt) {
    namespace beast = boost::beast;
    namespace bhttp = boost::beast::http;

    auto url = parse_url(req.url);
    if (!url) return fail(url.error());
    const std::string what = ravo::text::lower(req.method) + " " + url->redacted();
    if (url->scheme != "http" && url->scheme != "https") return fail(what + ": not an http or https url");
    net::asio::io_context io(1);
    std::optional<net::Proxy> proxy;
    if (opt.proxies) {
        auto chosen = opt.proxies->proxy_for(*url);
        if (!chosen) return fail(Error::wrap(what + ": ", chosen.error()));
        proxy = std::move(*chosen);
    }
    net::Stream s(io, tls.context(), url->tls());
    if (auto st = net::dial(io, c, s, *url, proxy ? &*proxy : nullptr); !st) {
        return fail(Error::wrap(what + ": ", st.error()));
    }

    bhttp::request<bhttp::string_body> r;
    r.method_string(req.method);
    r.target(url->target);
    r.version(11);
    r.set(bhttp::field::host, url->authority());
    // `set` replaces a field of the same name, so a header given by the caller can override Host,
    // and of a name given twice the last value stays.
    for (const auto& [k, v] : req.headers) r.set(k, v);
    r.body() = req.body;
    r.prepare_payload();
    auto ec = net::await(io, c, s, [&](auto h) { bhttp::async_write(s, r, std::move(h)); });
    if (ec) return fail(Error::wrap(what + ": ", net::io_error("write", c, ec)));

    // Only a part of the head or of one chunk-size line or trailer waits here unparsed;
    // the bound stops a peer that sends an endless one from filling the memory.
    beast::flat_buffer buf(64 << 10);
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);  // the loop below keeps what it wants
    ec = net::await(io, c, s, [&](auto h) { bhttp::async_read_header(s, buf, p, std::move(h)); });
    if (ec) return fail(Error::wrap(what + ": ", net::io_error("read", c, ec)));

    Response res;
    res.status = static_cast<int>(p.get().result_int());
    if (auto loc = p.get().find(bhttp::field::location); loc != p.get().end()) res.location = loc->value();
    if (auto date = p.get().find(bhttp::field::date); date != p.get().end()) res.date = date->value();
    if (opt.want_body && !opt.want_body(res.status)) return res;

    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(opt.body_limit, 0));
    // The length is only what the peer announces, so the reservation is capped at the limit.
    if (auto len = p.content_length(); len && !opt.sink) res.body.reserve(static_cast<size_t>(std::min(*len, limit)));
    std::array<char, 16384> chunk;
    std::uint64_t kept = 0;
    // With a limit of 20000 and full chunks of 16384, the second chunk gives 20000 - 16384 = 3616
    // bytes and ends the loop. A limit of 0 never enters it.
    while (!p.is_done() && kept < limit) {
        // The parser changes both fields as it fills the chunk, so each read sets them afresh;
        // `size` then holds the room left, from which `got` follows.
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        ec = net::await(io, c, s, [&](auto h) { bhttp::async_read(s, buf, p, std::move(h)); });
        // need_buffer only says that the chunk is full and more may follow.
        if (ec == bhttp::error::need_buffer) ec = {};
        // A peer that ends TLS without close_notify: the end of a body that runs to the
        // end of the connection, a truncation for any other.
        if (ec == net::asio::ssl::error::stream_truncated) {
            ec = {};
            p.put_eof(ec);
        }
        const size_t got = chunk.size() - p.get().body().size;
        const auto take = static_cast<size_t>(std::min<std::uint64_t>(got, limit - kept));
        kept += take;
        // Bytes are handed over before `ec` is looked at, so a sink also gets what arrived ahead
        // of a read error.
        if (opt.sink) {
            if (auto st = opt.sink(std::string_view(chunk.data(), take)); !st) return fail(st.error());
        } else {
            res.body.append(chunk.data(), take);
        }
        if (ec) return fail(Error::wrap(what + ": ", net::io_error("read body", c, ec)));
    }
    return res;
}

}  // namespace

Result<Response> fetch(const Context& ctx, const Tls& tls, const Request& req, const Options& opt) {
    // Made once outside the loop, so a redirect does not restart the clock. A timeout of zero or
    // below adds no limit, which leaves only `ctx` to end the request.
    ScopedCancel scope(opt.timeout > Duration::zero() ? with_timeout(ctx, opt.timeout) : with_cancel(ctx));
    Request cur = req;
    for (int redirects = 0;; ++redirects) {
        auto res = fetch_once(scope.ctx(), tls, cur, opt);
        if (!res || opt.max_redirects <= 0 || res->location.empty()) return res;
        const int s = res->status;
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return res;
        auto url = parse_url(cur.url);
        if (!url) return fail(url.error());
        const std::string what = ravo::text::lower(cur.method) + " " + url->redacted();
        // `redirects` counts those already followed: with a limit of 1, the first redirect arrives
        // at 0 and is followed, a second arrives at 1 and fails.
        if (redirects >= opt.max_redirects) {
            return fail(what + ": stopped after " + std::to_string(opt.max_redirects) + " redirects");
        }
        const std::string target = resolve_location(*url, res->location);
        auto next = parse_url(target);
        if (!next) return fail(Error::wrap(what + ": redirect: ", next.error()));
        // Compared hop by hop: a chain may begin on http and move to https, but cannot go back
        // from there.
        if (opt.keep_tls && url->tls() && !next->tls()) {
            return fail(what + ": redirect to " + next->redacted() + " refused: it leaves https");
        }
        cur.url = target;
        cur.method = "GET";
        cur.body.clear();
    }
}

}  // namespace ravo::http
