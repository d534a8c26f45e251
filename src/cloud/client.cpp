#include "cloud/client.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/text.h"

namespace ravo::cloud {

namespace {

// Answers of the pairing calls are small; a larger one is cut and fails to decode.
constexpr std::int64_t kMaxPairingAnswer = 1 << 20;
// Artifacts are often served through a redirect to a signed storage link.
constexpr int kMaxDownloadRedirects = 10;

std::string status_error(std::string_view call, int status) {
    return std::string(call) + ": HTTP " + std::to_string(status);
}

// `err` with `from` replaced in the message of every error of its chain. Each wrapping
// level is its prefix plus the inner message, so the chain is rebuilt level by level and
// fixed error values stay recognisable.
Error redact(const Error& err, std::string_view from, std::string_view to) {
    if (const Error* inner = err.inner()) {
        const std::string_view msg = err.message();
        const std::string_view prefix = msg.substr(0, msg.size() - std::min(msg.size(), inner->message().size()));
        return Error::wrap(text::replace_all(std::string(prefix), from, to), redact(*inner, from, to));
    }
    if (err.id() != nullptr) return err;
    return Error(text::replace_all(err.message(), from, to));
}

// One request; the body of the answer is read only for the statuses in `read_body`.
// Redirects, when followed, never lead from https to http.
Result<http::Response> call(const Context& ctx, const http::Tls& tls,
                            const std::shared_ptr<const net::Proxies>& proxies, http::Request req, Duration timeout,
                            std::int64_t limit, std::initializer_list<int> read_body,
                            std::function<Status(std::string_view)> sink = {}, int max_redirects = 0) {
    http::Options opt;
    opt.proxies = proxies;
    opt.max_redirects = max_redirects;
    opt.keep_tls = true;
    opt.sink = std::move(sink);
    opt.timeout = timeout;
    opt.body_limit = limit;
    opt.want_body = [statuses = std::vector<int>(read_body)](int status) {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    };
    return http::fetch(ctx, tls, req, opt);
}

}  // namespace

Client::Client(std::string_view base_url, std::string agent_version, log::Logger log, Timeouts timeouts,
               net::Proxies proxies, bool compress)
    : agent_(std::move(agent_version)),
      log_(std::move(log)),
      timeouts_(timeouts),
      tls_(http::Tls::system()),
      proxies_(std::make_shared<const net::Proxies>(std::move(proxies))),
      compress_(compress) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    base_url_ = base_url;
}

Result<PairingStart> Client::start_pairing(const Context& ctx, const Hardware& hw, Inventory inv) const {
    inv.agent_version = agent_;
    auto encoded = json::to_json(PairingRequest{hw, std::move(inv)});
    if (!encoded) return fail("pair: cannot encode the request");
    http::Request req{"POST", base_url_ + "/agent/v1/pair", {{"Content-Type", "application/json"}}, std::move(*encoded)};
    auto res = call(ctx, tls_, proxies_, std::move(req), timeouts_.pairing, kMaxPairingAnswer, {200, 201});
    if (!res) return fail(res.error());
    if (res->status != 200 && res->status != 201) return fail(status_error("pair", res->status));

    auto start = decode_pairing_start(res->body);
    if (!start) return fail(start.error());
    if (start->poll_interval_s < 1) start->poll_interval_s = 3;
    // A code runs out within minutes; an interval beyond that would sleep past it.
    start->poll_interval_s = std::min(start->poll_interval_s, kMaxPollIntervalS);
    return start;
}

Result<PollResult> Client::poll_pairing(const Context& ctx, std::string_view poll_token) const {
    // The token comes from the network: escaped, it stays one path segment and cannot
    // add a query or climb to another path.
    const std::string path = "/agent/v1/pair/";
    const std::string segment = http::escape_segment(poll_token);
    http::Request req{"GET", base_url_ + path + segment, {}, {}};
    auto res = call(ctx, tls_, proxies_, std::move(req), timeouts_.pairing, kMaxPairingAnswer, {200});
    // Whoever holds the poll token collects the device token once the code is claimed:
    // it stays out of every error text, and so out of the log.
    if (!res) {
        if (poll_token.empty()) return fail(res.error());
        Error err = redact(res.error(), path + segment, path + "***");
        return fail(redact(err, path + std::string(poll_token), path + "***"));
    }
    switch (res->status) {
        case 200: {
            json::Document::Options popt;
            popt.allow_trailing = true;  // one value is read, as for the pairing start
            auto answer = json::from_json<PollAnswer>(res->body, {}, popt);
            if (!answer) return fail(answer.error());
            // A claim without an identity cannot be used; saving it would only strand
            // the device with a file that fails to load.
            const bool no_id = answer->device_id.empty(), no_token = answer->device_token.empty();
            if (no_id || no_token) {
                return fail(std::string("poll: answer without ") +
                            (no_id && no_token ? "device_id and device_token" : no_id ? "device_id" : "device_token"));
            }
            return PollResult{std::move(answer->device_id), std::move(answer->device_token), true};
        }
        case 202:
            return PollResult{};
        case 404:
        case 410:
            return fail(kErrPairingExpired);
        default:
            return fail(status_error("poll", res->status));
    }
}

Result<std::string> Client::download(const Context& ctx, std::string_view url, std::int64_t limit) const {
    auto res = call(ctx, tls_, proxies_, http::Request{"GET", std::string(url), {}, {}}, timeouts_.download, limit,
                    {200}, {}, kMaxDownloadRedirects);
    if (!res) return fail(res.error());
    if (res->status != 200) return fail(status_error("download", res->status));
    return std::move(res->body);
}

Status Client::download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                           const std::function<Status(std::string_view)>& sink) const {
    auto res = call(ctx, tls_, proxies_, http::Request{"GET", std::string(url), {}, {}}, timeouts_.download, limit,
                    {200}, sink, kMaxDownloadRedirects);
    if (!res) return fail(res.error());
    if (res->status != 200) return fail(status_error("download", res->status));
    return {};
}

}  // namespace ravo::cloud
