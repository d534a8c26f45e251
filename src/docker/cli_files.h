// The files that decide what "docker compose version" answers, and whether Compose is
// the `docker` program's plugin or the standalone docker-compose: the `docker` program
// and every place where it, the plugin it starts, or the agent finds Compose. While none
// of them changes, neither can the answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::docker {

// What stat() says about a path: its identity, or the error that a missing or
// unreachable file gives (which is as much part of the picture as a file).
struct FileStamp {
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t ctime_s = 0;
    long ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Follows symbolic links, as the programs that run the file do.
FileStamp stamp(const std::string& path);

// A variable of the environment the `docker` program runs in; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The docker CLI's configuration directory: $DOCKER_CONFIG, else ~/.docker.
std::string config_dir(const EnvLookup& env);

// The plugin directories named by "cliPluginsExtraDirs" in the CLI's config.json text
// (matched without regard to case, as the CLI reads it); none when the text does not read.
std::vector<std::string> extra_plugin_dirs(std::string_view config_json);

// Where the CLI looks for its compose plugin, in its order: the extra directories of
// config.json, then the configuration directory's cli-plugins, then the system's.
std::vector<std::string> compose_plugin_paths(const std::string& config_dir,
                                              const std::vector<std::string>& extra_dirs);

// Every "docker-compose" that the agent, or a plugin forwarding to the standalone
// program, can reach through `path_list` (colon-separated; an empty entry is the working
// directory), or through the shell's own search path when PATH is not set.
std::vector<std::string> standalone_compose_paths(std::optional<std::string_view> path_list);

// The standalone program that runs in place of a missing plugin: the first executable
// "docker-compose" among the absolute directories of `path_list` (or of the shell's own
// search path when PATH is not set). A relative entry would name another file in each
// project's directory, so none is taken.
std::optional<std::string> standalone_compose(std::optional<std::string_view> path_list);

}  // namespace ravo::docker
