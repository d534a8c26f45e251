/*
 * Merges KEY=value files and RAVO_* environment entries into one map, then converts the known keys
 * into a Config. Later sources replace earlier ones before anything is converted, so a bad value
 * in a later source hides a good one set earlier and the default stays. Each entry keeps its file
 * and line, because conversion failures are found only after all reading is done. The fallbacks
 * and clean-up at the end of `load` depend on the final values and must stay after the lookups.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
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

// Lets a file write a key either way: RAVO_DEV and DEV end up as the same map key.
std::string_view strip_prefix(std::string_view key) {
    if (key.starts_with("RAVO_")) key.remove_prefix(5);
    return key;
}

// Removes every quote at both ends, paired or not. Blanks inside the quotes survive, since
// trimming happens before this call.
std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

bool parse_bool(std::string_view v) { return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True"; }
// Only decides whether a value is reported; text in neither list still reads as false.
bool parse_false(std::string_view v) { return v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False"; }

// The whole text must be a number, so "200x" fails. `out` may have been written even then, so look
// at it only after a true result.
bool parse_int(std::string_view v, std::int64_t& out) {
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        // from_chars accepts a minus sign, so without this check "+-5" would read as -5.
        if (!v.empty() && v.front() == '-') return false;
    }
    if (v.empty()) return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

std::string host_name() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return {};
    // POSIX does not promise a terminator when the name was cut to fit.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

namespace {

// Where a value was set, for the report of values that do not parse.
struct Origin {
    std::string file;
    // File lines count from 1; 0 marks an environment entry.
    int line = 0;
};
struct Entry {
    std::string value;
    Origin from;
};
using Entries = std::map<std::string, Entry, std::less<>>;

// Used only for the "unknown key" report. A new setting needs its name here and a lookup in
// `load`.
constexpr std::string_view kKnownKeys[] = {
    "WORKER_URL", "PORTAL_URL",     "STATE_DIR",       "DOCKER_SOCK",    "APP_ROOT",    "UPDATE_URL",
    "UPDATE_PUBKEY", "HOSTNAME",    "HEARTBEAT",       "RECONCILE",      "HEALTH_TIMEOUT", "UPDATE_INTERVAL",
    "LOG_LINES",  "DEV",            "WS_COMPRESSION",  "STATUS_FILE",    "CHECK_TIMEOUT", "CHECK_TOTAL"};

// A key as a report shows it: printable ASCII only, and at most 40 bytes of it.
std::string shown_key(std::string_view key) {
    constexpr size_t kShown = 40;
    std::string out(key.substr(0, kShown));
    for (char& c : out) {
        // Bytes above 0x7f are caught whether char is signed (negative, so below 0x20) or
        // unsigned.
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return key.size() > kShown ? out + "..." : out;
}

bool known_key(std::string_view key) {
    return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
}

// Does nothing without a list, so callers need not test for one.
void skip(std::vector<Skipped>* skipped, std::string_view file, int line, std::string reason) {
    if (skipped != nullptr) skipped->push_back(Skipped{std::string(file), line, std::move(reason)});
}

// The lines of one file into `out`; what is passed over goes to `skipped` when given.
void parse_lines(std::string_view text, std::string_view file, Entries& out, std::vector<Skipped>* skipped) {
    int number = 0;
    while (!text.empty()) {
        ++number;
        size_t nl = text.find('\n');
        // Counts the line end, so the longest accepted line has 65535 bytes before it, with or
        // without a final newline.
        size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        // A line longer than the limit (with its line end) ends the file here; a last
        // line without a line end must leave room for one.
        if (len > kMaxLine || (nl == std::string_view::npos && len >= kMaxLine)) {
            skip(skipped, file, number, "line longer than " + std::to_string(kMaxLine) + " bytes; it and the rest of the file are ignored");
            return;
        }
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
        // Advancing before the `continue`s below keeps a skipped line from being read again;
        // `line` still views its own bytes.
        text.remove_prefix(len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Splits at the first '=', so a value may contain more of them, as Base64 padding does.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            skip(skipped, file, number, "no KEY=value");
            continue;
        }
        std::string_view key = strip_prefix(trim(line.substr(0, eq)));
        std::string_view value = strip_quotes(trim(line.substr(eq + 1)));
        // The key is shown only up to a length: a line may be a credential pasted whole.
        if (!known_key(key)) skip(skipped, file, number, "unknown key " + shown_key(key));
        // Unknown keys are stored too. A repeated key takes the later value together with its
        // origin, so a report points at the line that won.
        out.insert_or_assign(std::string(key), Entry{std::string(value), Origin{std::string(file), number}});
    }
}

enum class Read { read, missing, unreadable };

Read read_file(const std::string& path, Entries& out, std::vector<Skipped>* skipped) {
    std::ifstream in(path, std::ios::binary);
    // Tells a file that exists but cannot be opened from one that is not there.
    if (!in) return ::access(path.c_str(), F_OK) == 0 ? Read::unreadable : Read::missing;
    std::string text;
    char buf[8192];
    // The last, short block sets the fail state, so gcount keeps it: 10000 bytes arrive as 8192
    // and then 1808.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        // Stop reading once a line has overrun the limit; nothing after it counts.
        size_t last_nl = text.rfind('\n');
        // Bytes since the last line end. The overlong piece stays in `text`, so `parse_lines`
        // meets it and reports it.
        size_t tail = last_nl == std::string::npos ? text.size() : text.size() - last_nl - 1;
        if (tail > kMaxLine) break;
    }
    parse_lines(text, path, out, skipped);
    return Read::read;
}

// Overwrites the keys found in `from` and leaves the others in `kv` alone.
void copy_values(const Entries& from, KV& kv) {
    for (const auto& [key, e] : from) kv.insert_or_assign(key, e.value);
}

}  // namespace

void parse_kv(std::string_view text, KV& kv) {
    Entries got;
    parse_lines(text, {}, got, nullptr);
    copy_values(got, kv);
}

void read_kv(const std::string& path, KV& kv) {
    Entries got;
    (void)read_file(path, got, nullptr);
    copy_values(got, kv);
}

Sources process_sources() {
    Sources s;
    // Appended after the default file already in `files`, so its values win over that one.
    if (const char* extra = std::getenv("RAVO_CONFIG"); extra != nullptr && *extra != '\0') s.files.emplace_back(extra);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.environ.emplace_back(*e);
    s.system_hostname = &host_name;
    return s;
}

Config load(const Sources& src, Report* report) {
    Config cfg;
    Entries kv;
    std::vector<Skipped>* skipped = report != nullptr ? &report->skipped : nullptr;
    for (const auto& f : src.files) {
        const Read r = read_file(f, kv, skipped);
        if (report == nullptr) continue;
        auto& list = r == Read::read ? report->files_read : r == Read::missing ? report->files_missing : report->files_unreadable;
        list.push_back(f);
    }
    for (std::string_view entry : src.environ) {
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        // The prefix is required here, unlike in files, and unknown names are not reported.
        if (!name.starts_with("RAVO_")) continue;
        // Values are taken as they are, without trimming or unquoting. An empty one still replaces
        // a file's value, which for a text setting brings back the default.
        kv.insert_or_assign(std::string(name.substr(5)), Entry{std::string(entry.substr(eq + 1)), Origin{"environment", 0}});
    }
    // A value that is set but does not parse keeps the default, and is reported.
    auto bad = [&](const Entry& e, std::string_view key, std::string_view want,
                   std::string_view outcome = "the default stays") {
        // An empty value counts as not set and is not reported.
        if (e.value.empty()) return;
        // Names the setting as it would be written there: RAVO_HEARTBEAT for the environment,
        // HEARTBEAT for a file.
        const std::string name = e.from.line == 0 ? "RAVO_" + std::string(key) : std::string(key);
        skip(skipped, e.from.file, e.from.line, name + " is not " + std::string(want) + "; " + std::string(outcome));
    };

    auto text = [&](std::string_view key, std::string& field) {
        auto it = kv.find(key);
        if (it != kv.end() && !it->second.value.empty()) field = it->second.value;
    };
    auto dur = [&](std::string_view key, nanoseconds& field) {
        auto it = kv.find(key);
        if (it == kv.end()) return;
        if (auto d = parse_duration(it->second.value)) {
            field = *d;
        } else {
            bad(it->second, key, "a duration such as 30s or 5m");
        }
    };
    auto flag = [&](std::string_view key, bool& field) {
        auto it = kv.find(key);
        if (it == kv.end()) return;
        // Assigned before the check, so unrecognised text turns the flag off instead of keeping
        // the default.
        field = parse_bool(it->second.value);
        // Any other text reads as false, as it always has; it is still worth a word.
        if (!field && !parse_false(it->second.value)) bad(it->second, key, "true or false", "read as false");
    };
    text("WORKER_URL", cfg.worker_url);
    text("PORTAL_URL", cfg.portal_url);
    text("STATE_DIR", cfg.state_dir);
    text("DOCKER_SOCK", cfg.docker_sock);
    // Same condition as `text` uses, so an empty value does not count as set; naming the default
    // path does.
    if (auto it = kv.find("DOCKER_SOCK"); it != kv.end() && !it->second.value.empty()) cfg.docker_sock_set = true;
    text("APP_ROOT", cfg.app_root);
    text("UPDATE_URL", cfg.update_manifest_url);
    text("UPDATE_PUBKEY", cfg.update_public_key);
    text("HOSTNAME", cfg.hostname);
    text("STATUS_FILE", cfg.status_file);
    dur("HEARTBEAT", cfg.heartbeat_interval);
    dur("RECONCILE", cfg.reconcile_interval);
    dur("HEALTH_TIMEOUT", cfg.health_timeout);
    dur("UPDATE_INTERVAL", cfg.update_interval);
    dur("CHECK_TIMEOUT", cfg.check_timeout);
    dur("CHECK_TOTAL", cfg.check_total);
    if (auto it = kv.find("LOG_LINES"); it != kv.end()) {
        std::int64_t n = 0;
        // "0" and "-5" parse but are refused, and 200 stays.
        if (parse_int(it->second.value, n) && n > 0) {
            cfg.log_lines = n;
        } else {
            bad(it->second, "LOG_LINES", "a positive whole number");
        }
    }
    flag("DEV", cfg.dev);
    flag("WS_COMPRESSION", cfg.ws_compression);

    if (skipped != nullptr) {
        // In reading order: file by file, line by line, the environment last.
        auto rank = [&](const Skipped& k) {
            // "environment" is normally not among the files, so find gives the end: with two files
            // they rank 0 and 1, and the environment 2.
            const auto f = std::find(src.files.begin(), src.files.end(), k.file);
            return std::pair{f - src.files.begin(), k.line};
        };
        std::stable_sort(skipped->begin(), skipped->end(),
                         [&](const Skipped& a, const Skipped& b) { return rank(a) < rank(b); });
    }
    // A moved state directory takes the apps along: STATE_DIR=/data gives /data/apps, unless
    // APP_ROOT names another place.
    if (cfg.state_dir != kDefaultStateDir && cfg.app_root == kDefaultAppRoot) cfg.app_root = cfg.state_dir + "/apps";
    while (!cfg.worker_url.empty() && cfg.worker_url.back() == '/') cfg.worker_url.pop_back();
    while (!cfg.portal_url.empty() && cfg.portal_url.back() == '/') cfg.portal_url.pop_back();
    // The system is asked only when no source gave a name; a null function leaves it empty.
    if (cfg.hostname.empty() && src.system_hostname != nullptr) cfg.hostname = src.system_hostname();
    return cfg;
}

Config load() { return load(process_sources()); }

}  // namespace ravo::config
