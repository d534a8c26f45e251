// The agent's one handle on the control plane's worker: pairing, downloads and sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/proxy.h"
#include "records/records.h"

namespace ravo::cloud {

// The session and the client speak in the shared wire records.
using namespace ::ravo::records;  // NOLINT(google-build-using-namespace)

// Fixed error values of the client; callers recognise them with `is` through wrapping.
inline const ErrorId kErrPairingExpired{"pairing code expired"};
inline const ErrorId kErrTokenRejected{"device token rejected"};
inline const ErrorId kErrUnpaired{"unpaired by the control plane"};

class Handler;
class Session;

// The longest poll interval taken from the worker, in seconds.
inline constexpr std::int64_t kMaxPollIntervalS = 60;

// The answer of a poll: `complete` once a user has claimed the device.
struct PollResult {
    std::string device_id;
    std::string device_token;
    bool complete = false;
};

// Limits of the calls. The defaults are the agent's; tests shorten them.
struct Timeouts {
    Duration pairing = std::chrono::seconds(20);    // each pairing call, whole
    Duration download = std::chrono::seconds(300);  // each download, whole
    Duration handshake = std::chrono::seconds(20);  // opening a session
    Duration send = std::chrono::seconds(10);       // each message sent on a session, once it goes out
    Duration close = std::chrono::seconds(2);       // the closing handshake of a session
};

// Receives the new session once its "hello" is out; it stays usable by any task until
// the session ends, after which every send on it fails.
using OnConnected = std::function<void(std::shared_ptr<Session>)>;

// Shared by every task; nothing in it changes after construction, so calls need no lock.
class Client {
public:
    // `base_url` loses every trailing "/". Pairing calls, downloads and sessions go through
    // `proxies`, by default those the process's environment names. With `compress`, a
    // session's opening offers compressed messages, which a worker may take up or not.
    Client(std::string_view base_url, std::string agent_version, log::Logger log, Timeouts timeouts = {},
           net::Proxies proxies = net::Proxies::from_environment(), bool compress = false);

    const std::string& base_url() const { return base_url_; }
    const std::string& agent_version() const { return agent_; }
    const log::Logger& log() const { return log_; }

    // Asks for a pairing code; the inventory goes out with the client's agent version.
    // The poll interval answered lies within 1 and kMaxPollIntervalS.
    Result<PairingStart> start_pairing(const Context& ctx, const Hardware& hw, Inventory inv) const;
    // Asks whether the code has been claimed; kErrPairingExpired once it has run out. A
    // claim without device identifier or token is an error. No error text holds the token.
    Result<PollResult> poll_pairing(const Context& ctx, std::string_view poll_token) const;
    // The body at `url`, cut at `limit` bytes without an error. Up to 10 redirects are
    // followed, never from https to http; the limit and the time-out cover the chain.
    Result<std::string> download(const Context& ctx, std::string_view url, std::int64_t limit) const;
    // The same body handed to `sink` as it arrives; the sink's error ends the download.
    Status download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                       const std::function<Status(std::string_view)>& sink) const;

    // Runs one session on the calling thread: dials with the device token, sends the
    // "hello", calls `on_connected`, keeps a heartbeat every `heartbeat` (a zero or
    // negative interval is taken as 30 s) and reads until the connection ends. A worker
    // from which nothing, not even the answer to a ping, came for three intervals (at
    // least 1 s) is taken as gone. Always answers an error: why the session ended
    // (kErrUnpaired, kErrTokenRejected, the Context's error, the connection's).
    Status connect(const Context& ctx, std::string_view token, std::shared_ptr<Handler> handler, Duration heartbeat,
                   const OnConnected& on_connected) const;

    // The WebSocket URL of the session for a base URL.
    static std::string session_url(std::string_view base_url);

private:
    std::string base_url_;
    std::string agent_;
    log::Logger log_;
    Timeouts timeouts_;
    http::Tls tls_;
    std::shared_ptr<const net::Proxies> proxies_;
    bool compress_ = false;
};

}  // namespace ravo::cloud
