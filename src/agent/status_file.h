// The running agent's account of itself, kept in a small file for `ravo-agent check`:
// who runs, how its session and its application stand, and the pairing code while it
// enrolls (never the poll token nor the device token).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace ravo::agent {

struct RunState {
    std::int64_t pid = 0;
    // The process's start in clock ticks after boot, so that a process that later got
    // the same pid is not taken for the agent.
    std::string pid_start;
    std::string version;
    std::string started;
    std::string session;  // "starting", "enrolling", "connecting", "connected" or "disconnected"
    std::string session_since;
    std::string last_error;
    // Only when the file is in RAM: a write per heartbeat would wear an SD card.
    std::string last_heartbeat;
    std::string reconciler_state;
    std::string message;
    std::string applied_release;
    bool update_pending = false;  // an installed self-update not yet confirmed by a session
    std::int64_t update_starts = 0;
    std::string pairing_code;
    std::string pairing_expires;
    std::string portal_link;

    bool operator==(const RunState&) const = default;
    static constexpr auto json_fields() {
        using json::field;
        using json::omitempty;
        return std::tuple{field("pid", &RunState::pid), field("pid_start", &RunState::pid_start),
                          field("version", &RunState::version), field("started", &RunState::started),
                          field("session", &RunState::session), field("session_since", &RunState::session_since),
                          omitempty("last_error", &RunState::last_error),
                          omitempty("last_heartbeat", &RunState::last_heartbeat),
                          omitempty("reconciler_state", &RunState::reconciler_state),
                          omitempty("message", &RunState::message),
                          omitempty("applied_release", &RunState::applied_release),
                          field("update_pending", &RunState::update_pending),
                          field("update_starts", &RunState::update_starts),
                          omitempty("pairing_code", &RunState::pairing_code),
                          omitempty("pairing_expires", &RunState::pairing_expires),
                          omitempty("portal_link", &RunState::portal_link)};
    }
};

// The file's permission bits: root's alone, like the rest of the agent's files.
inline constexpr unsigned kStatusFileMode = 0600;

// The start of process `pid` as /proc/PID/stat gives it; empty when unreadable.
std::string process_start(std::int64_t pid);

// Keeps RunState in its file; safe to use from several threads.
class StatusFile {
public:
    // Makes the file's directory when missing; an empty path keeps nothing.
    StatusFile(std::string path, log::Logger log);

    // Applies `fn` to the state and rewrites the file (atomically) when that changed it.
    void change(const std::function<void(RunState&)>& fn);
    // Whether the file lives on a RAM file system, where frequent writes cost nothing.
    bool in_ram() const { return in_ram_; }
    const std::string& path() const { return path_; }

    static Result<RunState> read(const std::string& path);

private:
    const std::string path_;
    const log::Logger log_;
    bool in_ram_ = false;
    std::mutex mu_;
    RunState state_;           // guarded by mu_
    bool written_ = false;     // the file holds state_; guarded by mu_
    bool warned_ = false;      // guarded by mu_
};

}  // namespace ravo::agent
