// The self-updater: installs a signed and digest-checked executable from a manifest,
// counts the starts of an unconfirmed executable, and puts the previous one back when
// the new one never reaches the control plane.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
// Builds refused by their trial run or rolled back, remembered by digest so that no check
// installs them again; the oldest is forgotten beyond this many.
inline constexpr std::size_t kRememberedBuilds = 32;
// How long a downloaded executable gets to answer `version`, and how much it may print.
inline constexpr Duration kTrialRunLimit = std::chrono::seconds(5);
inline constexpr std::size_t kTrialOutputLimit = 4096;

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
    // Not empty when the offered build was left alone because it failed here before:
    // which version, and why.
    std::string held_back;
};

class Updater {
public:
    // For the running executable (its path with symbolic links resolved). `pubkey_text`
    // holds one or more keys, each standard Base64 of a 32-byte Ed25519 key, separated
    // by commas or blanks (a signature under any of them is accepted); empty for no
    // updates.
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
    // version than the running one, another executable, and not one refused or rolled
    // back before.
    CheckResult check(const Context& ctx, const Downloader& dl, std::string_view url);
    // Installs the executable `m` names, also one refused before (an operator's explicit
    // choice), once it has answered `version` with the manifest's version. No error: it
    // is in place, and the process should end so that it can start.
    Status apply(const Context& ctx, const Downloader& dl, const Manifest& m);

    // Checks a file on disk against `m` as an install checks a download: digest, then
    // signature. Nothing is installed.
    Status verify(const std::string& path, const Manifest& m) const;

    std::string pending_path() const;
    // The builds remembered as bad: lines of digest, version and reason.
    std::string remembered_path() const;
    bool has_key() const { return !pubkeys_.empty(); }
    // Tests shorten the trial run's limit.
    void set_trial_limit(Duration d) { trial_limit_ = d; }

    // Called after each step of an install or a rollback that changes files, with the
    // step's name; tests stop the process there to show that every point is safe.
    void on_step(std::function<void(std::string_view step)> fn) { step_ = std::move(fn); }
    const std::string& binary() const { return binary_; }
    const std::string& current() const { return current_; }

private:
    Updater(std::string binary, std::string current, std::string state_dir, std::vector<std::string> pubkeys,
            log::Logger log);
    Status install(const Context& ctx, const Downloader& dl, const Manifest& m);
    // Runs the verified download with `version`; an error when it does not answer `m`'s.
    Status trial_run(const Context& ctx, const std::string& path, const Manifest& m) const;
    bool signed_by_any(int fd, const std::string& signature_b64) const;
    // Why a build with this digest was refused before, or nothing.
    std::optional<std::string> remembered(std::string_view sha256) const;
    void remember(std::string_view sha256, std::string_view version, std::string_view reason) const;
    void forget(std::string_view sha256) const;
    // Where an install sets an older ".prev" aside until the new executable is in place.
    std::string older_path() const;
    void settle_older() const;
    // The digest of the running executable, read once.
    std::string own_digest();
    void step(std::string_view name) const {
        if (step_) step_(name);
    }

    const std::string binary_;
    const std::string current_;
    const std::string state_dir_;
    const std::vector<std::string> pubkeys_;  // 32 raw bytes each
    const log::Logger log_;
    std::function<void(std::string_view)> step_;
    Duration trial_limit_ = kTrialRunLimit;

    // The running executable's digest, and the remembered builds already logged as left
    // alone (once each, not at every check).
    std::mutex seen_mu_;
    std::optional<std::string> own_digest_;  // guarded by seen_mu_
    std::vector<std::string> told_;          // guarded by seen_mu_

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
