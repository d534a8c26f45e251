// The self-updater: installs a signed and digest-checked executable from a manifest,
// counts the starts of an unconfirmed executable, and puts the previous one back when
// the new one never reaches the control plane.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace ravo::update {

inline constexpr std::int64_t kMaxManifest = 65536;
inline constexpr std::int64_t kMaxExecutable = 209715200;
// Starts an unconfirmed executable gets; the next one rolls back.
inline constexpr int kStartsAllowed = 3;
inline constexpr int kRollbackExitStatus = 3;

// One offered executable.
struct Manifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;
    std::string notes;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("version", &Manifest::version), field("url", &Manifest::url),
                          field("sha256", &Manifest::sha256), field("signature", &Manifest::signature),
                          field("notes", &Manifest::notes)};
    }
};

// Reads the manifest keys that hold text and skips anything else: the arguments of a
// command give whatever they carry, and nothing at all when they are not an object.
Manifest lenient_manifest(std::string_view json_text);

// Receives a download piece by piece; an error stops the download with that error.
using Sink = std::function<Status(std::string_view bytes)>;

// How the updater reaches the network.
class Downloader {
public:
    virtual ~Downloader() = default;
    // The body at `url`, cut at `limit` bytes.
    virtual Result<std::string> download(const Context& ctx, std::string_view url, std::int64_t limit) const = 0;
    // The same body handed to `sink` as it arrives, cut at `limit` bytes, so that a large
    // one is never held in memory.
    virtual Status download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                               const Sink& sink) const = 0;
};

// What the start-up check decided.
enum class Start { run, rolled_back };

// The outcome of a check: whether an install was attempted, and how it went.
struct CheckResult {
    bool attempted = false;
    Status status;
};

class Updater {
public:
    // For the running executable (its path with symbolic links resolved). `pubkey_text`
    // is standard Base64 of a 32-byte Ed25519 key, or empty for no updates.
    static Result<std::shared_ptr<Updater>> make(std::string current, std::string state_dir,
                                                 std::string_view pubkey_text, log::Logger log);
    // The same for an executable at `binary`.
    static Result<std::shared_ptr<Updater>> make_for(std::string binary, std::string current, std::string state_dir,
                                                     std::string_view pubkey_text, log::Logger log);

    // Counts this start of an unconfirmed executable; on the start after the last one
    // allowed it puts the previous executable back and answers `rolled_back`, after
    // which the caller ends the process with kRollbackExitStatus.
    Start startup() const;
    // A session is up: the running executable is confirmed.
    void healthy() const;
    // Fetches the manifest at `url` and installs what it offers when that is another
    // version than the running one.
    CheckResult check(const Context& ctx, const Downloader& dl, std::string_view url);
    // Installs the executable `m` names. No error: it is in place, and the process should
    // end so that it can start.
    Status apply(const Context& ctx, const Downloader& dl, const Manifest& m);

    // Checks a file on disk against `m` as an install checks a download: digest, then
    // signature. Nothing is installed.
    Status verify(const std::string& path, const Manifest& m) const;

    std::string pending_path() const;
    bool has_key() const { return !pubkey_.empty(); }

    // Called after each step of an install or a rollback that changes files, with the
    // step's name; tests stop the process there to show that every point is safe.
    void on_step(std::function<void(std::string_view step)> fn) { step_ = std::move(fn); }
    const std::string& binary() const { return binary_; }
    const std::string& current() const { return current_; }

private:
    Updater(std::string binary, std::string current, std::string state_dir, std::string pubkey, log::Logger log);
    Status install(const Context& ctx, const Downloader& dl, const Manifest& m);
    void step(std::string_view name) const {
        if (step_) step_(name);
    }

    const std::string binary_;
    const std::string current_;
    const std::string state_dir_;
    const std::string pubkey_;  // 32 raw bytes, or empty
    const log::Logger log_;
    std::function<void(std::string_view)> step_;

    // One install at a time: the update loop and a command would otherwise share the
    // ".new" and ".prev" files.
    // A flag under a plain mutex rather than a timed mutex: the timed lock's clock call
    // is invisible to ThreadSanitizer, which then reports every unlock as a fault.
    mutable std::mutex apply_mu_;
    std::condition_variable apply_cv_;
    bool applying_ = false;   // guarded by apply_mu_
    bool installed_ = false;  // guarded by apply_mu_
    // A session came up during an install; when that install fails, the running
    // executable is confirmed then. Guarded by apply_mu_.
    mutable bool confirm_asked_ = false;
    void confirm_locked() const;
};

}  // namespace ravo::update
