/*
 * Works out where Docker Compose may be installed and takes comparable stamps of such paths.
 * `config_dir` gives the directory that `compose_plugin_paths` needs, and `extra_plugin_dirs`
 * turns config.json text into its other argument; the standalone functions work from PATH instead.
 * The path lists are built without checking that anything exists, so that a place where Compose
 * may appear later can be stamped too.
 */
#include "docker/cli_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/json.h"
#include "base/process.h"

namespace ravo::docker {
namespace {

// Where the docker CLI keeps system-wide plugins, in the order it tries them.
constexpr std::string_view kSystemPluginDirs[] = {
    "/usr/local/lib/docker/cli-plugins",
    "/usr/local/libexec/docker/cli-plugins",
    "/usr/lib/docker/cli-plugins",
    "/usr/libexec/docker/cli-plugins",
};

// The search path of sh when PATH is not set at all.
constexpr std::string_view kShellDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An empty `dir` gives the bare name, which is relative to the working directory.
std::string in_dir(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string home_dir(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return std::string(*home);
    // As the CLI does without HOME: the user database's entry.
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are checked.
    // The strings live in `buf` and must be copied out before returning.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

struct CliConfig {
    std::vector<std::string> extra_dirs;
    static constexpr auto json_fields() {
        return std::tuple{json::field("cliPluginsExtraDirs", &CliConfig::extra_dirs)};
    }
};

}  // namespace

FileStamp stamp(const std::string& path) {
    struct stat st {};
    // Two stamps of a missing file compare equal, and creating the file changes the stamp.
    if (::stat(path.c_str(), &st) != 0) return FileStamp{.err = errno};
    // ctime moves on a permission change as well as on a write, so making a file executable also
    // shows.
    return FileStamp{.dev = st.st_dev,
                     .ino = st.st_ino,
                     .size = st.st_size,
                     .ctime_s = st.st_ctim.tv_sec,
                     .ctime_ns = st.st_ctim.tv_nsec};
}

std::string config_dir(const EnvLookup& env) {
    // An empty DOCKER_CONFIG counts as unset; with HOME=/root the result is then /root/.docker.
    if (auto dir = env("DOCKER_CONFIG"); dir && !dir->empty()) return std::string(*dir);
    return in_dir(home_dir(env), ".docker");
}

std::vector<std::string> extra_plugin_dirs(std::string_view config_json) {
    auto cfg = json::from_json<CliConfig>(config_json, {.fold_case = true});
    if (!cfg) return {};
    return std::move(cfg->extra_dirs);
}

std::vector<std::string> compose_plugin_paths(const std::string& config_dir,
                                              const std::vector<std::string>& extra_dirs) {
    std::vector<std::string> out;
    out.reserve(extra_dirs.size() + 1 + std::size(kSystemPluginDirs));
    // The order of these three steps is the search order, so keep it.
    for (const auto& d : extra_dirs) out.push_back(in_dir(d, "docker-compose"));
    out.push_back(in_dir(in_dir(config_dir, "cli-plugins"), "docker-compose"));
    for (auto d : kSystemPluginDirs) out.push_back(in_dir(d, "docker-compose"));
    return out;
}

std::vector<std::string> standalone_compose_paths(std::optional<std::string_view> path) {
    std::string_view path_list = path.value_or(kShellDefaultPath);
    std::vector<std::string> out;
    for (;;) {
        auto colon = path_list.find(':');
        // Without a colon the count is npos, which takes the rest of the list.
        std::string_view dir = path_list.substr(0, colon);
        out.push_back(dir.empty() ? std::string("docker-compose") : in_dir(dir, "docker-compose"));
        // Leaving only after the last entry is added keeps empty ones: "/a:" gives
        // "/a/docker-compose" and then "docker-compose".
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return out;
}

std::optional<std::string> standalone_compose(std::optional<std::string_view> path) {
    // Only an unset PATH gets the default; a set but empty one is passed on as it is.
    auto found = proc::look_path("docker-compose", path.value_or(kShellDefaultPath));
    if (!found) return std::nullopt;
    return std::move(*found);
}

}  // namespace ravo::docker
