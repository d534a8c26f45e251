/*
 * Turns proxy URLs and no_proxy text into values once, then answers from them for each URL. `from`
 * sends the https and http variables through `entry` to `parse_proxy`, and cuts the no_proxy list
 * into rules. `proxy_for` picks the entry by whether the URL uses TLS and lets `bypass` overrule
 * it. Hosts of rules and of URLs pass through the same `host_key` and `address_bytes`, so both
 * sides compare in one form. A bad proxy URL is kept as an error and surfaces when a connection
 * would need it.
 */
#include "base/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace ravo::net {

namespace {

// The address in `text` as its bytes (4 or 16), or nothing for a name.
std::vector<unsigned char> address_bytes(const std::string& text) {
    unsigned char buf[16];
    // IPv4 is tried first, and the length of the result (4 or 16) is what later tells the families
    // apart. Sixteen bytes of buffer hold either form.
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
    return {};
}

bool in_block(const std::vector<unsigned char>& addr, const std::vector<unsigned char>& block, int prefix) {
    if (addr.size() != block.size()) return false;
    for (std::size_t i = 0; prefix > 0; ++i, prefix -= 8) {
        const unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
        if ((addr[i] & mask) != (block[i] & mask)) return false;
    }
    return true;
}

// A host as no_proxy compares it: lower case, without the root's trailing dot.
std::string host_key(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    return text::lower(host);
}

}  // namespace

std::string Proxy::name() const {
    // A colon in the host means IPv6, which needs its brackets back so that the port can be told
    // from the address.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(port);
}

std::string Proxy::authorization() const {
    const std::string plain = user + ":" + password;
    // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
    // extra byte. "u:pw" is 4 bytes: 8 characters and the NUL. The returned length leaves the NUL
    // out, so the resize below drops it.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

Result<Proxy> parse_proxy(std::string_view text) {
    text = text::trim(text);
    std::string scheme = "http";
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = text::lower(text.substr(0, sep));
        text = text.substr(sep + 3);
    }
    if (scheme == "https") return fail("proxy url: https proxies (TLS to the proxy) are not supported; use http://");
    if (scheme != "http") {
        // Named only when it is a scheme at all: text before "://" may be a password.
        const bool named = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        return fail(named ? "proxy url: unsupported scheme \"" + scheme + "\"" : "proxy url: unsupported scheme");
    }
    // The host ends at the first "/", "?" or "#", as every URL reader has it; an "@" after
    // one of them leaves no telling where a password ends and the host begins ("u:12#x@p"
    // would name the host "u"). Refused in words that repeat nothing of the value.
    const auto end = text.find_first_of("/?#");
    if (end != std::string_view::npos && text.find('@', end) != std::string_view::npos) {
        return fail(
            "proxy url: \"@\" after \"/\", \"?\" or \"#\"; write those characters in the user and password "
            "percent-encoded (%2F, %3F, %23)");
    }
    // With no terminator `end` is npos and the whole text is taken; a path, query or fragment is
    // dropped.
    std::string_view authority = text.substr(0, end);
    Proxy p;
    // The password may hold an "@" of its own: the host follows the last one.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon divides user from password, so "u:a:b" gives the password "a:b".
        // Splitting comes before decoding, which lets a user name hold a colon written as %3A.
        const auto colon = info.find(':');
        auto user = text::percent_decode(info.substr(0, colon));
        auto password = text::percent_decode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
        if (!user || !password) return fail("proxy url: bad percent-encoding in the credentials");
        p.user = std::move(*user);
        p.password = std::move(*password);
        p.has_credentials = true;
    }
    // The credentials are already cut off here, so an error from the URL parser cannot quote them.
    auto url = http::parse_url("http://" + std::string(authority) + "/");
    if (!url) return fail(Error::wrap("proxy ", url.error()));
    p.host = std::move(url->host);
    p.port = url->port;
    return p;
}

Proxies::Entry Proxies::entry(const char* name, const char* value) {
    Entry e;
    // Both fields stay empty for an unset variable, which `proxy_for` reads as a direct
    // connection.
    if (value == nullptr || *value == '\0') return e;
    auto p = parse_proxy(value);
    if (p) {
        e.proxy = std::move(*p);
    } else {
        // The variable's name goes in front, so the operator sees which setting to correct.
        e.error = Error::wrap(std::string(name) + ": ", p.error());
    }
    return e;
}

Proxies Proxies::from(const std::function<const char*(const char*)>& get) {
    // The lower-case name first, as curl and wget read them; an empty value is unset.
    const auto pick = [&](const char* lower, const char* upper) -> std::pair<const char*, const char*> {
        const char* v = get(lower);
        if (v != nullptr && *v != '\0') return {lower, v};
        // Taken without a check: the value may be null or empty here, which `entry` and the list
        // loop below both accept.
        return {upper, get(upper)};
    };
    Proxies out;
    auto [hn, hv] = pick("https_proxy", "HTTPS_PROXY");
    out.https_ = entry(hn, hv);
    auto [pn, pv] = pick("http_proxy", "HTTP_PROXY");
    out.http_ = entry(pn, pv);
    const char* list = pick("no_proxy", "NO_PROXY").second;
    std::string_view rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        // The last item has no separator after it; both `min` calls keep the positions within the
        // text, since `substr` throws beyond its end. "a, b" yields an empty item between comma
        // and space, skipped below.
        const auto end = std::min(rest.find_first_of(", \t"), rest.size());
        std::string_view item = text::trim(rest.substr(0, end));
        rest = rest.substr(std::min(end + 1, rest.size()));
        if (item.empty()) continue;
        Rule r;
        if (item == "*") {
            r.all = true;
            out.no_proxy_.push_back(std::move(r));
            continue;
        }
        // A port: "host:port" or "[v6]:port"; a bare IPv6 address has colons of its own.
        std::string_view host = item;
        if (item.starts_with('[')) {
            const auto close = item.find(']');
            // A malformed item is dropped alone, here and below; the rest of the list still
            // counts.
            if (close == std::string_view::npos) continue;
            host = item.substr(1, close - 1);
            std::string_view after = item.substr(close + 1);
            if (after.starts_with(':')) after.remove_prefix(1);
            if (!after.empty()) {
                auto port = http::parse_port(after);
                if (!port) continue;
                r.port = *port;
            }
        } else if (const auto colon = item.rfind(':'); colon != std::string_view::npos && item.find(':') == colon) {
            auto port = http::parse_port(item.substr(colon + 1));
            if (!port) continue;
            r.port = *port;
            host = item.substr(0, colon);
        }
        // A block of addresses: "10.0.0.0/8", "fd00::/8".
        if (const auto slash = host.find('/'); slash != std::string_view::npos) {
            r.addr = address_bytes(std::string(host.substr(0, slash)));
            const std::string_view bits = host.substr(slash + 1);
            int v = -1;
            auto [e, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), v);
            if (r.addr.empty() || ec != std::errc() || e != bits.data() + bits.size() || v < 0 ||
                v > static_cast<int>(r.addr.size() * 8)) {
                continue;
            }
            r.prefix = v;
        } else if (r.addr = address_bytes(std::string(host)); !r.addr.empty()) {
            // A single address becomes a block of full length, 32 or 128 bits, so `bypass` needs
            // no separate case for it.
            r.prefix = static_cast<int>(r.addr.size() * 8);
        } else {
            // "*.example.com", ".example.com" and "example.com" all end as the same rule, which
            // covers the domain itself and its subdomains.
            if (host.starts_with("*.")) host.remove_prefix(2);
            while (host.starts_with('.')) host.remove_prefix(1);
            r.domain = host_key(host);
            if (r.domain.empty()) continue;
        }
        out.no_proxy_.push_back(std::move(r));
    }
    return out;
}

Proxies Proxies::from_environment() {
    return from([](const char* name) { return std::getenv(name); });
}

bool Proxies::bypass(const http::Url& url) const {
    const std::string host = host_key(url.host);
    const auto addr = address_bytes(host);
    // The first matching rule decides; rules only add exceptions, so their order does not change
    // the answer.
    for (const auto& r : no_proxy_) {
        if (r.all) return true;
        if (r.port != 0 && r.port != url.port) continue;
        // Address rules apply to hosts written as addresses and domain rules to names; no name is
        // resolved here. For the domain "example.com", "api.example.com" matches because the
        // character before the suffix is a dot, while "badexample.com" has a "d" there and does
        // not.
        if (r.prefix >= 0) {
            if (!addr.empty() && in_block(addr, r.addr, r.prefix)) return true;
        } else if (addr.empty() &&
                   (host == r.domain || (host.size() > r.domain.size() && host.ends_with(r.domain) &&
                                         host[host.size() - r.domain.size() - 1] == '.'))) {
            return true;
        }
    }
    return false;
}

Result<std::optional<Proxy>> Proxies::proxy_for(const http::Url& url) const {
    const Entry& e = url.tls() ? https_ : http_;
    if (!e.proxy && !e.error) return std::optional<Proxy>();
    // Asked before the error is looked at, so hosts in no_proxy stay reachable while the proxy
    // variable is unusable.
    if (bypass(url)) return std::optional<Proxy>();
    if (e.error) return fail(*e.error);
    return e.proxy;
}

}  // namespace ravo::net
