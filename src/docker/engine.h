// The agent's only way to Docker: state is read through the Engine API over the
// daemon's unix socket, and changed by running the `docker` program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ravo::proc {
struct Command;
}

namespace ravo::docker {

// An Engine API request that ran past the client's own time limit.
inline const ErrorId kTimeout{"request timeout exceeded"};
// The image asked for does not exist (status 404).
inline const ErrorId kNoSuchImage{"404"};

// One entry of the container list. Not the control-plane record of the same name.
struct Container {
    std::string id;
    std::vector<std::string> names;
    std::string image;     // the reference the container was made from
    std::string image_id;  // the image it runs, whatever its references became since
    std::string state;
    std::string status;
    std::map<std::string, std::string> labels;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("Id", &Container::id),         field("Names", &Container::names),
                          field("Image", &Container::image),   field("ImageID", &Container::image_id),
                          field("State", &Container::state),   field("Status", &Container::status),
                          field("Labels", &Container::labels)};
    }
};

// What an image inspection gives that the image bookkeeping needs.
struct ImageInspect {
    std::string id;
    std::vector<std::string> repo_tags;
    // "name@digest": one for each repository it was pulled from, whether by tag or by digest.
    std::vector<std::string> repo_digests;
    std::int64_t size = 0;  // bytes of all its layers, shared ones included
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("Id", &ImageInspect::id), field("RepoTags", &ImageInspect::repo_tags),
                          field("RepoDigests", &ImageInspect::repo_digests), field("Size", &ImageInspect::size)};
    }
};

// What the daemon did with an image removal that it answered.
struct Removal {
    enum Outcome { removed, absent, refused };
    Outcome outcome = removed;
    // For a refusal, the daemon's reason: used by a container, or referenced elsewhere.
    std::string reason;
};

// An image identifier as the daemon gives it, and nothing that could reach further in a
// request path: "sha256:" and 64 lower-case hexadecimal digits.
bool image_id_valid(std::string_view id);

// The answer of "/version", as far as the agent and a technician's check read it.
struct Version {
    struct Platform {
        std::string name;
        static constexpr auto json_fields() { return std::tuple{json::field("Name", &Platform::name)}; }
    };
    // Docker names its daemon "Engine"; Podman's service "Podman Engine".
    struct Component {
        std::string name;
        std::string version;
        static constexpr auto json_fields() {
            using json::field;
            return std::tuple{field("Name", &Component::name), field("Version", &Component::version)};
        }
    };
    std::optional<Platform> platform;
    std::vector<Component> components;
    std::string version;
    std::string api_version;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("Platform", &Version::platform), field("Components", &Version::components),
                          field("Version", &Version::version), field("ApiVersion", &Version::api_version)};
    }
    // The first component's name: what the engine calls itself.
    std::string engine() const { return components.empty() ? std::string() : components.front().name; }
};

// Which implementation of the Engine API answers: they differ where the API leaves room.
enum class Kind { unknown, docker, podman };
Kind kind_of(const Version& v);

struct Info {
    std::string server_version;
    std::string operating_system;
    std::string architecture;
    std::int64_t ncpu = 0;
    std::int64_t mem_total = 0;
    std::string kernel_version;
    std::string name;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("ServerVersion", &Info::server_version),
                          field("OperatingSystem", &Info::operating_system),
                          field("Architecture", &Info::architecture),
                          field("NCPU", &Info::ncpu),
                          field("MemTotal", &Info::mem_total),
                          field("KernelVersion", &Info::kernel_version),
                          field("Name", &Info::name)};
    }
};

struct Health {
    // One run of the check; the time as the engine writes it (RFC 3339).
    struct Run {
        std::string end;
        static constexpr auto json_fields() { return std::tuple{json::field("End", &Run::end)}; }
    };
    std::string status;
    std::optional<std::vector<Run>> log;  // oldest first; null before the first run on Podman
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("Status", &Health::status), field("Log", &Health::log)};
    }
};

struct ContainerState {
    std::string status;
    std::string started_at;  // exactly as the daemon gives it
    std::string finished_at;
    // Absent without a health check on Docker; Podman gives every container one, with an
    // empty status when there is no check.
    std::optional<Health> health;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("Status", &ContainerState::status), field("StartedAt", &ContainerState::started_at),
                          field("FinishedAt", &ContainerState::finished_at), field("Health", &ContainerState::health)};
    }
    // The health check's verdict; nullopt for a container without a check, on either engine.
    std::optional<std::string> checked() const {
        if (!health || health->status.empty()) return std::nullopt;
        return health->status;
    }
};

struct Healthcheck {
    std::int64_t interval_ns = 0;  // 0: the engine's default
    static constexpr auto json_fields() { return std::tuple{json::field("Interval", &Healthcheck::interval_ns)}; }
};

struct ContainerConfig {
    std::optional<Healthcheck> healthcheck;
    static constexpr auto json_fields() { return std::tuple{json::field("Healthcheck", &ContainerConfig::healthcheck)}; }
};

struct RestartPolicy {
    std::string name;  // "no", "always", "unless-stopped", "on-failure"; Docker may give ""
    static constexpr auto json_fields() { return std::tuple{json::field("Name", &RestartPolicy::name)}; }
};

struct HostConfig {
    RestartPolicy restart_policy;
    static constexpr auto json_fields() { return std::tuple{json::field("RestartPolicy", &HostConfig::restart_policy)}; }
};

struct Inspect {
    std::int64_t restart_count = 0;
    ContainerState state;
    ContainerConfig config;
    HostConfig host_config;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("RestartCount", &Inspect::restart_count), field("State", &Inspect::state),
                          field("Config", &Inspect::config), field("HostConfig", &Inspect::host_config)};
    }
};

// Whether a container's health check is due at `now` as its own timer would run it: an
// interval after its last run ended, or after the container started when it never ran.
// False without a check, or when the times do not read.
bool check_due(const Inspect& ins, std::chrono::system_clock::time_point now);

// What a `docker` run gives back: its captured output, given also when it failed.
struct Output {
    std::string text;
    Status status;
};

// The image each service names, from the project as the standalone docker-compose's
// "config" prints it; services that name none (built ones) are left out, as is whatever
// does not read as that program's output.
struct ServiceImage {
    std::string service;
    std::string image;
    bool operator==(const ServiceImage&) const = default;
};
std::vector<ServiceImage> config_images(std::string_view config_yaml);

// Escapes the characters of a container-list filter that a query cannot carry as they
// are: { } " [ ] : = , — and nothing else.
std::string url_escape(std::string_view text);

// The socket the agent talks to: the configured one; or, when none was configured and the
// default Docker socket does not answer while Podman's does, Podman's (`found`).
struct SocketChoice {
    std::string sock;
    bool found = false;
};
// The Docker socket gets at most `each` to answer "/version", Podman's `podman_each`: its
// service is often started by the first connection to its socket (socket activation),
// which takes seconds on a small board.
SocketChoice choose_socket(const Context& ctx, const std::string& configured, bool set, const std::string& podman,
                           Duration each = std::chrono::seconds(2), Duration podman_each = std::chrono::seconds(15));

class Transport;

// Made once and shared (by reference or shared_ptr); safe to use from several threads
// at once. Idle connections to the socket are kept for reuse.
class Engine {
public:
    struct Options {
        // The `docker` program; nullopt looks "docker" up on PATH, empty means none.
        std::optional<std::string> docker_bin;
        // Bounds one Engine API request: connecting, sending and reading the answer.
        Duration timeout = std::chrono::seconds(30);
        // Answer bodies longer than this fail instead of filling the memory.
        std::uint64_t body_limit = 8 << 20;
        // The environment the `docker` program runs in ("KEY=value"); nullopt: the
        // agent's own, as it is at each run.
        std::optional<std::vector<std::string>> env;
        // Bounds one probe of the compose version, whoever is waiting for it: the
        // standalone docker-compose is a Python program that takes seconds to start on a
        // small board, tens of them when the board is busy.
        Duration compose_probe_limit = std::chrono::minutes(1);
        // After a probe cut short by its limit, no other runs for this long while the files
        // it rests on stay as they were.
        Duration compose_probe_retry = std::chrono::minutes(10);
        // The clock of that wait; empty: the steady clock.
        std::function<Clock::time_point()> now;
    };

    // Never fails and does not touch the socket.
    explicit Engine(std::string sock);
    Engine(std::string sock, Options opt);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& sock() const { return sock_; }
    // The `docker` program found at construction; empty when there is none.
    const std::string& bin() const { return bin_; }

    // Succeeds when "/version" answers.
    Status ping(const Context& ctx) const;
    // Which engine answers, from "/version"; kept once known (unknown while it cannot be
    // asked). A socket is served by one implementation for as long as the agent runs.
    Kind kind(const Context& ctx) const;
    // Runs the container's health check now, through Podman's own API, and gives the
    // verdict it recorded. Podman runs checks from systemd timers, so where no systemd runs
    // them a checked container stays "starting" unless someone asks.
    Result<Health> run_healthcheck(const Context& ctx, std::string_view id) const;
    // Starts a stopped container; one that runs already is no failure.
    Status start_container(const Context& ctx, std::string_view id) const;
    // When Podman last found its state left from before a reboot (its "refresh" event), in
    // Unix nanoseconds; 0 when it never did. Podman's own API.
    Result<std::int64_t> podman_refreshed(const Context& ctx) const;
    Result<Info> info(const Context& ctx) const;
    Result<Inspect> inspect_container(const Context& ctx, std::string_view id) const;
    // Every container of the compose project, stopped ones included.
    Result<std::vector<Container>> project(const Context& ctx, std::string_view name) const;
    // "/images/ID/json" for an identifier that `image_id_valid` accepts.
    Result<ImageInspect> inspect_image(const Context& ctx, std::string_view id) const;
    // Removes the image by its identifier, never forced and without its untagged parents:
    // an image that a container (running or stopped) uses, or that carries more than one
    // reference, is refused by the daemon and stays.
    Result<Removal> remove_image(const Context& ctx, std::string_view id) const;

    // Each run of the `docker` program below gets DOCKER_HOST=unix://sock(), so that it
    // reaches the same daemon as the Engine API requests.

    // Compose is the `docker` program's plugin when "docker compose version" succeeds;
    // else, when the PATH the program runs under holds a standalone docker-compose, that
    // program in its place (Debian's own docker.io comes without the plugin).

    // "docker compose version --short" (or "docker-compose version --short" in place of a
    // missing plugin) without a leading "v"; empty when unknown. The answer and the choice
    // of program are kept while the files that decide them (see cli_files.h) stay as they
    // were, so the programs run again only after one of them changed, appeared or went away.
    // They run on a thread of their own under `compose_probe_limit`, one probe at a time:
    // this waits for the probe until `ctx` ends, then answers what is known and leaves the
    // probe running. A probe cut short by its limit is not run again for
    // `compose_probe_retry` unless those files change; meanwhile the answer is the last one
    // known, or empty.
    std::string compose_version(const Context& ctx) const;
    // The same without waiting, for status reports: the answer known now (empty until the
    // first probe has ended), starting a probe when the files changed since.
    std::string known_compose_version() const;
    // Which Compose answers: its version as compose_version gives it, and the standalone
    // program's path (empty for the `docker` program's plugin).
    struct ComposeProgram {
        std::string version;
        std::string standalone;
    };
    ComposeProgram compose_found(const Context& ctx) const { return compose_program(ctx, true); }
    // docker compose --project-name NAME --project-directory DIR -f DIR/docker-compose.yml ARGS…
    // in DIR, with `env` over the agent's own environment; output and error together.
    // ARGS begin with the subcommand. The standalone program gets the same arguments but
    // for what it lacks: "up … --pull always" is its "pull" and then the "up" without the
    // flag (a failed pull is the answer, with the pull's output, and no up runs), and
    // "ps … --format json" its plain "ps" table. On Podman the standalone program takes
    // a failed pull for a finished one (Podman's error event also carries progress), and
    // "up" then replaces the running containers before it fails on the missing image: there
    // its "up" runs only once every image it needs is there, after a "pull" of those that
    // were not; one still missing is the answer ("no such image …"), and no up runs. The
    // standalone program is told the engine's API version (COMPOSE_API_VERSION, unless the
    // environment or `env` sets it) rather than asking for it on each run.
    Output compose(const Context& ctx, const std::string& dir, const std::string& name,
                   const std::map<std::string, std::string>& env, const std::vector<std::string>& args) const;
    Output logs(const Context& ctx, const std::string& dir, const std::string& name, int lines) const;
    // The password goes to the program's standard input only.
    Status login(const Context& ctx, const std::string& server, const std::string& user,
                 const std::string& password) const;
    // "docker system prune -f"; the output trimmed.
    Output prune(const Context& ctx) const;

    // One Engine API request decoded into T.
    template <class T>
    Result<T> get(const Context& ctx, std::string_view path) const {
        auto body = fetch(ctx, path);
        if (!body) return fail(body.error());
        return json::from_json<T>(*body);
    }

private:
    struct ComposeMemo;

    // Waits for a probe that is needed until `ctx` ends; with `wait` false not at all.
    ComposeProgram compose_program(const Context& ctx, bool wait) const;

    // The agent's environment with DOCKER_HOST naming sock().
    std::vector<std::string> docker_env() const;
    // Podman's side of `compose`, before an up: `cmd` is the compose command without its
    // subcommand. Pulls the services whose image the engine lacks; false, with `out` telling
    // why, when the pull failed or left one missing.
    bool pull_missing(const Context& ctx, proc::Command cmd, Output& out) const;
    // Those of `images` the engine does not have; nullopt when an inspection failed.
    std::optional<std::vector<ServiceImage>> absent_images(const Context& ctx, std::vector<ServiceImage> images) const;
    // The engine's API version as "/version" gave it, kept until a compose run fails; empty
    // when it cannot be asked or reads as no version.
    std::string compose_api_version(const Context& ctx) const;
    // Keeps what one "/version" answer tells (which engine, its API version): on Podman each
    // answer is costly, so whichever question comes first answers the other.
    std::pair<Kind, std::string> remember(const Version& v) const;
    // A variable of the environment the `docker` program runs in.
    std::optional<std::string_view> env_value(std::string_view name) const;
    // The answer body of a GET; "docker PATH: STATUS" for a status of 400 or more.
    Result<std::string> fetch(const Context& ctx, std::string_view path) const;

    std::string sock_;
    std::string bin_;
    std::optional<std::vector<std::string>> env_;
    Duration probe_limit_;
    Duration probe_retry_;
    std::function<Clock::time_point()> now_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<ComposeMemo> compose_memo_;
    mutable std::atomic<Kind> kind_{Kind::unknown};
    // The API version of the last "/version" answer, for the standalone docker-compose:
    // given it, that program does not ask again on every run (on Podman each such answer
    // costs the service a full system survey, a second or more on a small board).
    mutable std::mutex api_mu_;
    mutable std::string api_version_;
};

}  // namespace ravo::docker
