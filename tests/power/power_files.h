// The state files the power-cut test has written through the agent's code, numbered by
// version, and how to read a version back: every part of a file carries its number, so a
// file that mixes two versions or lost its end reads as no version at all.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "identity/identity.h"
#include "reconcile/content.h"

namespace ravo::power {

// The layout on the file system under test.
inline std::string state_dir(const std::string& root) { return root + "/state"; }
inline std::string app_root(const std::string& root) { return root + "/apps"; }
inline std::string env_path(const std::string& root) { return app_root(root) + "/app/.env"; }
inline std::string compose_path(const std::string& root) { return app_root(root) + "/app/docker-compose.yml"; }
inline std::string binary_path(const std::string& root) { return root + "/bin/ravo-agent"; }
// A file that is only ever opened: it fails to open once the file system is shut down.
inline std::string probe_path(const std::string& root) { return root + "/probe"; }

inline constexpr int kEnvEntries = 48;  // enough to spread a content over several blocks

inline identity::Identity identity_of(std::int64_t n) {
    const std::string v = std::to_string(n);
    identity::Identity id;
    id.device_id = "dev-" + v;
    id.token = "tok-" + v + "-" + std::string(40, 'k');
    id.worker_url = "wss://worker.test/" + v;
    id.paired_at = Time::now_utc();
    return id;
}

// The Compose file of version `n`, as a JSON string and as written.
inline std::string compose_json(std::int64_t n) { return "services: {}\\n# release " + std::to_string(n) + "\\n"; }
inline std::string compose_text(std::int64_t n) { return "services: {}\n# release " + std::to_string(n) + "\n"; }

// A desired content of version `n`: its deployment, release, every variable and the
// secret all name `n`.
inline std::string content_json(std::int64_t n) {
    const std::string v = std::to_string(n);
    std::string env;
    for (int i = 0; i < kEnvEntries; ++i) {
        if (i) env += ',';
        env += "\"K" + std::to_string(100 + i) + "\":\"" + v + "-" + std::string(120, 'v') + "\"";
    }
    return R"({"deployment_id":"d)" + v + R"(","release":{"id":"r)" + v + R"(","version":")" + v +
           R"(","application":{"id":"a","name":"app","slug":"app"},"compose":")" + compose_json(n) +
           R"(","images":[]},)" +
           R"("env":{)" + env + R"(},"secrets":{"S":"s)" + v + R"("}})";
}

inline std::optional<std::int64_t> number(std::string_view digits) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return n;
}

// The number after `prefix` in `s`.
inline std::optional<std::int64_t> number_after(std::string_view s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return std::nullopt;
    return number(s.substr(prefix.size()));
}

// The version a content is of, when every part of it agrees.
inline std::optional<std::int64_t> content_version(const reconcile::Content& c) {
    auto n = number_after(c.deployment_id, "d");
    if (!n || !c.release || c.release->id != "r" + std::to_string(*n) || c.release->compose != compose_text(*n)) {
        return std::nullopt;
    }
    const std::string prefix = std::to_string(*n) + "-" + std::string(120, 'v');
    if (!c.env || c.env->size() != static_cast<size_t>(kEnvEntries)) return std::nullopt;
    for (const auto& [k, v] : *c.env) {
        if (v != prefix) return std::nullopt;
    }
    if (!c.secrets || c.secrets->size() != 1 || c.secrets->begin()->second != "s" + std::to_string(*n)) {
        return std::nullopt;
    }
    return n;
}

// Each reader: nullopt for a file that is whole and of no version (torn, mixed, empty).
inline std::optional<std::int64_t> identity_version(const std::string& text) {
    json::DecodeOptions opt;
    opt.fold_case = true;
    auto id = json::from_json<identity::Identity>(text, opt);
    if (!id) return std::nullopt;
    auto n = number_after(id->device_id, "dev-");
    if (!n || id->token != "tok-" + std::to_string(*n) + "-" + std::string(40, 'k') ||
        id->worker_url != "wss://worker.test/" + std::to_string(*n)) {
        return std::nullopt;
    }
    return n;
}

inline std::optional<std::int64_t> desired_version(const std::string& text) {
    auto st = reconcile::decode_state(text);
    if (!st) return std::nullopt;
    auto n = content_version(st->content);
    if (!n || *n != st->version) return std::nullopt;
    return n;
}

inline std::optional<std::int64_t> applied_version(const std::string& text) {
    auto c = reconcile::decode_content(text);
    if (!c) return std::nullopt;
    return content_version(*c);
}

inline std::optional<std::int64_t> compose_version(const std::string& text) {
    constexpr std::string_view head = "services: {}\n# release ";
    if (!text.starts_with(head) || !text.ends_with('\n')) return std::nullopt;
    return number(std::string_view(text).substr(head.size(), text.size() - head.size() - 1));
}

inline std::optional<std::int64_t> marker_version(const std::string& text) { return number(text); }

// The ".env" file: one line per variable, the secret last by name.
inline std::optional<std::int64_t> env_version(const std::string& text) {
    std::map<std::string, std::string> vars;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // cut off mid-line
        auto line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    reconcile::Content c;
    auto s = vars.find("S");
    if (s == vars.end()) return std::nullopt;
    auto n = number_after(s->second, "s");
    if (!n) return std::nullopt;
    c.deployment_id = "d" + std::to_string(*n);
    c.release = reconcile::Release{.id = "r" + std::to_string(*n), .compose = compose_text(*n)};
    c.secrets = std::map<std::string, std::string>{{"S", s->second}};
    vars.erase(s);
    c.env = std::move(vars);
    return content_version(c);
}

}  // namespace ravo::power
