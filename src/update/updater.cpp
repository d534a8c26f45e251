#include "update/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <limits>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace ravo::update {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadKey = "UPDATE_PUBKEY is not a base64 ed25519 public key";
constexpr std::string_view kBadSignature = "signature verification failed";
constexpr std::string_view kAlreadyInstalled = "agent update already installed; restart pending";
constexpr std::string_view kNotRunning = "new executable does not run: ";
constexpr std::string_view kRolledBack = "rolled back: not confirmed within its starts";

// Standard, padded Base64; anything else is nullopt.
std::optional<std::string> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const bool pad_ok = c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
        if (!std::isalnum(c) && c != '+' && c != '/' && !pad_ok) return std::nullopt;
    }
    std::string out(in.size() / 4 * 3, '\0');
    if (in.empty()) return out;
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

using file::parent_dir;

// Renames and removals are durable only once their directory is on disk.
void sync_dir(const std::string& dir) { (void)file::sync_dir(dir); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The file-creation mask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
    auto status = file::read("/proc/self/status");
    if (status) {
        auto at = status->find("\nUmask:");
        if (at != std::string::npos) {
            auto line = text::trim(std::string_view(*status).substr(at + 7, 8));
            unsigned v = 0;
            if (std::from_chars(line.data(), line.data() + line.size(), v, 8).ec == std::errc{}) return v & 0777;
        }
    }
    return 022;
}

std::string hex(const unsigned char* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Lower-case hexadecimal SHA-256 of the file at `path`.
Result<std::string> file_sha256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", path, errno));
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(sha, buf.data(), static_cast<size_t>(n));
    const int read_errno = errno;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha, digest, &len);
    EVP_MD_CTX_free(sha);
    ::close(fd);
    if (n < 0) return fail(path_error("read", path, read_errno));
    return hex(digest, len);
}

// Pure Ed25519 over `len` bytes at `msg`.
bool ed25519_verify(const std::string& key, const std::string& sig, const unsigned char* msg, size_t len) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), msg, len) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return ok;
}

// Verifies the signature over the whole file behind `fd` under any of `keys`, read
// through a mapping: the pages are page cache the kernel can drop, not the agent's own
// memory.
bool verify_file(int fd, const std::vector<std::string>& keys, const std::string& sig) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto size = static_cast<size_t>(st.st_size);
    const auto under_any = [&](const unsigned char* msg) {
        for (const auto& key : keys) {
            if (ed25519_verify(key, sig, msg, size)) return true;
        }
        return false;
    };
    if (size == 0) return under_any(reinterpret_cast<const unsigned char*>(""));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    ::madvise(map, size, MADV_SEQUENTIAL);
    bool ok = under_any(static_cast<const unsigned char*>(map));
    ::munmap(map, size);
    return ok;
}

// One or more keys separated by commas or blanks; nullopt when any of them is not one.
std::optional<std::vector<std::string>> decode_keys(std::string_view text) {
    std::vector<std::string> keys;
    while (!text.empty()) {
        const auto end = text.find_first_of(std::string(text::kSpace) + ",");
        const auto word = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (word.empty()) continue;
        auto key = base64_decode(word);
        if (!key || key->size() != 32) return std::nullopt;
        keys.push_back(std::move(*key));
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

// A URL as the journal may show it: a signed download link carries its credential in
// the query.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// What a program printed, as an error text may quote it: one line, short.
std::string quoted_output(std::string_view out) {
    if (out.ends_with('\n')) out.remove_suffix(1);
    if (out.empty()) return "nothing";
    std::string shown;
    for (char c : out.substr(0, 80)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (out.size() > 80) shown += "...";
    return shown;
}

// The lines of `text`, each with its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
        text.remove_prefix(lines.back().size());
    }
    return lines;
}

// The digest a line of the memory file is about.
std::string_view digest_of(std::string_view line) { return line.substr(0, line.find('\t')); }

// A text kept on one line of the memory file.
std::string one_line(std::string_view s) {
    std::string out(s.substr(0, 300));
    for (auto& c : out) {
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    }
    return out;
}

// The download in progress: removed again unless it is kept.
class NewFile {
public:
    explicit NewFile(std::string path) : path_(std::move(path)) {}
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Not executable while it is unverified.
    Status create() {
        ::unlink(path_.c_str());
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return fail(path_error("open", path_, errno));
        return {};
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Executable and on disk, closed.
    Status finish(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) return fail(path_error("chmod", path_, errno));
        if (auto st = file::sync(fd_, path_); !st) return st;
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(path_error("close", path_, errno));
        return {};
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

Manifest lenient_manifest(std::string_view json_text) {
    Manifest m;
    auto doc = json::Document::parse(json_text);
    if (!doc || doc->root().kind() != json::Kind::Object) return m;
    auto root = doc->root();
    for (size_t i = 0; i < root.size(); ++i) {
        auto v = root.member_value(i);
        if (v.kind() != json::Kind::String) continue;
        const std::string key = root.member_key(i);
        if (key == "version") m.version = v.str();
        else if (key == "url") m.url = v.str();
        else if (key == "sha256") m.sha256 = v.str();
        else if (key == "signature") m.signature = v.str();
        else if (key == "notes") m.notes = v.str();
    }
    return m;
}

Updater::Updater(std::string binary, std::string current, std::string state_dir, std::vector<std::string> pubkeys,
                 log::Logger log)
    : binary_(std::move(binary)),
      current_(std::move(current)),
      state_dir_(std::move(state_dir)),
      pubkeys_(std::move(pubkeys)),
      log_(std::move(log)) {}

Result<std::shared_ptr<Updater>> Updater::make(std::string current, std::string state_dir,
                                               std::string_view pubkey_text, log::Logger log) {
    char* path = ::realpath("/proc/self/exe", nullptr);
    if (!path) return fail(path_error("executable path", "/proc/self/exe", errno));
    std::string binary(path);
    std::free(path);
    return make_for(std::move(binary), std::move(current), std::move(state_dir), pubkey_text, std::move(log));
}

Result<std::shared_ptr<Updater>> Updater::make_for(std::string binary, std::string current, std::string state_dir,
                                                   std::string_view pubkey_text, log::Logger log) {
    std::vector<std::string> keys;
    if (!pubkey_text.empty()) {
        auto decoded = decode_keys(pubkey_text);
        if (!decoded) return fail(std::string(kBadKey));
        keys = std::move(*decoded);
    }
    return std::shared_ptr<Updater>(
        new Updater(std::move(binary), std::move(current), std::move(state_dir), std::move(keys), std::move(log)));
}

std::string Updater::pending_path() const { return file::join(state_dir_, "update-pending"); }
std::string Updater::remembered_path() const { return file::join(state_dir_, "update-refused"); }
std::string Updater::older_path() const { return binary_ + ".prev.old"; }

bool Updater::signed_by_any(int fd, const std::string& signature_b64) const {
    auto sig = base64_decode(signature_b64);
    return sig && sig->size() == 64 && verify_file(fd, pubkeys_, *sig);
}

std::optional<std::string> Updater::remembered(std::string_view sha256) const {
    auto text = file::read(remembered_path());
    if (!text || sha256.empty()) return std::nullopt;
    for (auto line : lines_of(*text)) {
        if (!text::equal_fold(digest_of(line), sha256)) continue;
        if (line.ends_with('\n')) line.remove_suffix(1);
        const auto reason = line.find('\t', line.find('\t') + 1);
        return std::string(reason == std::string_view::npos ? "" : line.substr(reason + 1));
    }
    return std::nullopt;
}

// Lines "digest<TAB>version<TAB>reason", the newest last. Best effort: a memory that
// cannot be written costs one more download, never an install.
void Updater::remember(std::string_view sha256, std::string_view version, std::string_view reason) const {
    forget(sha256);
    auto text = file::read(remembered_path()).value_or("");
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += text::lower(sha256) + "\t" + one_line(version) + "\t" + one_line(reason) + "\n";
    const auto kept = lines_of(text);
    std::string out;
    for (size_t i = kept.size() > kRememberedBuilds ? kept.size() - kRememberedBuilds : 0; i < kept.size(); ++i) {
        out += kept[i];
    }
    (void)file::mkdir_all(state_dir_, 0750);
    (void)file::replace(remembered_path(), out, 0640);
}

void Updater::forget(std::string_view sha256) const {
    auto text = file::read(remembered_path());
    if (!text) return;
    std::string out;
    bool found = false;
    for (auto line : lines_of(*text)) {
        if (text::equal_fold(digest_of(line), sha256)) {
            found = true;
        } else {
            out += line;
        }
    }
    if (found) (void)file::replace(remembered_path(), out, 0640);
}

std::string Updater::own_digest() {
    std::lock_guard lk(seen_mu_);
    if (!own_digest_) {
        auto digest = file_sha256(binary_);
        if (!digest) return {};  // unknown: nothing matches it; tried again next time
        own_digest_ = std::move(*digest);
    }
    return *own_digest_;
}

// An install cut short leaves the ".prev" it set aside: cut before its swap, that one
// goes back (".prev" is then the running executable itself, or missing); cut after, it
// is no longer needed.
void Updater::settle_older() const {
    const std::string older = older_path(), prev = binary_ + ".prev";
    struct stat o {}, p {}, b {};
    if (::lstat(older.c_str(), &o) != 0 || ::stat(binary_.c_str(), &b) != 0) return;
    const bool prev_there = ::stat(prev.c_str(), &p) == 0;
    if (!prev_there || (p.st_dev == b.st_dev && p.st_ino == b.st_ino)) {
        (void)::rename(older.c_str(), prev.c_str());
    } else {
        (void)file::remove(older);
    }
    sync_dir(parent_dir(binary_));
}

Start Updater::startup() const {
    settle_older();
    auto marker = file::read(pending_path());
    if (!marker) return Start::run;
    std::int64_t starts = 0;
    auto digits = text::trim(*marker);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), starts);
    if (ec != std::errc{} || end != digits.data() + digits.size()) starts = 0;
    if (starts < std::numeric_limits<std::int64_t>::max()) ++starts;

    const std::string prev = binary_ + ".prev";
    if (starts > kStartsAllowed && exists(prev)) {
        log_.error("new agent failed to become healthy; rolling back");
        // Taken before the executable goes, so that no check installs this build again.
        if (auto digest = file_sha256(binary_)) remember(*digest, current_, kRolledBack);
        // The executable first: a power cut after it leaves the old one in place with a
        // marker that the next start counts on without anything to roll back to.
        (void)::rename(prev.c_str(), binary_.c_str());
        sync_dir(parent_dir(binary_));
        step("restored");
        (void)file::remove(pending_path());
        sync_dir(state_dir_);
        step("marker removed");
        return Start::rolled_back;
    }
    (void)file::replace(pending_path(), std::to_string(starts), 0640);  // without it, no rollback protection
    step("counted");
    return Start::run;
}

void Updater::healthy() const {
    // An install under way or just made settles the marker itself: confirming now would
    // take the rollback away from an executable that has not run yet.
    std::lock_guard lk(apply_mu_);  // an install cannot start while the marker goes
    if (installed_) return;
    if (applying_) {
        confirm_asked_ = true;
        return;
    }
    confirm_locked();
}

void Updater::confirm_locked() const {
    if (!exists(pending_path())) return;
    (void)file::remove(pending_path());
    (void)file::remove(binary_ + ".prev");
    (void)file::remove(older_path());
    sync_dir(state_dir_);
    sync_dir(parent_dir(binary_));
    log_.info("update confirmed healthy", {{"version", current_}});
}

Status Updater::verify(const std::string& path, const Manifest& m) const {
    if (pubkeys_.empty()) return fail("no update public key configured");
    auto digest = file_sha256(path);
    if (!digest) return fail(digest.error());
    if (!text::equal_fold(*digest, m.sha256)) return fail("sha256 mismatch");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", path, errno));
    const bool ok = signed_by_any(fd, m.signature);
    ::close(fd);
    if (!ok) return fail(std::string(kBadSignature));
    return {};
}

CheckResult Updater::check(const Context& ctx, const Downloader& dl, std::string_view url) {
    if (url.empty() || pubkeys_.empty()) return {};
    auto body = dl.download(ctx, url, kMaxManifest);
    if (!body) return {false, fail(body.error())};
    auto m = json::from_json<Manifest>(*body);
    if (!m) return {false, fail(Error::wrap("manifest: ", m.error()))};
    if (m->version.empty() || m->version == current_) return {};
    // The executable that runs, whatever the manifest calls it.
    if (const auto own = own_digest(); !own.empty() && text::equal_fold(m->sha256, own)) return {};
    if (auto why = remembered(m->sha256)) {
        const std::string digest = text::lower(m->sha256);
        std::string held = "version " + m->version + " was refused before (" + *why + ")";
        std::lock_guard lk(seen_mu_);
        if (std::find(told_.begin(), told_.end(), digest) == told_.end()) {
            told_.push_back(digest);
            log_.info("agent update refused before; not installing it again",
                      {{"version", m->version}, {"sha256", digest}, {"reason", *why}});
        }
        return {false, {}, std::move(held)};
    }
    return {true, apply(ctx, dl, *m)};
}

Status Updater::apply(const Context& ctx, const Downloader& dl, const Manifest& m) {
    if (pubkeys_.empty()) return fail("no update public key configured");
    {
        std::unique_lock lk(apply_mu_);
        while (applying_) {
            if (auto err = ctx.err()) return fail(*err);
            apply_cv_.wait_for(lk, 100ms);
        }
        // A second install before the restart would make the unstarted executable the
        // one to roll back to.
        if (installed_) return fail(std::string(kAlreadyInstalled));
        applying_ = true;
    }
    auto st = install(ctx, dl, m);
    {
        std::lock_guard lk(apply_mu_);
        applying_ = false;
        if (st) {
            installed_ = true;
        } else if (std::exchange(confirm_asked_, false)) {
            // The executable that runs did reach the worker; nobody else confirms it now.
            confirm_locked();
        }
    }
    apply_cv_.notify_all();
    return st;
}

Status Updater::trial_run(const Context& ctx, const std::string& path, const Manifest& m) const {
    ScopedCancel limit(with_timeout(ctx, trial_limit_));
    // An environment of its own: the agent's may hold a proxy's credentials.
    auto ran = proc::run(limit.ctx(), proc::Command{.argv = {path, "version"},
                                                    .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                                    .max_output = kTrialOutputLimit});
    if (auto err = ctx.err()) return fail(*err);
    if (!ran.status) {
        if (is(ran.status.error(), kDeadlineExceeded)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(trial_limit_).count();
            return fail(std::string(kNotRunning) + "no answer to version within " + std::to_string(ms) + "ms");
        }
        return fail(Error::wrap(kNotRunning, ran.status.error()));
    }
    if (ran.out.size() >= kTrialOutputLimit) {
        return fail(std::string(kNotRunning) + "version printed " + std::to_string(kTrialOutputLimit) +
                    " bytes or more");
    }
    if (ran.out != m.version + "\n") {
        std::string said = quoted_output(ran.out);
        if (ran.out == m.version) said += " without a line end";
        return fail("version mismatch: manifest says " + m.version + ", executable says " + said);
    }
    return {};
}

Status Updater::install(const Context& ctx, const Downloader& dl, const Manifest& m) {
    log_.info("downloading agent update", {{"version", m.version}, {"url", without_query(m.url)}});
    NewFile nw(binary_ + ".new");
    if (auto st = nw.create(); !st) return st;

    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    if (!sha || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(sha);
        return fail("sha256: cannot start");
    }
    bool started = false;
    auto st = dl.download_to(ctx, m.url, kMaxExecutable, [&](std::string_view bytes) -> Status {
        EVP_DigestUpdate(sha, bytes.data(), bytes.size());
        auto written = file::write_all(nw.fd(), bytes, nw.path());
        if (!std::exchange(started, true)) step("downloading");
        return written;
    });
    unsigned char digest_bytes[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(sha, digest_bytes, &digest_len);
    EVP_MD_CTX_free(sha);
    if (!st) return st;
    if (!text::equal_fold(hex(digest_bytes, digest_len), m.sha256)) return fail("sha256 mismatch");

    if (!signed_by_any(nw.fd(), m.signature)) return fail(std::string(kBadSignature));
    if (auto done = nw.finish(0755 & ~current_umask()); !done) return done;
    step("new file written");
    const std::string digest = hex(digest_bytes, digest_len);
    if (auto ran = trial_run(ctx, nw.path(), m); !ran) {
        // Shutting down says nothing about the build; anything else rules it out.
        if (!ctx.err()) remember(digest, m.version, ran.error().message());
        return ran;
    }
    forget(digest);  // an operator's choice to try it again worked out

    // The running executable stays at its path throughout: the old one is kept as a
    // second link, and the new one replaces it in a single rename. An older ".prev" (the
    // running executable is itself unconfirmed) is set aside, not removed, until the new
    // one is in place: an install that goes no further puts it back.
    const std::string prev = binary_ + ".prev";
    const std::string older = older_path();
    const std::string dir = parent_dir(binary_);
    (void)file::remove(older);
    const bool set_aside = exists(prev);
    if (set_aside && ::rename(prev.c_str(), older.c_str()) != 0) return fail(path_error("rename", prev, errno));
    bool linked = ::link(binary_.c_str(), prev.c_str()) == 0;
    if (!linked && ::rename(binary_.c_str(), prev.c_str()) != 0) {
        const int err = errno;
        if (set_aside) (void)::rename(older.c_str(), prev.c_str());
        return fail(path_error("rename", binary_, err));
    }
    sync_dir(dir);
    step("previous kept");
    // Undoes the step above when the install goes no further.
    const auto drop_previous = [&] {
        if (linked) {
            (void)file::remove(prev);
        } else {
            (void)::rename(prev.c_str(), binary_.c_str());
        }
        if (set_aside) (void)::rename(older.c_str(), prev.c_str());
    };
    // The marker before the swap: a power cut between the two leaves the old executable
    // counting starts (and confirmed by its next session), never the new one unguarded.
    auto old_marker = file::read(pending_path());
    auto marked = file::mkdir_all(state_dir_, 0750);
    if (marked) marked = file::replace(pending_path(), "0", 0640);
    if (!marked) {
        // Without the marker nothing would roll back a new executable that never comes up
        // (a full disk): the old one stays, and a later check tries again.
        drop_previous();
        sync_dir(dir);
        return fail(Error::wrap("update marker: ", marked.error()));
    }
    step("marker written");
    nw.keep();  // a failed swap leaves it for the operator to look at
    if (::rename(nw.path().c_str(), binary_.c_str()) != 0) {
        int err = errno;
        drop_previous();
        if (old_marker) {
            (void)file::replace(pending_path(), *old_marker, 0640);
        } else {
            (void)file::remove(pending_path());
        }
        sync_dir(dir);
        sync_dir(state_dir_);
        return fail(path_error("rename", nw.path(), err));
    }
    (void)file::remove(older);  // left behind, the next start removes it
    sync_dir(dir);
    step("swapped");
    log_.info("agent updated; restart pending", {{"from", current_}, {"to", m.version}});
    return {};
}

}  // namespace ravo::update
