// The HTTP proxy a connection goes through, chosen as the other tools on a device choose
// it: https_proxy for https and wss, http_proxy for http and ws, no_proxy for the hosts
// reached directly (each lower-case name before its upper-case form).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace ravo::net {

// One proxy server, reached over plain TCP. Its credentials never leave this value but
// in the Proxy-Authorization header: texts name the proxy with `name()`.
struct Proxy {
    std::string host;  // a name or an address, IPv6 without brackets
    std::uint16_t port = 0;
    std::string user;  // percent-decoded
    std::string password;
    bool has_credentials = false;

    // "http://host:port", without credentials, for every text that names the proxy.
    std::string name() const;
    // "Basic " and the Base64 of user:password, for the Proxy-Authorization header.
    std::string authorization() const;
};

// Parses a proxy URL as the variables hold it: "http://[user:password@]host[:port][/]",
// the scheme optional (http). User and password are percent-decoded ("%" always starts
// an escape); raw, they may hold any character but "/", "?" and "#", which end the host
// part of a URL. The last "@" ends them. An https proxy, which would need TLS to the
// proxy itself, and other schemes are refused. No error text holds the URL's credentials.
Result<Proxy> parse_proxy(std::string_view text);

// The proxy settings of a process, read once, asked for each URL.
class Proxies {
public:
    // No proxy for anything.
    Proxies() = default;
    // From the variables as `get` answers them (nullptr: unset); an empty value counts as
    // unset, so that HTTPS_PROXY is taken when https_proxy is empty.
    static Proxies from(const std::function<const char*(const char*)>& get);
    // From the process's environment.
    static Proxies from_environment();

    // The proxy for `url`, nullopt to connect directly; an error when the variable that
    // applies holds no usable proxy URL (the connection then fails rather than going
    // around the proxy the operator named).
    Result<std::optional<Proxy>> proxy_for(const http::Url& url) const;
    // True when no_proxy sends `url` directly.
    bool bypass(const http::Url& url) const;

private:
    struct Entry {
        std::optional<Proxy> proxy;
        std::optional<Error> error;
    };
    // One no_proxy rule: "*", a domain (with its subdomains), an address or a block of
    // addresses, each optionally bound to one port.
    struct Rule {
        bool all = false;
        std::string domain;  // lower case, no leading dot
        std::vector<unsigned char> addr;  // 4 or 16 bytes, for an address or a block
        int prefix = -1;                  // the block's prefix length; -1 for a domain
        std::uint16_t port = 0;           // 0: any port
    };
    static Entry entry(const char* name, const char* value);

    Entry https_;
    Entry http_;
    std::vector<Rule> no_proxy_;
};

}  // namespace ravo::net
