#include "reconcile/reconciler.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "reconcile/secret_text.h"

namespace ravo::reconcile {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kComposeMode = 0640;

constexpr std::string_view kProjectLabel = "com.docker.compose.project";

std::string quoted(std::string_view s) {
    std::string out;
    json::append_string(out, s, false);
    return out;
}

// The ".env" text: every variable, its value in the form both Compose readers take back
// exactly (a plain value as it is).
std::string env_file(const std::map<std::string, std::string>& vars) {
    std::string out;
    for (const auto& [k, v] : vars) {
        out += k;
        out += '=';
        out += env_value(v);
        out += '\n';
    }
    return out;
}

}  // namespace

Reconciler::Reconciler(const docker::Engine& eng, log::Logger log, std::string state_dir, std::string app_root,
                       std::chrono::nanoseconds health_timeout, Pacing pacing)
    : eng_(eng),
      log_(std::move(log)),
      state_dir_(std::move(state_dir)),
      app_root_(std::move(app_root)),
      timeout_(health_timeout),
      pacing_(pacing) {
    remove_leftovers();
    load();
}

void Reconciler::remove_leftovers() const {
    // A kill during a save leaves its temporary sibling behind until the same file is saved
    // again, maybe never; these hold secrets, tokens and credentials. Only the names this
    // agent writes through a temporary file; nothing else in these directories is touched.
    static constexpr std::string_view kStateFiles[] = {"desired.json.tmp", "applied.json.tmp", "device.json.tmp",
                                                       "update-pending.tmp", "images.json.tmp"};
    static constexpr std::string_view kAppFiles[] = {".env.tmp", "docker-compose.yml.tmp"};
    for (const auto& path : file::remove_named(state_dir_, kStateFiles)) {
        log_.info("leftover temporary file removed", {{"path", path}});
    }
    for (const auto& path : file::remove_named_below(app_root_, kAppFiles)) {
        log_.info("leftover temporary file removed", {{"path", path}});
    }
}

std::string Reconciler::state_path() const { return file::join(state_dir_, "desired.json"); }
std::string Reconciler::applied_path() const { return file::join(state_dir_, "applied.json"); }

void Reconciler::load() {
    auto text = file::read(state_path());
    if (!text) return;
    auto st = decode_state(*text);
    if (!st) return;
    version_ = st->version;
    content_ = std::move(st->content);
    applied_ = std::move(st->applied);
    prev_ = std::move(st->prev);
    if (!applied_.empty()) state_ = "healthy";
}

void Reconciler::save() const {
    // Memory stays authoritative when the write fails; the next save writes it all again.
    auto st = file::mkdir_all(state_dir_, kDirMode);
    if (st) st = file::replace(state_path(), encode_state(StateFile{applied_, content_, prev_, version_}), kSecretMode);
    desired_saves_.outcome(log_, state_path(), st);
}

bool Reconciler::set(const records::DesiredState& ds) {
    std::lock_guard lk(mu_);
    if (version_ >= ds.version) return false;
    auto c = decode_content(ds.content.bytes);
    if (!c) {
        log_.error("desired state: bad content", {{"err", c.error()}});
        return false;
    }
    version_ = ds.version;
    content_ = std::move(*c);
    save();
    return true;
}

records::AppState Reconciler::app() const {
    std::lock_guard lk(mu_);
    records::AppState a;
    if (content_.release) a.desired_release = content_.release->id;
    a.actual_release = applied_;
    a.state = state_;
    a.message = message_;
    a.state_version = version_;
    if (applied_at_) a.last_applied_at = format_rfc3339(applied_at_->utc());
    return a;
}

std::pair<std::string, std::string> Reconciler::project_of(const Release& r) const {
    const std::string slug = slug_of(r);
    // A slug that climbs out of the application root names no project of ours.
    if (!plain_slug(slug)) return {};
    return {std::string(kProjectPrefix) + slug, file::join(app_root_, slug)};
}

std::pair<std::string, std::string> Reconciler::project() const {
    std::lock_guard lk(mu_);
    if (!content_.release) return {};
    return project_of(*content_.release);
}

void Reconciler::set_state(std::string state, std::string message) {
    std::lock_guard lk(mu_);
    state_ = std::move(state);
    message_ = std::move(message);
}

Content Reconciler::prev_for(const std::string& id) const {
    if (!id.empty()) {
        if (prev_.release && prev_.release->id == id) return prev_;
        if (auto text = file::read(applied_path())) {
            auto c = decode_content(*text);
            if (c && c->release && c->release->id == id) return std::move(*c);
        }
    }
    return prev_;
}

records::DeploymentReport Reconciler::make_report(const Content& c, std::string status, std::string message) const {
    records::DeploymentReport r;
    r.deployment_id = c.deployment_id;
    if (c.release) r.release_id = c.release->id;
    r.status = std::move(status);
    r.message = std::move(message);
    r.at = Time::now_utc();
    return r;
}

std::string Reconciler::redact(std::string_view text, const Content* k, Shown shown) const {
    // Compose may echo interpolated values, and the project's files may still hold those of
    // an earlier release (after a rollback, say): no secret of any of them leaves in a text.
    std::vector<std::string> secrets;
    auto add = [&](const Content& c) {
        if (c.secrets) {
            for (const auto& [name, v] : *c.secrets) {
                if (!v.empty()) secrets.push_back(v);
            }
        }
        if (c.registries) {
            for (const auto& r : *c.registries) {
                if (!r.password.empty()) secrets.push_back(r.password);
            }
        }
    };
    if (k) add(*k);
    {
        std::lock_guard lk(mu_);
        add(content_);
        add(prev_);
    }
    if (auto file_text = file::read(applied_path())) {
        if (auto c = decode_content(*file_text)) add(*c);
    }
    return hide_secrets(text, secrets, shown);
}

Status Reconciler::apply(const Context& ctx, const Content& k) const {
    if (!k.release) return fail("apply: no release");
    const Release& rel = *k.release;
    const auto [name, dir] = project_of(rel);
    if (name.empty()) return fail("invalid application slug " + quoted(slug_of(rel)) + ": not a plain directory name");

    if (auto st = file::mkdir_all(dir, kDirMode); !st) return st;
    // Whole and on disk before it is used: after a power cut the release may count as applied
    // while restarts and logs still read this file.
    if (auto st = file::replace(file::join(dir, "docker-compose.yml"), rel.compose, kComposeMode); !st) return st;
    std::map<std::string, std::string> vars;
    if (k.env) vars = *k.env;
    if (k.secrets) {
        for (const auto& [key, v] : *k.secrets) vars[key] = v;
    }
    // A fresh file each time: it holds secrets, so it is 0600 whatever an older one had.
    if (auto st = file::replace(file::join(dir, ".env"), env_file(vars), kSecretMode); !st) return st;

    if (k.registries) {
        for (const auto& r : *k.registries) {
            // An unreachable registry must not hold the pass, and the reconciler with it.
            ScopedCancel login(with_timeout(ctx, pacing_.login_limit));
            if (auto st = eng_.login(login.ctx(), r.server, r.username, r.password); !st) {
                log_.warn("registry login", {{"err", Error(redact(st.error().message(), &k))}});
            }
        }
    }

    std::vector<std::string> args{"up", "-d", "--remove-orphans"};
    if (k.policy.pull == "always") {
        args.emplace_back("--pull");
        args.emplace_back("always");
    }
    docker::Output out;
    {
        ScopedCancel up(with_timeout(ctx, pacing_.up_limit));
        out = eng_.compose(up.ctx(), dir, name, vars, args);
    }
    if (!out.status) {
        // The report carries the output alone; how the run ended (an exit status, a limit, a
        // missing program) is told here, or a run that printed nothing would leave no trace.
        log_.warn("compose up failed", {{"err", Error(out.status.error().message())}});
        // Hidden before the cut, which could otherwise leave part of a secret unrecognised.
        return fail("compose up: " + last_lines(redact(out.text, &k), 6));
    }
    // What was brought up last is what a later rollback may need: keep it durably.
    // Its failure does not fail the apply, but is told once.
    auto saved = file::mkdir_all(state_dir_, kDirMode);
    if (saved) saved = file::replace(applied_path(), encode_content(k), kSecretMode);
    applied_saves_.outcome(log_, applied_path(), saved);
    return {};
}

std::optional<std::string> Reconciler::down(const Context& ctx, const std::string& name, const std::string& dir,
                                            const Content* k) const {
    // A daemon stuck in a stop must not hold the pass, and the reconciler with it.
    ScopedCancel limit(with_timeout(ctx, pacing_.down_limit));
    auto out = eng_.compose(limit.ctx(), dir, name, {}, {"down", "--remove-orphans"});
    if (out.status) return std::nullopt;
    return "compose down: " + last_lines(redact(out.text, k), 6);
}

Content Reconciler::running_content(const std::string& applied_id) const {
    // What was brought up last runs now, whether it became the applied release or failed
    // its gate without a release to go back to.
    if (auto text = file::read(applied_path())) {
        if (auto c = decode_content(*text); c && c->release) return std::move(*c);
    }
    std::lock_guard lk(mu_);
    Content c = prev_for(applied_id);
    if (c.release && c.release->id == applied_id && !applied_id.empty()) return c;
    return {};
}

std::optional<Error> Reconciler::stop_other_application(const Context& ctx, const Content& old,
                                                         const std::string& name) {
    if (!old.release) return std::nullopt;
    const auto [old_name, old_dir] = project_of(*old.release);
    if (old_name.empty() || old_name == name) return std::nullopt;
    // Nothing of it left (brought down before, or never up): no Compose run for nothing.
    auto list = eng_.project(ctx, old_name);
    if (!list) return Error::wrap("compose down: ", list.error());
    if (list->empty()) return std::nullopt;
    log_.info("stopping the application this release replaces",
              {{"project", old_name}, {"release", old.release->version}});
    if (auto err = down(ctx, old_name, old_dir, &old)) return Error(std::move(*err));
    return std::nullopt;
}

void Reconciler::bring_down(const Context& ctx, const std::string& applied_id) {
    log_.info("desired state has no release; stopping application");
    // The project of the release that runs, never that of one accepted since the pass began.
    Content k;
    {
        std::lock_guard lk(mu_);
        k = prev_for(applied_id);
    }
    std::vector<std::pair<std::string, std::string>> targets;
    std::optional<std::string> failure;
    if (k.release && k.release->id == applied_id) {
        if (auto p = project_of(*k.release); !p.first.empty()) targets.push_back(std::move(p));
    }
    if (targets.empty()) {
        // The applied release's content is lost: bring down every project of ours that
        // the daemon still has, since the device is to run no application at all.
        std::string filter = "{\"label\":[\"" + std::string(kProjectLabel) + "\"]}";
        auto list = eng_.get<std::vector<docker::Container>>(
            ctx, "/containers/json?all=true&filters=" + docker::url_escape(filter));
        std::set<std::string> seen;
        if (list) {
            for (auto& c : *list) {
                const std::string& proj = c.labels[std::string(kProjectLabel)];
                if (!proj.starts_with(kProjectPrefix) || !seen.insert(proj).second) continue;
                // Only projects this agent made: their directory is under our root.
                const std::string slug = proj.substr(kProjectPrefix.size());
                const std::string dir = file::join(app_root_, slug);
                if (plain_slug(slug) && file::read(file::join(dir, "docker-compose.yml"))) {
                    targets.emplace_back(proj, dir);
                }
            }
        } else {
            // Nothing is known to have come down, so the release still counts as applied.
            failure = "compose down: docker: " + list.error().message();
        }
        log_.warn("applied release unknown; stopping every application project",
                  {{"release", applied_id}, {"projects", static_cast<std::int64_t>(targets.size())}});
    }
    for (const auto& [name, dir] : targets) {
        auto err = down(ctx, name, dir, &k);
        if (err && !failure) failure = std::move(err);
    }
    if (failure) {
        // The application may still run: keep it applied, so that the next pass tries again.
        const std::string text = std::move(*failure);
        log_.warn("compose down failed", {{"release", applied_id}, {"err", Error(text)}});
        set_state("failed", text);
        return;
    }
    std::lock_guard lk(mu_);
    applied_.clear();
    state_ = "idle";
    message_ = "no release assigned";
    save();
}

void Reconciler::reconcile(const Context& ctx, Reporter& reporter) {
    Content c;
    std::string a;
    std::int64_t v = 0;
    {
        std::unique_lock lk(mu_);
        if (busy_) return;
        busy_ = true;
        // Compose must never find an image half removed: one removal in flight ends first.
        // The clean-up starts no other once `busy_` is set.
        if (removing_) {
            log_.info("pass waits for an image removal");
            if (!removal_over_.wait_for(lk, pacing_.tidy_limit, [&] { return !removing_; })) {
                log_.warn("image removal still in flight; pass goes on");
            }
        }
        c = content_;
        a = applied_;
        v = version_;
    }
    std::optional<Tidy> tidy;
    {
        struct Idle {
            Reconciler* r;
            ~Idle() {
                std::lock_guard lk(r->mu_);
                r->busy_ = false;
            }
        } idle{this};
        tidy = pass(ctx, reporter, c, a, v);
    }
    if (tidy) tidy_images(ctx, tidy->running, tidy->fresh);
}

void Reconciler::restart_stopped(const Context& ctx, const std::string& project) const {
    // Docker's daemon does it itself: no request more on Docker.
    if (project.empty() || eng_.kind(ctx) != docker::Kind::podman) return;
    auto list = eng_.project(ctx, project);
    if (!list) return;
    std::optional<std::int64_t> rebooted;
    for (const auto& c : *list) {
        if (c.state == "running") continue;
        auto ins = eng_.inspect_container(ctx, c.id);
        if (!ins || ins->host_config.restart_policy.name != "always") continue;
        // Asked once a pass, and only when such a container is stopped.
        if (!rebooted) {
            auto r = eng_.podman_refreshed(ctx);
            if (!r) return;
            rebooted = *r;
        }
        // Stopped since the reboot (by hand, say): left as it is, as Docker leaves it.
        auto finished = parse_rfc3339(ins->state.finished_at);
        if (!finished || *rebooted == 0 ||
            finished->unix_sec > *rebooted / 1'000'000'000 ||
            (finished->unix_sec == *rebooted / 1'000'000'000 && finished->nsec >= *rebooted % 1'000'000'000)) {
            continue;
        }
        if (auto st = eng_.start_container(ctx, c.id); !st) {
            log_.warn("container not restarted", {{"container", c.id.substr(0, 12)}, {"err", st.error()}});
        } else {
            log_.info("container restarted after the engine started",
                      {{"container", c.id.substr(0, 12)}, {"service", service_of(c)}});
        }
    }
}

std::optional<Reconciler::Tidy> Reconciler::pass(const Context& ctx, Reporter& reporter, const Content& c,
                                                 const std::string& a, std::int64_t v) {
    if (!c.release) {
        if (!a.empty()) bring_down(ctx, a);
        return std::nullopt;
    }
    const Release& rel = *c.release;

    if (rel.id == a) {
        restart_stopped(ctx, project_of(rel).first);
        Verdict h = healthy(ctx, c);
        if (h.ok) {
            set_state("healthy", "");
        } else {
            set_state("degraded", h.reason);
        }
        std::int64_t before = 0;
        {
            std::lock_guard lk(mu_);
            before = std::exchange(reported_, v);
        }
        if (before != v) {
            auto r = h.ok ? make_report(c, "healthy", "already running this release") : make_report(c, "failed", h.reason);
            r.containers = containers(ctx);
            reporter.report(std::move(r));
        }
        // Finishes what a restart interrupted; without candidates it costs one file read.
        if (h.ok) return Tidy{rel, false};
        return std::nullopt;
    }

    set_state("applying", "applying release " + rel.version);
    reporter.report(make_report(c, "applying", ""));
    // A release of another application replaces what runs: the old project goes first, or
    // its containers keep holding the ports, devices and images the new one needs.
    const auto [name, dir] = project_of(rel);
    const Content old = running_content(a);
    std::optional<Error> err = stop_other_application(ctx, old, name);
    const bool tried = !err;
    if (!tried) {
        // Nothing of this release was started: the rollback brings back what the "down" stopped.
    } else if (auto st = apply(ctx, c); !st) {
        err = st.error();
    } else if (Verdict g = wait_healthy(ctx, c); !g.ok) {
        err = Error(g.reason);
    }

    if (err) {
        log_.error("release failed", {{"release", rel.version}, {"err", *err}});
        // Before the rollback replaces its containers: what they run goes once another
        // release is healthy, so that failed releases do not fill the disk either. An up
        // that failed half-way has pulled and created some of them too.
        if (tried) note_failed_images(ctx, rel);
        std::string text = err->message();
        Content back;
        {
            std::lock_guard lk(mu_);
            back = prev_;
        }
        // The application brought down for this release comes back, even when it was the
        // first on the device and so has no rollback content of its own.
        if (!(back.release && back.release->id == a) && old.release && old.release->id == a &&
            project_of(*old.release).first != name) {
            back = old;
        }
        if (!a.empty() && back.release && back.release->id == a) {
            log_.info("rolling back", {{"to", back.release->version}});
            // This release's containers would keep the ports that the other application needs.
            if (tried && !name.empty() && project_of(*back.release).first != name) {
                if (auto derr = down(ctx, name, dir, &c)) {
                    log_.warn("compose down failed", {{"release", rel.version}, {"err", Error(*derr)}});
                }
            }
            if (apply(ctx, back)) text += "; rolled back to " + back.release->version;
        }
        set_state("failed", text);
        auto r = make_report(c, "failed", text);
        r.containers = containers(ctx);
        reporter.report(std::move(r));
        return std::nullopt;
    }

    {
        std::lock_guard lk(mu_);
        if (!a.empty()) {
            // What this pass brought up, not what is desired by now: a desired state accepted
            // during the gate has never run and must not become the rollback target.
            Content kept;
            kept.release = c.release;
            kept.env = c.env;
            kept.secrets = c.secrets;
            prev_ = std::move(kept);
        }
        prev_ = prev_for(a);
        applied_ = rel.id;
        applied_at_ = Time::now_utc();
        state_ = "healthy";
        message_.clear();
        reported_ = v;
        save();
    }
    log_.info("release healthy", {{"release", rel.version}, {"app", rel.application.name}});
    auto r = make_report(c, "healthy", "all services healthy");
    r.containers = containers(ctx);
    reporter.report(std::move(r));
    // After the report, so that it is never held up by the removals.
    return Tidy{rel, true};
}

}  // namespace ravo::reconcile
