// HTTP/1.1 GET requests over a unix socket, with idle connections kept for reuse. The
// Beast code lives in transport.cpp alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ravo::docker {

struct Answer {
    int status = 0;
    std::string body;  // read for a status below 400, or when the caller asked for it
};

// Reads one answer from `bytes` the way Transport::get reads it from the socket, the
// bytes arriving in reads of at most `piece` bytes and the stream ending after them; so
// that the reading of answers can be tried on any bytes without a daemon.
Result<Answer> read_answer(std::string_view bytes, std::uint64_t body_limit, size_t piece);

class Transport {
public:
    Transport(std::string sock, Duration timeout, std::uint64_t body_limit);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends "GET target" with the Host header "docker" and reads the answer, within the
    // client's time limit and the caller's context.
    Result<Answer> get(const Context& ctx, std::string_view target);
    // The same with another method and no body; with `error_body` the body of an answer of
    // 400 or more is read too (the daemon says there why it refused).
    Result<Answer> request(const Context& ctx, std::string_view method, std::string_view target, bool error_body);

    // How many idle connections are kept for reuse.
    size_t idle() const;

private:
    // A connection kept with its read buffer, so that reusing it sets nothing up again.
    struct Conn;
    std::unique_ptr<Conn> take_idle();
    void put_idle(std::unique_ptr<Conn> c);

    const std::string sock_;
    const Duration timeout_;
    const std::uint64_t body_limit_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace ravo::docker
