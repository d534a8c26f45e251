// The reconciler: keeps the desired state and what runs, brings releases up with Docker
// Compose, holds them to the health gate, rolls back a release that fails, and acts on
// the running application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "docker/engine.h"
#include "reconcile/content.h"
#include "reconcile/images.h"
#include "reconcile/save_notice.h"
#include "reconcile/secret_text.h"
#include "records/records.h"

namespace ravo::reconcile {

// Every application runs as the Compose project of this prefix and its slug.
inline constexpr std::string_view kProjectPrefix = "ravo-";

// An operation on the application while no release is desired.
inline const ErrorId kNoApplication{"no application"};

// Receives the outcomes of reconcile passes; called from the pass's own thread.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void report(records::DeploymentReport r) = 0;
};

// A health verdict: `ok`, or the reason it is not.
struct Verdict {
    bool ok = false;
    std::string reason;
};

// What `diagnostics` gathers, keys in sorted order; absent keys are left out.
struct Diagnostics {
    std::optional<std::string> compose_ps;
    bool docker_ok = false;
    std::optional<std::string> docker_version;
    std::optional<std::string> os;
    static constexpr auto json_fields() {
        using json::omitempty;
        return std::tuple{omitempty("compose_ps", &Diagnostics::compose_ps),
                          json::field("docker_ok", &Diagnostics::docker_ok),
                          omitempty("docker_version", &Diagnostics::docker_version),
                          omitempty("os", &Diagnostics::os)};
    }
};

// Waits that tests shorten.
struct Pacing {
    std::chrono::nanoseconds gate_pause = std::chrono::seconds(3);  // between two health checks
    std::chrono::nanoseconds up_limit = std::chrono::minutes(20);   // one `compose up`
    std::chrono::nanoseconds down_limit = std::chrono::minutes(20);  // one `compose down`
    std::chrono::nanoseconds login_limit = std::chrono::minutes(3);  // one registry login
    std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);  // a probe without its own
    // Removing old images after a healthy pass; the next pass waits for it, so it is short.
    // It also bounds how long a starting pass waits for one removal in flight.
    std::chrono::nanoseconds tidy_limit = std::chrono::minutes(1);
    // After the daemon refused to remove an old image, the wait before the next try (at a
    // healthy pass), doubled with each refusal in a row up to the cap.
    std::chrono::nanoseconds refused_retry = std::chrono::minutes(10);
    std::chrono::nanoseconds refused_retry_cap = std::chrono::hours(24);
};

class Reconciler {
public:
    // Removes the temporary files that a kill during a save left in `state_dir` and in the
    // application directories, then loads "desired.json". The engine must outlive the reconciler.
    Reconciler(const docker::Engine& eng, log::Logger log, std::string state_dir, std::string app_root,
               std::chrono::nanoseconds health_timeout, Pacing pacing = {});
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    // Keeps a desired state newer than the held one whose content reads, and persists
    // it; true when it was taken.
    bool set(const records::DesiredState& ds);
    // The application state every status message carries.
    records::AppState app() const;
    // One pass: brings the desired release up, checks it, rolls back, or brings the
    // application down. Returns at once when another pass is running.
    void reconcile(const Context& ctx, Reporter& reporter);

    // ---- Operations on the application of the desired release.
    std::vector<records::Container> containers(const Context& ctx) const;
    Status restart(const Context& ctx) const;
    Status stop(const Context& ctx) const;
    // The combined output of `compose logs` and the run's error.
    docker::Output logs(const Context& ctx, int lines) const;
    Diagnostics diagnostics(const Context& ctx) const;

    // ---- The health gate, on the project of `k` (which has a release).
    Verdict healthy(const Context& ctx, const Content& k) const;
    Verdict wait_healthy(const Context& ctx, const Content& k) const;

    // Brings `k` up: files, registry logins, `compose up`; "applied.json" after success.
    Status apply(const Context& ctx, const Content& k) const;

    // Compose project name and directory of the desired release; empty without one.
    std::pair<std::string, std::string> project() const;
    std::string state_path() const;
    std::string applied_path() const;
    // "images.json": the images each release of ours ran, recorded once it was healthy.
    std::string images_path() const;

    // For tests of the interleaving with a starting pass: called by the image clean-up once
    // it inspected an image ("inspected"), and once it has claimed its removal, right before
    // the request goes out ("removing"). Set before any pass runs.
    void set_tidy_seam(std::function<void(std::string_view stage)> seam) { tidy_seam_ = std::move(seam); }

private:
    struct Snapshot;
    std::pair<std::string, std::string> project_of(const Release& r) const;
    void set_state(std::string state, std::string message);
    Content prev_for(const std::string& id) const;  // mu_ held
    void save() const;                               // mu_ held
    void load();
    void remove_leftovers() const;
    void bring_down(const Context& ctx, const std::string& applied_id);
    // Runs "down" on one project, bounded by the down limit; the failure text, without the
    // secrets of `k` and of every content on disk, or nothing when it succeeded.
    std::optional<std::string> down(const Context& ctx, const std::string& name, const std::string& dir,
                                    const Content* k) const;
    // The content whose containers run now: "applied.json", else the applied release's
    // content in memory; empty when neither is known.
    Content running_content(const std::string& applied_id) const;
    // Brings down `old`'s project when it is another than `name` and still has containers.
    std::optional<Error> stop_other_application(const Context& ctx, const Content& old, const std::string& name);
    // What a pass leaves to do once it is over: the images of a release it found healthy.
    struct Tidy {
        Release running;
        bool fresh = false;
    };
    // The pass itself, run while `busy_` is set.
    std::optional<Tidy> pass(const Context& ctx, Reporter& reporter, const Content& c, const std::string& a,
                             std::int64_t v);
    // After `running` proved healthy: records its images (always when `fresh`, else when
    // not yet recorded), then removes those that only superseded releases of ours ran.
    // Best effort; failures are logged at WARN. Runs outside a pass, so that a desired
    // state arriving meanwhile is not lost to `busy_`, and stops removing once a pass
    // starts or another desired state is accepted, looking right before each removal.
    // An image whose removal the daemon refused stays recorded for a later try.
    void tidy_images(const Context& ctx, const Release& running, bool fresh);
    // Records what the containers of a failed release's project run (when its `compose up`
    // created any), as the oldest entry, unless the release is recorded already. Nothing is
    // removed.
    void note_failed_images(const Context& ctx, const Release& failed);
    ImageBook load_images() const;
    bool save_images(const ImageBook& book) const;
    records::DeploymentReport make_report(const Content& c, std::string status, std::string message) const;
    // Docker starts the containers whose restart policy is "always" when its daemon starts;
    // Podman leaves that to a boot-time unit of its own, which a device may not run. The
    // release's such containers that stopped before Podman's last reboot are started here.
    void restart_stopped(const Context& ctx, const std::string& project) const;
    // `text` without the secrets and registry passwords of `k` and of every content whose
    // files may be on disk: the desired one, the rollback content and "applied.json".
    // Takes mu_.
    std::string redact(std::string_view text, const Content* k = nullptr, Shown shown = Shown::text) const;

    const docker::Engine& eng_;
    const log::Logger log_;
    const std::string state_dir_;
    const std::string app_root_;
    const std::chrono::nanoseconds timeout_;
    const Pacing pacing_;
    // A failed save of each state file is logged once, until one succeeds again.
    mutable SaveNotice desired_saves_;
    mutable SaveNotice applied_saves_;
    mutable SaveNotice images_saves_;
    // Serialises every read-modify-write of "images.json" (the tidy after a pass, the note
    // of a failed release within one).
    mutable std::mutex images_mu_;

    mutable std::mutex mu_;
    std::int64_t version_ = 0;
    Content content_;
    std::string applied_;
    Content prev_;
    std::string state_ = "idle";
    std::string message_;
    std::optional<Time> applied_at_;
    bool busy_ = false;
    std::int64_t reported_ = 0;
    // An image removal is in flight: a pass starting meanwhile waits on `removal_over_`.
    bool removing_ = false;
    std::condition_variable removal_over_;
    std::function<void(std::string_view)> tidy_seam_;
};

// The Compose service a container belongs to; empty without the label.
std::string service_of(const docker::Container& c);

// The last `n` lines of a command's output, white space trimmed at both ends.
std::string last_lines(std::string_view text, std::size_t n);
// The first element, or `fallback` for an empty list.
std::string first_or(const std::vector<std::string>& list, std::string_view fallback);

}  // namespace ravo::reconcile
