// Every record exchanged with the control plane's worker, with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace ravo::records {

using json::field;
using json::omitempty;

// Travels only inside PairingRequest; Outbound has no member for it.
struct Hardware {
    std::string model;
    std::string serial;
    std::string arch;
    std::int64_t memory_mb = 0;
    std::string storage;
    // Pairs each JSON key with the member that holds its value; the records below do the same. The
    // strings are what the other side sees, so a member can be renamed freely but a string cannot.
    // A new member must be added here too: leaving it out still compiles.
    static constexpr auto json_fields() {
        return std::tuple{field("model", &Hardware::model), field("serial", &Hardware::serial),
                          field("arch", &Hardware::arch), field("memory_mb", &Hardware::memory_mb),
                          field("storage", &Hardware::storage)};
    }
};

// Shared by PairingRequest, where it is a plain member, and Outbound, where it is optional. A key
// changed here changes both messages.
struct Inventory {
    std::string hostname;
    std::string os;
    std::string os_version;
    std::string kernel;
    std::string arch;
    std::string docker_version;
    std::string compose_version;
    std::string agent_version;
    std::int64_t cpus = 0;
    static constexpr auto json_fields() {
        return std::tuple{field("hostname", &Inventory::hostname),
                          field("os", &Inventory::os),
                          field("os_version", &Inventory::os_version),
                          field("kernel", &Inventory::kernel),
                          field("arch", &Inventory::arch),
                          field("docker_version", &Inventory::docker_version),
                          field("compose_version", &Inventory::compose_version),
                          field("agent_version", &Inventory::agent_version),
                          field("cpus", &Inventory::cpus)};
    }
};

// Filled by telemetry::collect, which reports no errors: a reading that fails leaves a fallback
// value, so a 0 here can mean "unknown".
struct Telemetry {
    // Busy share since the sampler's previous reading, cut to tenths: 750 idle ticks out of 1000
    // passed give 25. It is 0 until there are two readings to compare.
    double cpu_percent = 0;
    std::int64_t mem_used_mb = 0;
    std::int64_t mem_total_mb = 0;
    // Units of 1e9 bytes, cut to tenths. Used is the total less what statfs gives as available to
    // ordinary users, so reserved blocks count as used: 1,000,000 blocks of 4096 bytes with
    // 250,000 available give 3.0 used of 4.0.
    double disk_used_gb = 0;
    double disk_total_gb = 0;
    // The kernel's thermal zone figure divided by 1000, so 48312 becomes 48.312; 0 when the file
    // cannot be read.
    double cpu_temp_c = 0;
    // Set from the low four bits of vcgencmd's hexadecimal answer: 0x50000 gives false, 0x50005
    // true. Also false when the tool is absent or fails.
    bool throttled = false;
    std::int64_t uptime_s = 0;
    // A dotted IPv4 address. The first usable one is taken, but any on an interface whose name
    // starts with "e" replaces it. Empty when none qualifies, and then the key is left out.
    std::string ip;
    // Leans towards true: without systemd or timedatectl, or when timedatectl fails, the clock
    // counts as fine.
    bool clock_ok = false;
    // False without an engine; otherwise true if Docker has already answered the caller, or else
    // if a ping succeeds.
    bool docker_ok = false;
    static constexpr auto json_fields() {
        return std::tuple{field("cpu_percent", &Telemetry::cpu_percent),
                          field("mem_used_mb", &Telemetry::mem_used_mb),
                          field("mem_total_mb", &Telemetry::mem_total_mb),
                          field("disk_used_gb", &Telemetry::disk_used_gb),
                          field("disk_total_gb", &Telemetry::disk_total_gb),
                          field("cpu_temp_c", &Telemetry::cpu_temp_c),
                          field("throttled", &Telemetry::throttled),
                          field("uptime_s", &Telemetry::uptime_s),
                          omitempty("ip", &Telemetry::ip),
                          field("clock_ok", &Telemetry::clock_ok),
                          field("docker_ok", &Telemetry::docker_ok)};
    }
};

struct AppState {
    std::string desired_release;
    std::string actual_release;
    std::string state;
    std::string message;
    std::int64_t state_version = 0;
    // Text, unlike the Time members of other records: empty stands for "not set" and drops the
    // key. The type checks no format, so whoever fills it must write a proper timestamp.
    std::string last_applied_at;
    static constexpr auto json_fields() {
        return std::tuple{field("desired_release", &AppState::desired_release),
                          field("actual_release", &AppState::actual_release),
                          field("state", &AppState::state),
                          omitempty("message", &AppState::message),
                          field("state_version", &AppState::state_version),
                          omitempty("last_applied_at", &AppState::last_applied_at)};
    }
};

// Used both in Outbound and in DeploymentReport, so a change here alters two places in the
// messages.
struct Container {
    std::string service;
    std::string name;
    std::string image;
    std::string state;
    std::string health;
    std::int64_t restarts = 0;
    std::string since;
    static constexpr auto json_fields() {
        return std::tuple{field("service", &Container::service), field("name", &Container::name),
                          field("image", &Container::image),     field("state", &Container::state),
                          field("health", &Container::health),   field("restarts", &Container::restarts),
                          omitempty("since", &Container::since)};
    }
};

struct DeploymentReport {
    std::string deployment_id;
    std::string release_id;
    std::string status;
    std::string message;
    // An empty list drops the key, so the receiver cannot tell "no containers" from "not
    // reported".
    std::vector<Container> containers;
    Time at;  // made in UTC
    static constexpr auto json_fields() {
        return std::tuple{field("deployment_id", &DeploymentReport::deployment_id),
                          field("release_id", &DeploymentReport::release_id),
                          field("status", &DeploymentReport::status),
                          omitempty("message", &DeploymentReport::message),
                          omitempty("containers", &DeploymentReport::containers),
                          field("at", &DeploymentReport::at)};
    }
};

struct Command {
    std::string id;
    std::string type;
    // Held as raw JSON, so decoding the message does not check its shape; the code that handles
    // the command type has to.
    json::Raw args;
    Time at;
    static constexpr auto json_fields() {
        return std::tuple{field("id", &Command::id), field("type", &Command::type), field("args", &Command::args),
                          field("at", &Command::at)};
    }
};

struct DesiredState {
    std::int64_t version = 0;
    // Like the settings below, raw JSON that still has to be decoded and checked by its user.
    json::Raw content;
    json::Raw settings;
    Time updated_at;
    static constexpr auto json_fields() {
        return std::tuple{field("version", &DesiredState::version), field("content", &DesiredState::content),
                          field("settings", &DesiredState::settings),
                          field("updated_at", &DesiredState::updated_at)};
    }
};

struct PairingStart {
    std::string code;
    std::string poll_token;
    Time expires_at;
    // decode_pairing_start checks no range, so a caller that waits by this number must cope with
    // zero or a negative value.
    std::int64_t poll_interval_s = 0;
    static constexpr auto json_fields() {
        return std::tuple{field("code", &PairingStart::code), field("poll_token", &PairingStart::poll_token),
                          field("expires_at", &PairingStart::expires_at),
                          field("poll_interval_s", &PairingStart::poll_interval_s)};
    }
};

// Neither member is optional, so an empty string is the only way this type can show a missing id
// or token.
struct PollAnswer {
    std::string device_id;
    std::string device_token;
    static constexpr auto json_fields() {
        return std::tuple{field("device_id", &PollAnswer::device_id),
                          field("device_token", &PollAnswer::device_token)};
    }
};

// The body of a pairing start request.
struct PairingRequest {
    Hardware hardware;
    Inventory inventory;
    static constexpr auto json_fields() {
        return std::tuple{field("hardware", &PairingRequest::hardware),
                          field("inventory", &PairingRequest::inventory)};
    }
};

// Every message from the worker.
struct Inbound {
    std::string type;
    // decode_inbound does not compare type with the two optionals. Test the one needed before
    // using it, whatever type says.
    std::optional<DesiredState> state;
    std::optional<Command> command;
    static constexpr auto json_fields() {
        return std::tuple{field("type", &Inbound::type), field("state", &Inbound::state),
                          field("command", &Inbound::command)};
    }
};

// Every message from the agent. Optional records are written whenever present.
struct Outbound {
    // Also named in the error of encode_outbound, so set it even on a message that may fail to
    // encode.
    std::string type;
    std::optional<Inventory> inventory;
    std::optional<Telemetry> telemetry;
    std::optional<AppState> app;
    std::vector<Container> containers;
    std::string command_id;
    std::string status;
    json::Raw result;
    std::optional<DeploymentReport> deployment;
    std::string logs;
    // Only type is written unconditionally, which lets one struct serve every kind of message:
    // type "x" with status "y" and nothing else set gives {"type":"x","status":"y"}. A new member
    // listed with field instead of omitempty would show up in all of them.
    static constexpr auto json_fields() {
        return std::tuple{field("type", &Outbound::type),
                          omitempty("inventory", &Outbound::inventory),
                          omitempty("telemetry", &Outbound::telemetry),
                          omitempty("app", &Outbound::app),
                          omitempty("containers", &Outbound::containers),
                          omitempty("command_id", &Outbound::command_id),
                          omitempty("status", &Outbound::status),
                          omitempty("result", &Outbound::result),
                          omitempty("deployment", &Outbound::deployment),
                          omitempty("logs", &Outbound::logs)};
    }
};

// Decodes one message from the worker; the whole message fails on any wrong type.
Result<Inbound> decode_inbound(std::string_view text);
// The compact JSON of an outbound message, or an error when a value cannot be written.
Result<std::string> encode_outbound(const Outbound& msg);
// The answer of a pairing start: one JSON value, what follows it is not read.
Result<PairingStart> decode_pairing_start(std::string_view text);

}  // namespace ravo::records
