// The agent's settings: built-in defaults, overlaid key by key by /etc/ravo/agent.conf,
// the file named by RAVO_CONFIG and the RAVO_* environment. Read once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::config {

using std::chrono::nanoseconds;

inline constexpr std::string_view kDefaultWorkerURL = "https://worker.ravolin.io";
inline constexpr std::string_view kDefaultPortalURL = "https://app.ravolin.io";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/ravo";
inline constexpr std::string_view kDefaultAppRoot = "/var/lib/ravo/apps";
inline constexpr std::string_view kConfigFile = "/etc/ravo/agent.conf";
inline constexpr std::string_view kDefaultStatusFile = "/run/ravo-agent/status.json";
inline constexpr std::chrono::seconds kCheckTotalMax{25};
inline constexpr std::string_view kDefaultDockerSock = "/var/run/docker.sock";
// Podman's Docker-compatible service as root (the podman.socket unit).
inline constexpr std::string_view kPodmanSock = "/run/podman/podman.sock";

struct Config {
    std::string worker_url{kDefaultWorkerURL};
    std::string portal_url{kDefaultPortalURL};
    std::string state_dir{kDefaultStateDir};
    std::string docker_sock{kDefaultDockerSock};
    // DOCKER_SOCK was set: the socket is used as given, never another one in its place.
    bool docker_sock_set = false;
    // Tried in place of the default Docker socket when that does not answer; no setting
    // names it.
    std::string podman_sock{kPodmanSock};
    std::string app_root{kDefaultAppRoot};
    nanoseconds heartbeat_interval = std::chrono::seconds(30);
    nanoseconds reconcile_interval = std::chrono::minutes(5);
    nanoseconds health_timeout = std::chrono::minutes(3);
    std::int64_t log_lines = 200;
    std::string update_manifest_url;
    std::string update_public_key;  // one or more Base64 keys, separated by commas or blanks
    nanoseconds update_interval = std::chrono::hours(6);
    std::string hostname;
    bool dev = false;
    // Offer compressed WebSocket messages; off unless set, since the session's opening
    // asks for no extension by default.
    bool ws_compression = false;
    // The running agent's account of itself, read by `ravo-agent check`; kept in RAM
    // (the unit's runtime directory) since it changes with every session.
    std::string status_file{kDefaultStatusFile};
    // Bounds of `ravo-agent check`: each check, and the whole run (held to at most
    // kCheckTotalMax whatever is set, so that a run always ends within half a minute).
    nanoseconds check_timeout = std::chrono::seconds(5);
    nanoseconds check_total = kCheckTotalMax;
};

using KV = std::map<std::string, std::string, std::less<>>;

// Where settings come from; the process's own by default, fixtures in tests.
struct Sources {
    std::vector<std::string> files{std::string(kConfigFile)};
    std::vector<std::string> environ;  // "NAME=value" entries, in the process's order
    std::string (*system_hostname)() = nullptr;
};

// A line or setting the loader passed over, for a person to mend: the line number is 0
// for an environment variable (file "environment").
struct Skipped {
    std::string file;
    int line = 0;
    std::string reason;  // never the line's value, which may hold a credential
};

// What a load read and what it passed over.
struct Report {
    std::vector<std::string> files_read;
    std::vector<std::string> files_missing;
    // Present but unreadable (permissions): the agent, run otherwise, may see other settings.
    std::vector<std::string> files_unreadable;
    std::vector<Skipped> skipped;
};

Sources process_sources();
// Never fails: what does not parse keeps its default. With `report`, says what it read
// and every line it passed over, and why.
Config load(const Sources& src, Report* report = nullptr);
Config load();

// Reads one file's KEY=value lines into `kv`; a missing file is skipped.
void read_kv(const std::string& path, KV& kv);
// Parses the lines of one file (what read_kv does after opening it).
void parse_kv(std::string_view text, KV& kv);

}  // namespace ravo::config
