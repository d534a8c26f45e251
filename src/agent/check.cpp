// Asio's memory fences draw a g++ warning under ThreadSanitizer, which does not model
// fences; each connection here is driven by one thread alone.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "agent/check.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <ranges>

#include "agent/agent.h"
#include "agent/console.h"
#include "agent/status_file.h"
#include "agent/version.h"
#include "base/file.h"
#include "base/http.h"
#include "base/net.h"
#include "base/text.h"
#include "docker/engine.h"
#include "identity/identity.h"
#include "telemetry/telemetry.h"
#include "update/updater.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

// Below these the state directory is about to stop taking writes.
constexpr std::uint64_t kLowSpace = 100ULL << 20;
// Inodes are checked beside bytes because a file system can refuse new files with plenty of free
// blocks when its inode table is full.
constexpr std::uint64_t kLowInodes = 1000;
// A server certificate this close to its end is worth a word.
constexpr long kCertDaysWarn = 14;
// The clock against the worker's Date header.
constexpr auto kClockWarn = 1min;
// Both limits are compared with a strict greater-than: 60 s off is still OK, 61 s up to exactly
// 300 s is WARN, 301 s is FAIL.
constexpr auto kClockFail = 5min;
constexpr std::string_view kRunAsRoot = "run it as root (sudo ravo-agent check): the agent reads what this user cannot";
constexpr std::string_view kAgentLogs = "systemctl status ravo-agent; journalctl -u ravo-agent -n 50 says why";

// A line starts as OK with no detail or hint; the checks then lower its level through warn() and
// failed().
CheckLine line(std::string name) { return CheckLine{std::move(name), "OK", {}, {}}; }

// A level moves one way, from OK to WARN to FAIL, so a warning after a failure changes nothing.
// Among several warnings the first hint stays, which makes the order of the calls decide what the
// technician reads.
void warn(CheckLine& c, std::string hint) {
    if (c.level == "FAIL") return;
    c.level = "WARN";
    if (c.hint.empty()) c.hint = std::move(hint);
}

// The test must come before the level is set: the first failure replaces a hint left by a warning,
// while later failures keep the first failure's hint. Callers therefore report the root cause
// first.
void failed(CheckLine& c, std::string hint) {
    if (c.level != "FAIL") c.hint = std::move(hint);
    c.level = "FAIL";
}

// Whole seconds print as such and the rest in milliseconds: 30000 ms gives "30s", 1500 ms gives
// "1500ms".
std::string seconds(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

std::string mode_text(mode_t m) {
    char buf[8];
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so 040700 prints as "0700". Four octal digits and the terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// A URL as a report names it: no query, which may carry a signed token.
std::string shown_url(std::string_view text) {
    auto url = http::parse_url(text);
    return url ? url->redacted() : "(not a usable URL)";
}

// Gives the proxy's name, "none", or a text starting with "unusable". check_config tests for that
// very prefix, so the two must change together.
std::string proxy_text(const net::Proxies& proxies, std::string_view url_text) {
    auto url = http::parse_url(url_text);
    if (!url) return "none";
    auto p = proxies.proxy_for(*url);
    if (!p) return "unusable: " + p.error().message();
    return *p ? (*p)->name() : std::string(proxies.bypass(*url) ? "none (no_proxy)" : "none");
}

// Unreadable files fail the line, skipped settings only warn. The URL and proxy tests come last,
// so when a file could not be read its hint about root wins over theirs.
CheckLine check_config(const config::Config& cfg, const config::Report& loaded, const net::Proxies& proxies) {
    CheckLine c = line("configuration");
    auto list = [](const std::vector<std::string>& files) {
        std::string out;
        for (const auto& f : files) out += (out.empty() ? "" : ", ") + f;
        return out;
    };
    c.detail.push_back("read: " + (loaded.files_read.empty() ? std::string("no file (built-in defaults)") : list(loaded.files_read)));
    if (!loaded.files_missing.empty()) c.detail.push_back("not present: " + list(loaded.files_missing));
    for (const auto& f : loaded.files_unreadable) {
        c.detail.push_back("cannot read " + f);
        failed(c, std::string(kRunAsRoot));
    }
    for (const auto& s : loaded.skipped) {
        // A line number of zero or less means the problem has no single line, and the file is then
        // named alone: "file:12: reason" against "file: reason".
        c.detail.push_back("skipped " + (s.line > 0 ? s.file + ":" + std::to_string(s.line) : s.file) + ": " + s.reason);
    }
    if (!loaded.skipped.empty()) warn(c, "mend or remove the lines listed: the agent ignores them and keeps its defaults");
    c.detail.push_back("worker: " + shown_url(cfg.worker_url));
    c.detail.push_back("state directory: " + cfg.state_dir);
    c.detail.push_back("heartbeat: " + seconds(cfg.heartbeat_interval));
    c.detail.push_back("docker socket: " + cfg.docker_sock);
    c.detail.push_back("update manifest: " +
                       (cfg.update_manifest_url.empty() ? std::string("none") : shown_url(cfg.update_manifest_url)));
    const std::string proxy = proxy_text(proxies, cfg.worker_url);
    c.detail.push_back("proxy to the worker: " + proxy);
    // check_worker returns no lines at all for a URL that does not parse or a proxy that is
    // unusable, so these two failures are where the report explains the gap.
    if (!http::parse_url(cfg.worker_url)) failed(c, "set WORKER_URL to the worker's https URL");
    if (proxy.starts_with("unusable")) failed(c, "set https_proxy to http://host:port (with user:password@ if needed)");
    if (token_in_clear(cfg.worker_url)) warn(c, "use an https worker URL: the device token would cross the network in the clear");
    return c;
}

CheckLine check_state_dir(const std::string& dir) {
    CheckLine c = line("state directory");
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        // errno is copied before the strings are built, since an allocation or a library call in
        // between may change it.
        const int err = errno;
        c.detail.push_back(dir + ": " + std::strerror(err));
        // A missing directory is only a warning because it is the normal state before the first
        // start; another error, such as a denied parent directory, is a failure.
        if (err == ENOENT) {
            warn(c, "the agent makes it when it starts: start it (systemctl start ravo-agent)");
        } else {
            failed(c, std::string(kRunAsRoot));
        }
        return c;
    }
    if (!S_ISDIR(st.st_mode)) {
        c.detail.push_back(dir + " is not a directory");
        failed(c, "move the file away or set STATE_DIR to a directory");
        return c;
    }
    c.detail.push_back(dir + ": owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ", mode " +
                       mode_text(st.st_mode));
    // The one write: a probe file, removed at once.
    const std::string probe = file::join(dir, ".check-probe-" + std::to_string(::getpid()));
    // O_EXCL refuses a name that already exists, a symbolic link included, so the unlink below
    // removes a file made here and not somebody else's. The pid in the name keeps two checks
    // running at once apart.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        c.detail.push_back("not writable: " + std::string(std::strerror(err)));
        // Each cause has its own remedy: a read-only mount needs a remount, a denied permission
        // needs root, and the remainder, such as ENOSPC, points at the disk.
        failed(c, err == EROFS ? "the file system is mounted read-only: remount it read-write"
                               : err == EACCES ? std::string(kRunAsRoot) : "free the disk or mend the file system");
    } else {
        // Creating the file is not proof enough: on a full disk the directory entry can still be
        // made while the first data byte finds no block.
        const bool wrote = ::write(fd, "x", 1) == 1;
        ::close(fd);
        ::unlink(probe.c_str());
        if (wrote) {
            c.detail.push_back("writable");
        } else {
            c.detail.push_back("not writable: " + std::string(std::strerror(errno)));
            failed(c, "free the disk or mend the file system");
        }
    }
    struct statvfs fs{};
    if (::statvfs(dir.c_str(), &fs) == 0) {
        // f_bavail counts blocks of f_frsize bytes open to ordinary users, without the reserve
        // kept for root. The cast widens before the multiplication, which could overflow where the
        // fields are 32 bits wide. For example 25000 blocks of 4096 bytes are 102400000 bytes,
        // shown as 97 MiB and below the 100 MiB limit.
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        std::string space = "free: " + std::to_string(free_bytes >> 20) + " MiB";
        // Some file systems (btrfs) have no fixed inode count and report none.
        if (fs.f_files > 0) space += ", " + std::to_string(fs.f_favail) + " inodes";
        c.detail.push_back(space);
        // The inode limit applies only where a total is reported; without that guard a file system
        // that reports zero would warn on each run.
        if (free_bytes < kLowSpace || (fs.f_files > 0 && fs.f_favail < kLowInodes)) {
            warn(c, "free space on this file system (docker system prune, old logs)");
        }
    }
    return c;
}

// The running agent's status file, when its process still runs.
struct Running {
    // Empty when the file is missing, cannot be read, does not parse or holds a pid that is not
    // positive; problem then has the text to show.
    std::optional<RunState> state;
    // Has a meaning only beside a state: the file was read, but the process that wrote it is gone.
    bool stale = false;
    std::string problem;  // why there is no state
    // ENOENT or EACCES when the read failed, and zero when the file was read but made no sense;
    // check_running picks its wording and hint by it.
    int err = 0;
};

// Read once per report and handed to both check_identity and check_running, so the two lines speak
// of the same moment.
Running read_running(const std::string& path) {
    Running r;
    auto text = file::read(path);
    if (!text) {
        // The read's own error is not used: a file that exists yet could not be read counts as
        // EACCES, and one that access() does not find counts as ENOENT.
        r.err = ::access(path.c_str(), F_OK) == 0 ? EACCES : ENOENT;
        r.problem = r.err == EACCES ? "cannot read " + path : "no status file at " + path;
        return r;
    }
    auto st = json::from_json<RunState>(*text);
    // A pid of zero or below must stop here, because kill() takes such values as process groups
    // and not as one process.
    if (!st || st->pid <= 0) {
        r.problem = path + " does not parse";
        return r;
    }
    r.state = std::move(*st);
    // Gone, or a later process that got its pid.
    const bool gone = ::kill(static_cast<pid_t>(r.state->pid), 0) != 0 && errno == ESRCH;
    const std::string start = process_start(r.state->pid);
    // The start times differ when the pid was handed to a later process. If either one is empty
    // nothing can be compared, and the process counts as the agent as long as the pid exists.
    r.stale = gone || (!start.empty() && !r.state->pid_start.empty() && start != r.state->pid_start);
    return r;
}

// Tells three cases apart in order: a loaded identity, a file this user may not read, and no
// usable identity. In the last one it takes the pairing code from the running agent's status, so
// the technician can enrol the device from this output.
CheckLine check_identity(const config::Config& cfg, const Running& running) {
    CheckLine c = line("identity");
    const std::string path = identity::path(cfg.state_dir);
    struct stat st{};
    const bool present = ::stat(path.c_str(), &st) == 0;
    auto id = identity::load(cfg.state_dir);
    if (id) {
        c.detail.push_back("enrolled: device_id " + printable(id->device_id) + ", worker " + printable(id->worker_url) +
                           ", since " + format_rfc3339(id->paired_at));
        c.detail.push_back(path + ": mode " + mode_text(st.st_mode));
        // Tests for any permission of group or others: 0640 & 077 is 040 and warns, 0600 & 077 is
        // 0 and passes.
        if ((st.st_mode & 077) != 0) warn(c, "chmod 600 " + path + ": it holds the device token");
        // The URLs are compared as text, so two spellings of one address count as different
        // workers. An identity without a worker URL is left out of the comparison.
        if (!id->worker_url.empty() && id->worker_url != cfg.worker_url) {
            c.detail.push_back("paired with another worker than the configured " + shown_url(cfg.worker_url));
            warn(c, "set WORKER_URL back to the worker it was paired with, or remove device.json to pair again");
        }
        return c;
    }
    // Must come before the "not enrolled" texts: without it an ordinary user would be told that an
    // enrolled device has no pairing.
    if (present && ::access(path.c_str(), R_OK) != 0) {
        c.detail.push_back("cannot read " + path);
        failed(c, std::string(kRunAsRoot));
        return c;
    }
    c.detail.push_back(present ? "not enrolled: " + path + " is incomplete or does not parse" : "not enrolled");
    // A stale status is dropped here, since a pairing code left by a dead process has no agent
    // waiting for it.
    const RunState* s = running.state && !running.stale ? &*running.state : nullptr;
    if (s != nullptr && !s->pairing_code.empty()) {
        c.detail.push_back("pairing code: " + printable(s->pairing_code));
        c.detail.push_back("expires: " + printable(s->pairing_expires));
        c.detail.push_back("portal: " + printable(s->portal_link));
        if (auto qr = render_qr(s->portal_link)) {
            // Each row of the QR code becomes a detail of its own, so check_text indents them
            // alike and the picture stays square. The empty piece after a final newline is
            // dropped.
            for (auto l : std::views::split(std::string_view(*qr), '\n')) {
                if (!l.empty()) c.detail.emplace_back(std::string_view(l.begin(), l.end()));
            }
        }
        warn(c, "enter the code at the portal link or scan the QR code; the agent picks up the pairing by itself");
    } else {
        warn(c, "the running agent shows a pairing code while it enrolls: start it, then run check again");
    }
    return c;
}

// One version request serves as the test: an answer proves that the socket exists, that this user
// may open it and that an engine speaks behind it. found says that the socket was picked by the
// search and not by the configuration.
CheckLine check_docker(const Context& ctx, const docker::Engine& eng, const config::Config& cfg, bool found) {
    CheckLine c = line("docker");
    auto v = eng.get<docker::Version>(ctx, "/version");
    if (!v) {
        c.detail.push_back(eng.sock() + ": " + v.error().message());
        failed(c, "start Docker (systemctl start docker) or set DOCKER_SOCK to its socket");
        return c;
    }
    // Podman's platform name is its build's ("linux/amd64/debian-12"): its own component names it.
    const std::string name = docker::kind_of(*v) == docker::Kind::podman ? v->engine()
                             : v->platform && !v->platform->name.empty() ? v->platform->name
                                                                          : "Docker Engine";
    c.detail.push_back(printable(name) + " " + printable(v->version) + ", API " + printable(v->api_version) + ", socket " +
                       eng.sock());
    if (found) c.detail.push_back("found by itself: nothing answers on " + cfg.docker_sock + " and DOCKER_SOCK is not set");
    return c;
}

CheckLine check_compose(const Context& ctx, const docker::Engine& eng) {
    CheckLine c = line("compose");
    if (eng.bin().empty()) {
        c.detail.push_back("no docker program on PATH");
        failed(c, "install Docker's command-line program (docker.io or docker-ce-cli)");
        return c;
    }
    auto found = eng.compose_found(ctx);
    if (found.version.empty()) {
        // An empty version alone does not say why; the context does. If it has ended the programs
        // were too slow, otherwise neither of them works.
        c.detail.push_back(ctx.done() ? "no answer in time from docker compose or docker-compose"
                                      : "neither docker compose nor docker-compose answers");
        failed(c, "install the compose plugin or docker-compose");
        return c;
    }
    c.detail.push_back((found.standalone.empty() ? std::string("plugin (docker compose) ") : "standalone " + found.standalone + " ") +
                       printable(found.version));
    return c;
}

// The worker, step by step: each line says how far a connection gets.
struct WorkerSteps {
    // Holds the steps up to and including the first that failed, so a short list is itself a
    // finding; it is empty when the URL or the proxy cannot be used.
    std::vector<CheckLine> lines;
    std::string date;  // the worker's Date header, when it answered
    std::chrono::system_clock::time_point answered{};  // this device's clock then
};

// Whole days until the peer's certificate ends, cut towards zero: 36 hours left give 1. The answer
// is -1 when there is no certificate or its date cannot be worked out.
long days_left(SSL* ssl) {
    // This call hands over a reference of its own, which is why X509_free must follow on the way
    // out.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return -1;
    int days = 0, secs = 0;
    // The null start time stands for the current time, so the result depends on this device's
    // clock.
    const bool ok = ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) == 1;
    X509_free(cert);
    return ok ? days : -1;
}

// Tries the name, a plain TCP connection, the TLS handshake and an HTTP request in that order,
// each on a fresh attempt with its own time limit inside the total. Splitting them lets the first
// failure name the layer at fault, and the function returns there.
WorkerSteps check_worker(const Context& total, const config::Config& cfg, const net::Proxies& proxies) {
    WorkerSteps w;
    auto url = http::parse_url(cfg.worker_url);
    if (!url) return w;  // the configuration line says so
    auto chosen = proxies.proxy_for(*url);
    if (!chosen) return w;
    const std::optional<net::Proxy> proxy = *chosen;
    const std::string via = proxy ? " through the proxy " + proxy->name() : "";
    const std::string proxy_hint = "check that the proxy runs and lets this device reach the worker (https_proxy, no_proxy)";

    {
        CheckLine c = line("worker name");
        ScopedCancel step(with_timeout(total, cfg.check_timeout));
        // With a proxy this device needs to resolve only the proxy's name; the worker's name is
        // left to the proxy, and the detail below says so.
        const std::string host = proxy ? proxy->host : url->host;
        auto eps = net::resolve(step.ctx(), host, proxy ? proxy->port : url->port);
        if (!eps) {
            c.detail.push_back(eps.error().message());
            failed(c, "check the name and the DNS servers (/etc/resolv.conf, resolvectl status)");
            w.lines.push_back(std::move(c));
            return w;  // the name is the first step: nothing after it can be tried
        }
        std::string addrs;
        // At most six addresses are listed, which keeps the line readable for a name with many;
        // the connection steps do not depend on this text.
        for (size_t i = 0; i < eps->size() && i < 6; ++i) addrs += (i ? ", " : "") + (*eps)[i].address().to_string();
        c.detail.push_back((proxy ? "proxy " + proxy->host : url->host) + ": " + addrs);
        if (proxy) c.detail.push_back("the proxy resolves " + url->host);
        w.lines.push_back(std::move(c));
    }
    http::Tls tls = http::Tls::system();
    // One connection as the agent makes it; `after` reads what it needs from it.
    auto dial = [&](bool use_tls, const std::function<void(net::Stream&)>& after) -> Status {
        ScopedCancel step(with_timeout(total, cfg.check_timeout));
        net::asio::io_context io;
        net::Stream s(io, tls.context(), use_tls);
        auto st = net::dial(io, step.ctx(), s, *url, proxy ? &*proxy : nullptr);
        if (st) after(s);
        return st;
    };
    // A failed step ends the list: the steps after it could only fail the same way.
    auto stop = [&w](CheckLine c, const Error& e, std::string hint) {
        c.detail.push_back(e.message());
        failed(c, std::move(hint));
        w.lines.push_back(std::move(c));
    };
    {
        CheckLine c = line("worker connection");
        // Plain TCP (and the proxy's tunnel): the handshake is the next line's.
        if (auto st = dial(false, [](net::Stream&) {}); !st) {
            stop(std::move(c), st.error(),
                 proxy ? proxy_hint : "check the route and any firewall for outgoing TCP port " + std::to_string(url->port));
            return w;
        }
        c.detail.push_back("TCP to " + url->authority() + " connected" + via);
        w.lines.push_back(std::move(c));
    }
    // A plain http worker has no handshake to test, so the line is left out and the HTTP step
    // follows directly.
    if (url->tls()) {
        CheckLine c = line("worker tls");
        long days = -1;
        if (auto st = dial(true, [&days](net::Stream& s) { days = days_left(s.tls().native_handle()); }); !st) {
            stop(std::move(c), st.error(),
                 "a wrong clock makes valid certificates fail (see the clock line); else the network may intercept "
                 "TLS: its CA must be in the system's store");
            return w;
        }
        c.detail.push_back("certificate verified for " + url->host + ", valid " + std::to_string(days) + " more days");
        // Strictly less: 13 days left warn, 14 do not.
        if (days < kCertDaysWarn) warn(c, "the worker's certificate ends soon: tell the operator of the worker");
        w.lines.push_back(std::move(c));
    }
    {
        CheckLine c = line("worker http");
        ScopedCancel step(with_timeout(total, cfg.check_timeout));
        http::Options opt;
        opt.timeout = cfg.check_timeout;
        opt.proxies = std::make_shared<const net::Proxies>(proxies);
        // The body is declined for whatever status comes, as only the status and the Date header
        // are used.
        opt.want_body = [](int) { return false; };
        auto res = http::fetch(step.ctx(), tls, http::Request{"GET", cfg.worker_url + "/", {}, {}}, opt);
        // Only a missing answer is a failure. Any status passes, a 404 included, because it shows
        // that requests reach a server and come back.
        if (!res) {
            stop(std::move(c), res.error(), proxy ? proxy_hint : "the worker accepts connections but does not answer: try again later");
            return w;
        }
        // Taken right after the answer, so that the time spent on later steps does not count as
        // clock error. It belongs together with the date on the next line.
        w.answered = std::chrono::system_clock::now();
        w.date = res->date;
        c.detail.push_back("HTTP " + std::to_string(res->status) + " from " + url->redacted());
        w.lines.push_back(std::move(c));
    }
    return w;
}

// An HTTP date in its one current form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
    std::tm tm{};
    // The names of days and months follow the process locale, which is "C" with English names
    // unless setlocale() is called. An empty text, as left by a worker that did not answer, fails
    // here and gives no date.
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Anything left over after "GMT" makes the text invalid, so a date with trailing characters is
    // not half accepted.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone and report
    // that shift as clock error. "Sun, 06 Nov 1994 08:49:37 GMT" becomes 784111777.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Uses two independent signs: the offset from the worker's Date and the system's own view of its
// synchronisation. The second still works without a worker, so an offline device gets an answer
// too.
CheckLine check_clock(const Context& ctx, const WorkerSteps& w) {
    CheckLine c = line("clock");
    const std::string tls_hint = "set the clock (timedatectl set-ntp true, or date -s): TLS fails with certificate errors on a wrong clock";
    if (auto date = parse_http_date(w.date)) {
        // Positive means this device is ahead. With a Date of 12:00:00 and a local time of
        // 12:06:30 the offset is 390 s, which is over the five minutes and fails. The header has
        // whole seconds, so small values mean little.
        const auto off = std::chrono::duration_cast<std::chrono::seconds>(w.answered - *date);
        const auto abs = off < 0s ? -off : off;
        c.detail.push_back("this device is " + std::to_string(abs.count()) + "s " + (off < 0s ? "behind" : "ahead of") +
                           " the worker's Date header");
        if (abs > kClockFail) {
            failed(c, tls_hint);
        } else if (abs > kClockWarn) {
            warn(c, tls_hint);
        }
    } else {
        c.detail.push_back("no Date from the worker to compare with");
    }
    const bool synced = telemetry::clock_ok(ctx, telemetry::Host::system());
    c.detail.push_back(synced ? "system clock synchronised" : "system clock not synchronised");
    // If the offset has already failed or warned, its hint stays and this call adds no second one.
    if (!synced) warn(c, "enable time synchronisation (timedatectl set-ntp true) and let it reach an NTP server");
    return c;
}

// Works from the status file alone and asks the agent nothing. The session decides between OK,
// WARN and FAIL; the application and update parts can add a warning but no failure.
CheckLine check_running(const Running& r) {
    CheckLine c = line("agent");
    if (!r.state) {
        c.detail.push_back(r.problem + (r.err == ENOENT ? ": the agent is not running" : ""));
        if (r.err == EACCES) {
            failed(c, std::string(kRunAsRoot));
        } else {
            failed(c, "start it (systemctl start ravo-agent); " + std::string(kAgentLogs));
        }
        return c;
    }
    const RunState& s = *r.state;
    if (r.stale) {
        c.detail.push_back("not running: the status file is stale (process " + std::to_string(s.pid) + ", started " +
                           printable(s.started) + ", is gone)");
        failed(c, std::string(kAgentLogs));
        return c;
    }
    c.detail.push_back("process " + std::to_string(s.pid) + ", version " + printable(s.version) + ", started " +
                       printable(s.started));
    // The file on disk was replaced while the old process went on running. This is told as a fact
    // and leaves the level alone.
    if (s.version != version()) c.detail.push_back("this program is version " + std::string(version()) + ": a restart runs it");
    std::string session = "session " + printable(s.session) + " since " + printable(s.session_since);
    if (s.session != "connected" && !s.last_error.empty()) session += "; last error: " + printable(s.last_error);
    c.detail.push_back(session);
    // The hint points to the worker lines "above", which holds because run_checks adds them before
    // this one.
    if (s.session == "disconnected") {
        failed(c, "the worker lines above say why the agent cannot connect; " + std::string(kAgentLogs));
    } else if (s.session == "starting" || s.session == "connecting") {
        warn(c, "give it a few seconds, then run check again");
    }
    if (!s.last_heartbeat.empty()) c.detail.push_back("last heartbeat " + printable(s.last_heartbeat));
    if (!s.reconciler_state.empty()) {
        std::string app = "application " + printable(s.reconciler_state);
        if (!s.message.empty()) app += ": " + printable(s.message);
        if (!s.applied_release.empty()) app += "; applied release " + printable(s.applied_release);
        c.detail.push_back(app);
        if (s.reconciler_state == "failed" || s.reconciler_state == "degraded") {
            warn(c, "see the release's logs in the portal, or docker compose logs on the device");
        }
    }
    // Set while an update still waits for its first session; the count of starts against the
    // allowed number tells how close the device is to going back to the previous version.
    if (s.update_pending) {
        c.detail.push_back("self-update not yet confirmed by a session: start " + std::to_string(s.update_starts) + " of " +
                           std::to_string(update::kStartsAllowed));
        warn(c, "the previous version comes back after " + std::to_string(update::kStartsAllowed) +
                    " starts without a session: the worker lines say why none comes up");
    }
    return c;
}

CheckLine check_updates(const Context& ctx, const config::Config& cfg, const net::Proxies& proxies) {
    CheckLine c = line("updates");
    // Updates are optional, so having neither setting is OK. With just one of them set the checks
    // go on and name the other as missing.
    if (cfg.update_manifest_url.empty() && cfg.update_public_key.empty()) {
        c.detail.push_back("self-updates not configured");
        return c;
    }
    auto upd = update::Updater::make_for({}, std::string(version()), cfg.state_dir, cfg.update_public_key, log::discard());
    // A key problem does not end the check: the manifest is still fetched, so one run shows both
    // faults. The key's hint remains the one printed.
    if (!upd) {
        c.detail.push_back("public keys: " + upd.error().message());
        failed(c, "set UPDATE_PUBKEY to the Base64 Ed25519 keys the operator gives");
    } else if (!(*upd)->has_key()) {
        c.detail.push_back("no public key: no offered build can be verified");
        failed(c, "set UPDATE_PUBKEY to the Base64 Ed25519 keys the operator gives");
    } else {
        c.detail.push_back("public keys parse");
    }
    if (cfg.update_manifest_url.empty()) {
        c.detail.push_back("no update manifest URL");
        warn(c, "set UPDATE_URL to the manifest the operator gives");
        return c;
    }
    http::Options opt;
    opt.timeout = cfg.check_timeout;
    opt.proxies = std::make_shared<const net::Proxies>(proxies);
    // The answer comes from a remote server, so its size is bounded before it is parsed.
    opt.body_limit = update::kMaxManifest;
    opt.max_redirects = 10;
    opt.keep_tls = true;
    auto res = http::fetch(ctx, http::Tls::system(), http::Request{"GET", cfg.update_manifest_url, {}, {}}, opt);
    const std::string where = shown_url(cfg.update_manifest_url);
    if (!res || res->status != 200) {
        c.detail.push_back("manifest " + where + ": " + (res ? "HTTP " + std::to_string(res->status) : res.error().message()));
        failed(c, "check UPDATE_URL and that this device reaches it (the worker lines test the same network)");
        return c;
    }
    auto m = json::from_json<update::Manifest>(res->body);
    // Valid JSON without a version is refused as well, because there would be nothing to compare
    // or offer.
    if (!m || m->version.empty()) {
        c.detail.push_back("manifest " + where + " does not parse" + (m ? ": no version" : ": " + m.error().message()));
        failed(c, "tell the operator: the manifest is broken");
        return c;
    }
    // Only equality is tested; a different version is printed beside this one without saying which
    // is newer.
    c.detail.push_back("manifest offers " + printable(m->version) + (m->version == version() ? " (this version)" : ", this is " + std::string(version())));
    return c;
}

}  // namespace

CheckReport run_checks(const Context& ctx, const config::Config& cfg, const config::Report& loaded,
                       const net::Proxies& proxies) {
    // Whatever is set, every network call hanging still ends the run within half a minute.
    const Duration total_bound = std::clamp<Duration>(cfg.check_total, 1ms, config::kCheckTotalMax);
    ScopedCancel total(with_timeout(ctx, total_bound));
    // A limit of zero or less would end each step at once, so 5 s take its place. The corrected
    // value goes into a copy, while the checks that only report settings get the configuration as
    // loaded.
    const Duration each = cfg.check_timeout > Duration::zero() ? cfg.check_timeout : Duration(5s);
    config::Config c = cfg;
    c.check_timeout = each;

    CheckReport r;
    const Running running = read_running(cfg.status_file);
    r.checks.push_back(check_config(cfg, loaded, proxies));
    r.checks.push_back(check_state_dir(cfg.state_dir));
    r.checks.push_back(check_identity(cfg, running));
    {
        docker::Engine::Options opt;
        opt.timeout = c.check_timeout;
        opt.compose_probe_limit = c.check_timeout;
        docker::SocketChoice chosen;
        {
            ScopedCancel step(with_timeout(total.ctx(), c.check_timeout));
            // Half the step's time goes to each of the two limits, 2.5 s and 2.5 s out of 5 s, so
            // together they fit the step around them.
            chosen = docker::choose_socket(step.ctx(), cfg.docker_sock, cfg.docker_sock_set, cfg.podman_sock,
                                           c.check_timeout / 2, c.check_timeout / 2);
        }
        docker::Engine eng(chosen.sock, opt);
        {
            // A new limit per step: the time spent on choosing the socket is not taken from the
            // version request, nor that from the compose probe. Only the total is shared.
            ScopedCancel step(with_timeout(total.ctx(), c.check_timeout));
            r.checks.push_back(check_docker(step.ctx(), eng, cfg, chosen.found));
        }
        ScopedCancel step(with_timeout(total.ctx(), c.check_timeout));
        r.checks.push_back(check_compose(step.ctx(), eng));
    }
    // Must run before check_clock, which needs the Date and the local time kept in the result.
    WorkerSteps w = check_worker(total.ctx(), c, proxies);
    for (auto& l : w.lines) r.checks.push_back(std::move(l));
    {
        ScopedCancel step(with_timeout(total.ctx(), c.check_timeout));
        r.checks.push_back(check_clock(step.ctx(), w));
    }
    r.checks.push_back(check_running(running));
    {
        ScopedCancel step(with_timeout(total.ctx(), c.check_timeout));
        r.checks.push_back(check_updates(step.ctx(), c, proxies));
    }
    // Warnings leave the report ok, and so the exit status 0; one FAIL is enough to turn it.
    r.ok = std::none_of(r.checks.begin(), r.checks.end(), [](const CheckLine& l) { return l.level == "FAIL"; });
    return r;
}

std::string check_text(const CheckReport& r) {
    constexpr std::string_view kIndent = "      ";
    std::string out;
    int counts[3] = {0, 0, 0};
    for (const auto& c : r.checks) {
        // Whatever is neither OK nor WARN counts as FAIL, so the three counts add up to the number
        // of checks.
        const int i = c.level == "OK" ? 0 : c.level == "WARN" ? 1 : 2;
        ++counts[i];
        std::string level = c.level;
        // Padding to six characters matches the width of kIndent, so the names line up with the
        // details below them.
        level.resize(6, ' ');
        out += level + c.name + ": " + (c.detail.empty() ? std::string() : c.detail.front()) + "\n";
        for (size_t k = 1; k < c.detail.size(); ++k) out += std::string(kIndent) + c.detail[k] + "\n";
        if (!c.hint.empty()) out += std::string(kIndent) + "-> " + c.hint + "\n";
    }
    out += std::to_string(r.checks.size()) + " checks: " + std::to_string(counts[0]) + " OK, " + std::to_string(counts[1]) +
           " WARN, " + std::to_string(counts[2]) + " FAIL\n";
    return out;
}

// Returns 0 when no check failed and 1 otherwise, which lets scripts use the verb without reading
// its text.
int check_command(const std::vector<std::string>& args, void (*adjust)(config::Config&)) {
    const bool as_json = std::find(args.begin(), args.end(), "--json") != args.end();
    config::Report loaded;
    config::Config cfg = config::load(config::process_sources(), &loaded);
    if (adjust != nullptr) adjust(cfg);
    const CheckReport r = run_checks(Context::background(), cfg, loaded, net::Proxies::from_environment());
    std::string out;
    if (as_json) {
        // If the report cannot be turned into JSON an empty object is printed, so the output still
        // parses; the exit status goes on following the checks.
        out = json::to_json(r).value_or("{}") + "\n";
    } else {
        out = check_text(r);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Output to a pipe or file may sit in the buffer until now, so a full disk or closed reader
    // can first show here. A lost report gives 1 even if the checks passed.
    if (std::fflush(stdout) != 0) return 1;
    return r.ok ? 0 : 1;
}

}  // namespace ravo::agent
