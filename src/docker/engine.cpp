#include "docker/engine.h"

#include <time.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/process.h"
#include "base/time.h"
#include "docker/cli_files.h"
#include "docker/reference.h"
#include "docker/transport.h"
#include "base/text.h"

namespace ravo::docker {

// The last answer of "docker compose version" and the files it rests on. The list of
// those files is built again only when the environment or config.json names other places.
struct Engine::ComposeMemo {
    std::mutex mu;
    std::condition_variable cv;
    // What the list was built from.
    bool built = false;
    std::optional<std::string> docker_config, home, path;
    std::vector<std::string> extra_dirs;
    // The docker program, config.json, then every place a plugin or docker-compose may be.
    std::vector<std::string> files;
    static constexpr size_t kConfig = 1;
    // The stamps the answer was given under.
    bool known = false;
    std::vector<FileStamp> stamps;
    // The last answer a probe gave, also once `known` is no longer true: reports carry it
    // until the next probe has ended.
    ComposeProgram answer;
    // The probe in flight, on a thread of its own; `stop` ends it when the Engine goes.
    bool probing = false;
    std::uint64_t probes_ended = 0;
    std::thread prober;
    Cancel stop;
    // When a probe was last cut short, and the stamps it ran under.
    std::optional<Clock::time_point> cut_at;
    std::vector<FileStamp> cut_stamps;
};

namespace {

// Change times come from the kernel's coarse clock, so a file stamped within the
// current tick may change again without its stamp changing: nothing kept rests on one.
bool settled(const FileStamp& s, const timespec& now) {
    if (s.err != 0) return true;
    return s.ctime_s < now.tv_sec || (s.ctime_s == now.tv_sec && s.ctime_ns < now.tv_nsec);
}

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

// A "version --short" answer without its leading "v".
std::string version_text(std::string_view out) {
    std::string v = trim(out);
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    return v;
}

// Drops every `name value` and `name=value` after the subcommand; true when one was there.
bool take_option(std::vector<std::string>& args, std::string_view name, std::string_view value) {
    const std::string joined = std::string(name) + "=" + std::string(value);
    bool found = false;
    for (std::size_t i = 1; i < args.size();) {
        std::size_t n = args[i] == joined ? 1 : args[i] == name && i + 1 < args.size() && args[i + 1] == value ? 2 : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + n));
        found = true;
    }
    return found;
}

// The standalone program's runs, in order, that stand for one plugin subcommand. Its
// "up" cannot pull first: the whole project's images are pulled before it, as the plugin
// does for the up of a whole project. Its "ps" has no JSON form; the diagnostics pass
// its table on as text, which only people read.
std::vector<std::vector<std::string>> standalone_runs(std::vector<std::string> args) {
    if (!args.empty() && args.front() == "up" && take_option(args, "--pull", "always")) {
        return {{"pull"}, std::move(args)};
    }
    if (!args.empty() && args.front() == "ps") (void)take_option(args, "--format", "json");
    return {std::move(args)};
}

bool url_escaped(char c) {
    switch (c) {
        case '{': case '}': case '"': case '[': case ']': case ':': case '=': case ',':
            return true;
        default:
            return false;
    }
}

// A scalar as the standalone docker-compose's YAML writer gives one: plain, 'single-quoted'
// ('' for a quote) or "double-quoted" (\\ and \" escapes); nullopt for any other form.
std::optional<std::string> yaml_scalar(std::string_view v) {
    v = text::trim(v);
    if (v.empty()) return std::nullopt;
    const char q = v.front();
    if (q != '\'' && q != '"') {
        if (std::string_view("&*|>!{[%@`#").find(q) != std::string_view::npos) return std::nullopt;
        return std::string(v);
    }
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        const char c = v[i];
        if (q == '\'' && c == '\'') {
            if (i + 2 >= v.size() || v[i + 1] != '\'') return std::nullopt;
            ++i;
        } else if (q == '"' && c == '\\') {
            if (i + 2 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
            ++i;
        } else if (q == '"' && c == '"') {
            return std::nullopt;
        }
        out += v[i];
    }
    return out;
}

// Characters an image reference may hold that a request path carries as they are.
bool path_escaped(char c) { return !text::unreserved(c) && c != '/' && c != ':' && c != '@'; }

}  // namespace

std::string url_escape(std::string_view s) { return text::percent_encode(s, url_escaped); }

std::vector<ServiceImage> config_images(std::string_view yaml) {
    std::vector<ServiceImage> out;
    bool in_services = false;
    std::optional<std::string> service;
    for (std::string_view rest = yaml; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;
        if (indent == 0) {
            in_services = line == "services:";
            service.reset();
            continue;
        }
        if (!in_services) continue;
        if (indent == 2) {
            service.reset();
            if (line.back() == ':') service = yaml_scalar(line.substr(2, line.size() - 3));
        } else if (indent == 4 && service && line.substr(4).starts_with("image: ")) {
            if (auto image = yaml_scalar(line.substr(11)); image && !image->empty()) out.push_back({*service, *image});
        }
    }
    return out;
}

Engine::Engine(std::string sock) : Engine(std::move(sock), Options{}) {}

Engine::Engine(std::string sock, Options opt)
    : sock_(std::move(sock)),
      env_(std::move(opt.env)),
      probe_limit_(opt.compose_probe_limit),
      probe_retry_(opt.compose_probe_retry),
      now_(opt.now ? std::move(opt.now) : [] { return Clock::now(); }),
      transport_(std::make_unique<Transport>(sock_, opt.timeout, opt.body_limit)),
      compose_memo_(std::make_unique<ComposeMemo>()) {
    if (opt.docker_bin) {
        bin_ = *opt.docker_bin;
    } else if (auto found = proc::look_path("docker")) {
        bin_ = *found;
    }
}

Engine::~Engine() {
    auto& m = *compose_memo_;
    std::thread prober;
    {
        std::lock_guard lk(m.mu);
        m.stop();
        prober = std::move(m.prober);
    }
    if (prober.joinable()) prober.join();
}

Result<std::string> Engine::fetch(const Context& ctx, std::string_view path) const {
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return fail("get: invalid character in request path");
    }
    if (path.empty() || path.front() != '/') return fail("get: request path must begin with \"/\"");
    auto answer = transport_->get(ctx, path);
    if (!answer) return fail(answer.error());
    if (answer->status >= 400) return fail("docker " + std::string(path) + ": " + std::to_string(answer->status));
    return std::move(answer->body);
}

Status Engine::ping(const Context& ctx) const {
    auto v = get<Version>(ctx, "/version");
    if (!v) return fail(v.error());
    return {};
}

Kind kind_of(const Version& v) {
    for (const auto& c : v.components) {
        if (c.name.starts_with("Podman")) return Kind::podman;
    }
    return Kind::docker;
}

Kind Engine::kind(const Context& ctx) const {
    if (Kind k = kind_.load(); k != Kind::unknown) return k;
    auto v = get<Version>(ctx, "/version");
    if (!v) return Kind::unknown;
    return remember(*v).first;
}

std::pair<Kind, std::string> Engine::remember(const Version& v) const {
    const Kind k = kind_of(v);
    kind_.store(k);
    // "1.41": anything else is left to docker-compose's own question.
    const std::string& a = v.api_version;
    const bool plain = !a.empty() && a.size() <= 16 && a.find_first_not_of("0123456789.") == std::string::npos &&
                       a.front() != '.' && a.back() != '.';
    std::lock_guard lk(api_mu_);
    api_version_ = plain ? a : "";
    return {k, api_version_};
}

bool check_due(const Inspect& ins, std::chrono::system_clock::time_point now) {
    if (!ins.state.checked() || !ins.config.healthcheck) return false;
    // Both engines' default interval.
    constexpr std::int64_t kDefaultInterval = 30'000'000'000;
    const std::int64_t interval = ins.config.healthcheck->interval_ns > 0 ? ins.config.healthcheck->interval_ns : kDefaultInterval;
    const auto& log = ins.state.health->log;
    auto last = parse_rfc3339(log && !log->empty() ? log->back().end : ins.state.started_at);
    if (!last) return false;
    return now - last->sys() >= std::chrono::nanoseconds(interval);
}

Result<Health> Engine::run_healthcheck(const Context& ctx, std::string_view id) const {
    // Podman serves its own API under a version prefix only; 4.0.0 is the oldest it takes.
    return get<Health>(ctx, "/v4.0.0/libpod/containers/" + std::string(id) + "/healthcheck");
}

SocketChoice choose_socket(const Context& ctx, const std::string& configured, bool set, const std::string& podman,
                           Duration each, Duration podman_each) {
    if (set || podman.empty() || podman == configured) return {configured, false};
    Engine::Options opt;
    opt.timeout = each;
    opt.docker_bin = "";
    if (Engine(configured, opt).ping(ctx)) return {configured, false};
    opt.timeout = podman_each;
    if (Engine(podman, opt).ping(ctx)) return {podman, true};
    // Neither answers yet: Docker's, as always, retried until its daemon comes up.
    return {configured, false};
}

Status Engine::start_container(const Context& ctx, std::string_view id) const {
    // The identifier comes from the daemon's own list: no more than a request path word.
    if (id.empty() || id.find_first_of("/?#% ") != std::string_view::npos) return fail("start container: invalid id");
    const std::string path = "/containers/" + std::string(id) + "/start";
    auto answer = transport_->request(ctx, "POST", path, true);
    if (!answer) return fail(answer.error());
    // 304: it runs already.
    if (answer->status >= 400) return fail("docker POST " + path + ": " + std::to_string(answer->status));
    return {};
}

namespace {

struct Event {
    std::int64_t time_nano = 0;
    static constexpr auto json_fields() { return std::tuple{json::field("timeNano", &Event::time_nano)}; }
};

}  // namespace

Result<std::int64_t> Engine::podman_refreshed(const Context& ctx) const {
    // One JSON object a line, oldest first.
    auto body = fetch(ctx, "/v4.0.0/libpod/events?stream=false&filters=" +
                               text::percent_encode(R"({"type":["system"],"event":["refresh"]})",
                                                    [](char c) { return !text::unreserved(c); }));
    if (!body) return fail(body.error());
    std::int64_t last = 0;
    std::string_view rest = *body;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (auto e = json::from_json<Event>(line)) last = std::max(last, e->time_nano);
    }
    return last;
}

Result<Info> Engine::info(const Context& ctx) const { return get<Info>(ctx, "/info"); }

Result<Inspect> Engine::inspect_container(const Context& ctx, std::string_view id) const {
    return get<Inspect>(ctx, "/containers/" + std::string(id) + "/json");
}

Result<std::vector<Container>> Engine::project(const Context& ctx, std::string_view name) const {
    // The name comes from the control plane: written as a JSON string, it can only ever
    // be the label's value, never more filter terms.
    std::string filter = R"({"label":[)";
    json::append_string(filter, "com.docker.compose.project=" + std::string(name), false);
    filter += "]}";
    return get<std::vector<Container>>(ctx, "/containers/json?all=true&filters=" +
                                                 // Whatever a name holds, the daemon reads back exactly this text.
                                                 text::percent_encode(filter, [](char c) { return !text::unreserved(c); }));
}

bool image_id_valid(std::string_view id) {
    constexpr std::string_view kAlgo = "sha256:";
    if (id.size() != kAlgo.size() + 64 || !id.starts_with(kAlgo)) return false;
    return std::all_of(id.begin() + kAlgo.size(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ImageInspect> Engine::inspect_image(const Context& ctx, std::string_view id) const {
    if (!image_id_valid(id)) return fail("inspect image: invalid image id");
    const std::string path = "/images/" + std::string(id) + "/json";
    auto answer = transport_->get(ctx, path);
    if (!answer) return fail(answer.error());
    // The same text as any other refused request, recognisable as a missing image.
    if (answer->status == 404) return fail(Error::wrap("docker " + path + ": ", Error(kNoSuchImage)));
    if (answer->status >= 400) return fail("docker " + path + ": " + std::to_string(answer->status));
    return json::from_json<ImageInspect>(answer->body);
}

namespace {

// The body of an error answer of the daemon.
struct DaemonMessage {
    std::string message;
    static constexpr auto json_fields() { return std::tuple{json::field("message", &DaemonMessage::message)}; }
};


}  // namespace

Result<Removal> Engine::remove_image(const Context& ctx, std::string_view id) const {
    if (!image_id_valid(id)) return fail("remove image: invalid image id");
    // No "force": the daemon's own refusals are what keeps images that are not only ours.
    // "noprune": untagged parents were never recorded as ours, so they are not ours to remove.
    const std::string path = "/images/" + std::string(id) + "?noprune=1";
    auto answer = transport_->request(ctx, "DELETE", path, true);
    if (!answer) return fail(answer.error());
    Removal r;
    const auto m = answer->status >= 400 ? json::from_json<DaemonMessage>(answer->body) : fail("no message");
    // Podman refuses an image with several tags as Docker refuses one in several
    // repositories, but answers 500 where Docker answers 409; only its words tell the
    // refusal from a failure.
    const bool podman_refused = answer->status == 500 && m && m->message.find("please force removal") != std::string::npos;
    if (answer->status == 404) {
        r.outcome = Removal::absent;
    } else if (answer->status == 409 || podman_refused) {
        r.outcome = Removal::refused;
        r.reason = m ? m->message : "conflict";
    } else if (answer->status >= 400) {
        return fail("docker DELETE " + path + ": " + std::to_string(answer->status));
    }
    return r;
}

std::vector<std::string> Engine::docker_env() const {
    // The program must reach the daemon the Engine API requests go to, whatever
    // DOCKER_HOST or the default socket say.
    auto env = env_ ? *env_ : proc::environment();
    env.push_back("DOCKER_HOST=unix://" + sock_);
    return env;
}

std::optional<std::string_view> Engine::env_value(std::string_view name) const {
    if (!env_) {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
    }
    // The last entry wins, as for the child.
    for (auto it = env_->rbegin(); it != env_->rend(); ++it) {
        std::string_view e(*it);
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

namespace {

bool same(const std::optional<std::string>& kept, std::optional<std::string_view> now) {
    return kept.has_value() == now.has_value() && (!kept || *kept == *now);
}

std::optional<std::string> copy(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

}  // namespace

std::string Engine::compose_version(const Context& ctx) const { return compose_program(ctx, true).version; }

std::string Engine::known_compose_version() const { return compose_program(Context::background(), false).version; }

Engine::ComposeProgram Engine::compose_program(const Context& ctx, bool wait) const {
    if (bin_.empty()) return {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    auto& m = *compose_memo_;
    std::unique_lock lk(m.mu);

    const auto docker_config = env_value("DOCKER_CONFIG");
    const auto home = env_value("HOME");
    const auto path = env_value("PATH");
    auto build = [&] {
        m.built = true;
        m.docker_config = copy(docker_config);
        m.home = copy(home);
        m.path = copy(path);
        const std::string dir = config_dir([this](std::string_view n) { return env_value(n); });
        m.files = {bin_, file::join(dir, "config.json")};
        auto add = [&](std::string p) {
            if (std::find(m.files.begin(), m.files.end(), p) == m.files.end()) m.files.push_back(std::move(p));
        };
        for (auto& p : compose_plugin_paths(dir, m.extra_dirs)) add(std::move(p));
        for (auto& p : standalone_compose_paths(path)) add(std::move(p));
        m.known = false;
    };
    if (!m.built || !same(m.docker_config, docker_config) || !same(m.home, home) || !same(m.path, path)) build();

    std::vector<FileStamp> stamps;
    bool all_settled = true;
    auto take_stamps = [&] {
        stamps.clear();
        stamps.reserve(m.files.size());
        all_settled = true;
        for (const auto& f : m.files) {
            stamps.push_back(stamp(f));
            all_settled = all_settled && settled(stamps.back(), now);
        }
    };
    take_stamps();
    // A fresh run could not even start.
    if (stamps.front().err != 0) return {};
    if (m.known && stamps == m.stamps) return m.answer;

    // config.json may add plugin directories: read again whenever it changed.
    if (!m.known || m.stamps.size() <= ComposeMemo::kConfig || stamps[ComposeMemo::kConfig] != m.stamps[ComposeMemo::kConfig]) {
        std::vector<std::string> extra;
        if (auto text = file::read(m.files[ComposeMemo::kConfig])) extra = extra_plugin_dirs(*text);
        if (extra != m.extra_dirs) {
            m.extra_dirs = std::move(extra);
            build();
            take_stamps();
        }
    }

    const bool held_off = m.cut_at && stamps == m.cut_stamps && now_() - *m.cut_at < probe_retry_;
    if (!m.probing && !held_off) {
        // The last probe has ended: only its thread's return is left to wait for.
        if (m.prober.joinable()) m.prober.join();
        Scope limit = with_timeout(Context::background(), probe_limit_);
        m.stop = limit.cancel;
        try {
            m.prober = std::thread([this, &m, limit, env = docker_env(), files = m.files, path_list = m.path,
                                    stamps, all_settled]() mutable {
                pthread_setname_np(pthread_self(), "ravo-compose");
                const Context& c = limit.ctx;
                ComposeProgram p;
                auto o = proc::run(c, proc::Command{.argv = {bin_, "compose", "version", "--short"}, .env = env});
                // Only what the programs answered by themselves, in full, depends on the
                // files alone: not a failed start, a kill, a signal or output cut short.
                const bool chosen = o.exit_code >= 0 && !c.done();
                bool whole = chosen;
                if (o.status) {
                    p.version = version_text(o.out);
                } else if (chosen) {
                    if (auto alone = standalone_compose(path_list)) {
                        // Chosen even when it cannot tell its version: it is all there is to run.
                        p.standalone = std::move(*alone);
                        auto s = proc::run(c, proc::Command{.argv = {p.standalone, "version", "--short"}, .env = env});
                        whole = s.exit_code >= 0 && !c.done();
                        if (s.status) p.version = version_text(s.out);
                    }
                }
                limit.cancel();
                std::lock_guard g(m.mu);
                m.probing = false;
                ++m.probes_ended;
                if (m.files == files) {
                    if (whole) {
                        m.known = all_settled;
                        m.stamps = std::move(stamps);
                        m.answer = std::move(p);
                        m.cut_at.reset();
                    } else {
                        m.cut_at = now_();
                        m.cut_stamps = std::move(stamps);
                        // The standalone program did not tell its version in time; it is still
                        // the one to run.
                        if (chosen) m.answer = std::move(p);
                    }
                }
                m.cv.notify_all();
            });
            m.probing = true;
        } catch (const std::system_error&) {
            // Taken as a probe cut short: tried again after the same wait.
            limit.cancel();
            m.cut_at = now_();
            m.cut_stamps = std::move(stamps);
        }
    }
    if (wait && m.probing) {
        const auto seen = m.probes_ended;
        // Registered unlocked: a context that has already ended runs the callback at once.
        lk.unlock();
        auto wake = ctx.on_cancel([&m] {
            std::lock_guard g(m.mu);
            m.cv.notify_all();
        });
        lk.lock();
        m.cv.wait(lk, [&] { return m.probes_ended != seen || ctx.done(); });
    }
    return m.answer;
}

Output Engine::compose(const Context& ctx, const std::string& dir, const std::string& name,
                       const std::map<std::string, std::string>& env, const std::vector<std::string>& args) const {
    if (bin_.empty()) return {"", fail("docker CLI not found in PATH")};
    // Known without a run while the files that decide it stay as they were.
    const std::string standalone = compose_program(ctx, true).standalone;
    proc::Command cmd;
    cmd.argv = standalone.empty() ? std::vector<std::string>{bin_, "compose"} : std::vector<std::string>{standalone};
    cmd.argv.insert(cmd.argv.end(), {"--project-name", name, "--project-directory", dir, "-f",
                                     file::join(dir, "docker-compose.yml")});
    cmd.dir = dir;
    // Later entries win, so the map overrides the agent's own variables.
    cmd.env = docker_env();
    std::string api;
    if (!standalone.empty() && !env_value("COMPOSE_API_VERSION") && !env.contains("COMPOSE_API_VERSION")) {
        api = compose_api_version(ctx);
    }
    if (!api.empty()) cmd.env->push_back("COMPOSE_API_VERSION=" + api);
    for (const auto& [k, v] : env) cmd.env->push_back(k + "=" + v);
    cmd.capture = proc::Capture::Combined;
    const std::size_t common = cmd.argv.size();
    Output out;
    for (const auto& run_args : standalone.empty() ? std::vector<std::vector<std::string>>{args} : standalone_runs(args)) {
        cmd.argv.resize(common);
        if (!standalone.empty() && run_args.front() == "up" && kind(ctx) == Kind::podman && !pull_missing(ctx, cmd, out)) {
            break;
        }
        cmd.argv.insert(cmd.argv.end(), run_args.begin(), run_args.end());
        auto o = proc::run(ctx, cmd);
        out.text += o.out;
        out.status = std::move(o.status);
        if (!out.status) break;
    }
    // An engine replaced by an older one refuses the version kept: asked again next time.
    if (!out.status && !api.empty()) {
        std::lock_guard lk(api_mu_);
        api_version_.clear();
    }
    return out;
}

std::string Engine::compose_api_version(const Context& ctx) const {
    {
        std::lock_guard lk(api_mu_);
        if (!api_version_.empty()) return api_version_;
    }
    auto v = get<Version>(ctx, "/version");
    if (!v) return "";
    return remember(*v).second;
}

bool Engine::pull_missing(const Context& ctx, proc::Command cmd, Output& out) const {
    const std::size_t common = cmd.argv.size();
    cmd.argv.push_back("config");
    // Standard output only: warnings on standard error would break up the YAML. It holds
    // the environment's values, secrets too, and goes nowhere else.
    cmd.capture = proc::Capture::Stdout;
    auto config = proc::run(ctx, cmd);
    // What cannot be told is left to the up, as before.
    if (!config.status) return true;
    auto missing = absent_images(ctx, config_images(config.out));
    if (!missing || missing->empty()) return true;

    cmd.argv.resize(common);
    cmd.argv.push_back("pull");
    for (const auto& m : *missing) cmd.argv.push_back(m.service);
    cmd.capture = proc::Capture::Combined;
    auto pull = proc::run(ctx, cmd);
    out.text += pull.out;
    out.status = std::move(pull.status);
    if (!out.status) return false;
    auto still = absent_images(ctx, std::move(*missing));
    if (!still || still->empty()) return true;
    for (const auto& m : *still) out.text += "ERROR: for " + m.service + "  no such image: " + m.image + "\n";
    out.status = fail("pull of a missing image gave no image");
    return false;
}

std::optional<std::vector<ServiceImage>> Engine::absent_images(const Context& ctx, std::vector<ServiceImage> images) const {
    std::vector<ServiceImage> absent;
    for (auto& si : images) {
        // Looked up as Compose looks it up, as written; only what reads as a reference.
        if (!parse_reference(si.image)) continue;
        auto answer = transport_->get(ctx, "/images/" + text::percent_encode(si.image, path_escaped) + "/json");
        if (!answer) return std::nullopt;
        if (answer->status == 404) absent.push_back(std::move(si));
    }
    return absent;
}

Output Engine::logs(const Context& ctx, const std::string& dir, const std::string& name, int lines) const {
    return compose(ctx, dir, name, {}, {"logs", "--no-color", "--tail", std::to_string(lines), "--timestamps"});
}

Status Engine::login(const Context& ctx, const std::string& server, const std::string& user,
                     const std::string& password) const {
    if (bin_.empty() || user.empty()) return {};
    auto o = proc::run(ctx, proc::Command{.argv = {bin_, "login", server, "-u", user, "--password-stdin"},
                                          .env = docker_env(),
                                          .input = password,
                                          .capture = proc::Capture::Combined});
    if (!o.status) {
        // A login killed at its limit printed nothing worth showing: say why it ended.
        if (auto why = ctx.err()) {
            return fail("docker login " + server + ": " + (is(*why, kDeadlineExceeded) ? "timed out" : "cancelled"));
        }
        return fail("docker login " + server + ": " + trim(o.out));
    }
    return {};
}

Output Engine::prune(const Context& ctx) const {
    if (bin_.empty()) return {"", fail("docker CLI not found")};
    // Podman has no build cache to prune, and the "system prune" that ends with it fails
    // there after the rest is done: its parts run one by one, in the same order.
    const auto runs = kind(ctx) == Kind::podman
                          ? std::vector<std::vector<std::string>>{{"container", "prune", "-f"},
                                                                  {"network", "prune", "-f"},
                                                                  {"image", "prune", "-f"}}
                          : std::vector<std::vector<std::string>>{{"system", "prune", "-f"}};
    Output out;
    for (const auto& args : runs) {
        proc::Command cmd{.argv = {bin_}, .env = docker_env(), .capture = proc::Capture::Combined};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        auto o = proc::run(ctx, cmd);
        const std::string text = trim(o.out);
        if (!text.empty()) out.text += (out.text.empty() ? "" : "\n") + text;
        out.status = std::move(o.status);
        if (!out.status) break;
    }
    return out;
}

}  // namespace ravo::docker
