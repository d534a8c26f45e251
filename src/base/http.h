// Plain blocking HTTP(S) requests with a Context, and the URLs and TLS settings they use.
// Nothing here knows what is being talked to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace ravo::net {
class Proxies;
}

namespace ravo::http {

// An absolute URL split into what a request needs.
struct Url {
    std::string scheme;  // lower case: http, https, ws or wss
    std::string host;    // a name or an address, IPv6 without brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"

    bool tls() const { return scheme == "https" || scheme == "wss"; }
    // True when the host is an IPv4 or IPv6 address rather than a name.
    bool host_is_ip() const;
    // The Host header: the host, with ":port" unless the port is the scheme's default.
    std::string authority() const;
    // scheme://authority/path without the query, for error texts.
    std::string redacted() const;
};

// Parses an absolute http, https, ws or wss URL. A URL with control characters, spaces,
// user information or a bad port gives an error; the fragment is dropped.
Result<Url> parse_url(std::string_view text);

// A port number in decimal, 1 to 65535, and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Percent-encodes everything but unreserved characters, so that the text stays one
// path segment whatever it holds.
std::string escape_segment(std::string_view text);

// The addresses a host name stands for, as text, in the order of preference.
using Lookup = std::function<std::vector<std::string>(const std::string& host)>;
// Replaces the system's name lookup for every connection made from now on (an empty
// function brings it back): tests give a name several addresses, some of them dead,
// without touching the machine's resolver. Addresses in URLs are never looked up.
void set_lookup(Lookup lookup);

// The TLS client settings: peer verification against the system's certificate store
// (which honours SSL_CERT_FILE and SSL_CERT_DIR). Copies share one OpenSSL context.
class Tls {
public:
    // Loads the system's store once; each connection then checks the host name.
    static Tls system();
    boost::asio::ssl::context& context() const { return *ctx_; }

private:
    std::shared_ptr<boost::asio::ssl::context> ctx_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Response {
    int status = 0;
    std::string body;
    std::string location;  // the Location header, when there is one
    std::string date;      // the Date header, when there is one
};

struct Options {
    // Bounds the whole exchange: connecting, sending and reading the answer.
    Duration timeout = std::chrono::seconds(20);
    // Body bytes kept; the rest of a longer body is not read.
    std::int64_t body_limit = 1 << 20;
    // Statuses whose body is read; when it answers false, the body stays unread.
    std::function<bool(int status)> want_body;
    // When set, the body goes here piece by piece instead of into the Response (still cut
    // at `body_limit`); its error ends the request with that error, unchanged.
    std::function<Status(std::string_view bytes)> sink;
    // Redirects followed, each as a GET without a body; one more fails the request.
    // The timeout covers the whole chain.
    int max_redirects = 0;
    // A redirect from https to http fails the request instead of being followed.
    bool keep_tls = false;
    // The proxies each URL of the chain is asked for; none: every connection is direct
    // whatever the environment says.
    std::shared_ptr<const net::Proxies> proxies;
};

// The target of a redirect: `location` (absolute, scheme-relative, absolute path or
// relative path) resolved against the URL that answered it.
std::string resolve_location(const Url& base, std::string_view location);

// Sends one request on a fresh connection and reads the answer. Fails only when no
// answer arrived (or its body could not be read); any status is a Response.
Result<Response> fetch(const Context& ctx, const Tls& tls, const Request& req, const Options& opt);

}  // namespace ravo::http
