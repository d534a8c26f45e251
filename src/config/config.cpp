#include "config/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "base/duration.h"
#include "base/text.h"

extern char** environ;

namespace ravo::config {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

using text::trim;

std::string_view strip_prefix(std::string_view key) {
    if (key.starts_with("RAVO_")) key.remove_prefix(5);
    return key;
}

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

bool parse_bool(std::string_view v) { return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True"; }

bool parse_int(std::string_view v, std::int64_t& out) {
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '-') return false;
    }
    if (v.empty()) return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

std::string host_name() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return {};
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

void parse_kv(std::string_view text, KV& kv) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        // A line longer than the limit (with its line end) ends the file here; a last
        // line without a line end must leave room for one.
        if (len > kMaxLine || (nl == std::string_view::npos && len >= kMaxLine)) return;
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
        text.remove_prefix(len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = strip_prefix(trim(line.substr(0, eq)));
        std::string_view value = strip_quotes(trim(line.substr(eq + 1)));
        kv.insert_or_assign(std::string(key), std::string(value));
    }
}

void read_kv(const std::string& path, KV& kv) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string text;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        // Stop reading once a line has overrun the limit; nothing after it counts.
        size_t last_nl = text.rfind('\n');
        size_t tail = last_nl == std::string::npos ? text.size() : text.size() - last_nl - 1;
        if (tail > kMaxLine) break;
    }
    parse_kv(text, kv);
}

Sources process_sources() {
    Sources s;
    if (const char* extra = std::getenv("RAVO_CONFIG"); extra != nullptr && *extra != '\0') s.files.emplace_back(extra);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.environ.emplace_back(*e);
    s.system_hostname = &host_name;
    return s;
}

Config load(const Sources& src) {
    Config cfg;
    KV kv;
    for (const auto& f : src.files) read_kv(f, kv);
    for (std::string_view entry : src.environ) {
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        if (!name.starts_with("RAVO_")) continue;
        kv.insert_or_assign(std::string(name.substr(5)), std::string(entry.substr(eq + 1)));
    }

    auto text = [&](std::string_view key, std::string& field) {
        auto it = kv.find(key);
        if (it != kv.end() && !it->second.empty()) field = it->second;
    };
    auto dur = [&](std::string_view key, nanoseconds& field) {
        auto it = kv.find(key);
        if (it == kv.end()) return;
        if (auto d = parse_duration(it->second)) field = *d;
    };
    text("WORKER_URL", cfg.worker_url);
    text("PORTAL_URL", cfg.portal_url);
    text("STATE_DIR", cfg.state_dir);
    text("DOCKER_SOCK", cfg.docker_sock);
    text("APP_ROOT", cfg.app_root);
    text("UPDATE_URL", cfg.update_manifest_url);
    text("UPDATE_PUBKEY", cfg.update_public_key);
    text("HOSTNAME", cfg.hostname);
    dur("HEARTBEAT", cfg.heartbeat_interval);
    dur("RECONCILE", cfg.reconcile_interval);
    dur("HEALTH_TIMEOUT", cfg.health_timeout);
    dur("UPDATE_INTERVAL", cfg.update_interval);
    if (auto it = kv.find("LOG_LINES"); it != kv.end()) {
        std::int64_t n = 0;
        if (parse_int(it->second, n) && n > 0) cfg.log_lines = n;
    }
    if (auto it = kv.find("DEV"); it != kv.end()) cfg.dev = parse_bool(it->second);
    if (auto it = kv.find("WS_COMPRESSION"); it != kv.end()) cfg.ws_compression = parse_bool(it->second);

    if (cfg.state_dir != kDefaultStateDir && cfg.app_root == kDefaultAppRoot) cfg.app_root = cfg.state_dir + "/apps";
    while (!cfg.worker_url.empty() && cfg.worker_url.back() == '/') cfg.worker_url.pop_back();
    while (!cfg.portal_url.empty() && cfg.portal_url.back() == '/') cfg.portal_url.pop_back();
    if (cfg.hostname.empty() && src.system_hostname != nullptr) cfg.hostname = src.system_hostname();
    return cfg;
}

Config load() { return load(process_sources()); }

}  // namespace ravo::config
