// A stand-in for the control plane's worker: the pairing endpoints over HTTP(S) and the
// session over WebSocket, on loopback with real TLS. Each test scripts its answers and
// reads back what the agent sent. All of it runs on one thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of a header, or "" (names compared without regard to case).
    std::string header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;
    // Sent without a length, ended by closing the connection.
    bool until_close = false;
    std::vector<std::pair<std::string, std::string>> headers;  // such as a Location
};

struct CloseFrame {
    int code = 0;
    std::string reason;
};

// A step of the opening of a connection, and what goes wrong there.
enum class Step { accept, tls, request, response };
enum class Action { stall, drop };

// The pairing as a worker runs it: codes stay unclaimed until `claim`.
struct Pairing {
    std::string code = "ab12cd";
    std::string poll_token = "poll-1";
    std::string device_id = "dev-1";
    std::string device_token = "token-1";
    std::int64_t poll_interval_s = 1;
    std::chrono::seconds expires_in{600};
};

class FakeWorker {
public:
    struct Options {
        bool tls = true;
        std::string cert_file;  // empty: server_cert() of the trusted test CA
        std::string key_file;
        std::uint16_t port = 0;  // 0: any free port on 127.0.0.1
        // The TLS versions offered (OpenSSL's numbers, such as TLS1_1_VERSION); 0 leaves
        // OpenSSL's default. Below TLS 1.2 the security level is lowered as well, since
        // OpenSSL 3 speaks the old versions only at level 0.
        int tls_min = 0;
        int tls_max = 0;
        // Keeps every request, session opening, server name and message for reading back.
        // A worker that holds a fleet for a long time keeps none of them.
        bool keep_records = true;
        // Only these bearer tokens open sessions, from the first connection on (empty:
        // any token, until accept_token or claim).
        std::vector<std::string> tokens;
        // Runs on the worker's thread each time a session has switched to WebSocket, with
        // the request that opened it; given here, so that it sees the first session too.
        std::function<void(const HttpRequest&)> on_session;
        // Takes up the compression extension when the agent offers it.
        bool deflate = false;
    };
    FakeWorker();
    explicit FakeWorker(Options opt);
    ~FakeWorker();
    FakeWorker(const FakeWorker&) = delete;
    FakeWorker& operator=(const FakeWorker&) = delete;

    // https://127.0.0.1:port (or http), or with another host name for the same port.
    std::string url(std::string_view host = "127.0.0.1") const;
    std::uint16_t port() const;

    // Every plain HTTP request goes to `fn`; without one, the answer is 404.
    void on_http(std::function<HttpReply(const HttpRequest&)> fn);
    // Answers the pairing calls as a worker does; `claim` completes the pairing and
    // makes the device token the accepted one.
    void serve_pairing(Pairing p);
    void claim();
    std::vector<HttpRequest> requests() const;

    // Session openings with another bearer token are answered 401 (default: any token).
    void accept_token(std::string token);
    // Every session opening is answered with this status instead of switching.
    void answer_upgrade(int status);
    // Every session opening is answered with these bytes as they are, instead of a
    // proper answer; the connection then stays open until the agent leaves. nullopt
    // answers properly again.
    void answer_upgrade_raw(std::optional<std::string> bytes);
    // The next `count` session openings are answered with `status`; later ones switch.
    void refuse_openings(int count, int status);
    // The next session openings are answered with these statuses in turn (0: switch as
    // usual); later ones as before. Comes before the other settings above.
    void answer_openings(std::vector<int> statuses);
    // From now on each new connection meets this fault.
    void fault(Step step, Action action);
    // Requests for this target (a plain request or a session opening) are recorded and
    // then left unanswered until the agent goes away; "" answers them again.
    void hold_requests(std::string target);
    // The session openings received, and the TLS server name each connection asked for
    // ("" when none).
    std::vector<HttpRequest> upgrades() const;
    std::vector<std::string> server_names() const;

    // Runs on the worker's thread for every message the agent sends; it may call the
    // methods below, which act on the session the message came from.
    void on_message(std::function<void(const std::string&)> fn);
    std::vector<std::string> received() const;
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int sessions() const;  // sessions opened so far
    int pings() const;     // WebSocket pings received from the agent, all sessions
    bool wait_sessions(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Act on the newest session, in the order called.
    void send(std::string text);
    void send_binary(std::string bytes);
    void send_raw(std::string bytes);  // bytes straight onto the connection, for broken frames
    // Like send_raw, a byte at a time with `pause` after each.
    void trickle(std::string bytes, std::chrono::milliseconds pause);
    void close(int code, std::string reason = {});
    void drop();  // the connection ends without a closing handshake
    // Stop reading: what the agent sends piles up in the socket buffers.
    void stop_reading();

    // How the newest session ended: the close frame the agent sent, if any.
    bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<CloseFrame> agent_close() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ravo::test
