/*
 * Answers requests about the running application: lists its containers, restarts or stops it,
 * fetches its logs and gathers diagnostics. Each operation asks project() for the name and
 * directory of the desired release at that moment, and an empty name ends or shortens the work
 * before Compose runs. project() and redact() both lock mu_, so callers must not hold it. The free
 * functions at the top shape engine data and command output into short texts.
 */
#include "reconcile/reconciler.h"
#include "base/text.h"

namespace ravo::reconcile {
namespace {


using text::trim;

}  // namespace

std::string last_lines(std::string_view text, std::size_t n) {
    text = trim(text);
    if (n == 0) return {};
    // Walk back over n line feeds: the lines after the n-th one from the end are kept.
    std::size_t start = 0;
    std::size_t pos = text.size();
    // For "a\nb\nc" and n = 2, the feeds at 3 and then 1 are found, start ends at 2 and "b\nc" is
    // returned. With fewer than n feeds the whole trimmed text is kept.
    for (std::size_t seen = 0; seen < n; ++seen) {
        // rfind also matches at the position it is given, so the search resumes one before the
        // last feed. At 0 that subtraction would wrap round and search the whole text again.
        auto nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
        if (nl == std::string_view::npos) {
            start = 0;
            break;
        }
        start = nl + 1;
        pos = nl;
    }
    return std::string(text.substr(start));
}

std::string service_of(const docker::Container& c) {
    auto it = c.labels.find("com.docker.compose.service");
    return it == c.labels.end() ? "" : it->second;
}

std::string first_or(const std::vector<std::string>& list, std::string_view fallback) {
    return list.empty() ? std::string(fallback) : list.front();
}

// An empty list means no project, a failed listing or no containers; callers cannot tell which.
std::vector<records::Container> Reconciler::containers(const Context& ctx) const {
    auto [name, dir] = project();
    if (name.empty()) return {};
    auto list = eng_.project(ctx, name);
    if (!list) return {};
    std::vector<records::Container> out;
    out.reserve(list->size());
    for (const auto& c : *list) {
        records::Container r;
        r.service = service_of(c);
        r.name = first_or(c.names, std::string_view(c.id).substr(0, 12));
        // Docker's API puts a slash before container names.
        if (r.name.starts_with('/')) r.name.erase(0, 1);
        r.image = c.image;
        r.state = c.state;
        r.health = "none";
        // A failed inspection keeps the row, with health "none" and the other details at their
        // defaults.
        if (auto ins = eng_.inspect_container(ctx, c.id)) {
            if (auto verdict = ins->state.checked()) r.health = std::move(*verdict);
            r.restarts = ins->restart_count;
            r.since = ins->state.started_at;
        }
        out.push_back(std::move(r));
    }
    return out;
}

Status Reconciler::restart(const Context& ctx) const {
    auto [name, dir] = project();
    if (name.empty()) return fail(kNoApplication);
    auto out = eng_.compose(ctx, dir, name, {}, {"restart"});
    if (!out.status) return fail("compose restart: " + last_lines(redact(out.text), 4));
    return {};
}

// Passes on the run's status alone; restart also quotes the output.
Status Reconciler::stop(const Context& ctx) const {
    auto [name, dir] = project();
    if (name.empty()) return fail(kNoApplication);
    return eng_.compose(ctx, dir, name, {}, {"stop"}).status;
}

docker::Output Reconciler::logs(const Context& ctx, int lines) const {
    auto [name, dir] = project();
    if (name.empty()) return {"", fail(kNoApplication)};
    return eng_.logs(ctx, dir, name, lines);
}

// Each probe stands alone: one that fails leaves its fields unset and the rest still run.
Diagnostics Reconciler::diagnostics(const Context& ctx) const {
    Diagnostics d;
    d.docker_ok = eng_.ping(ctx).has_value();
    if (auto info = eng_.info(ctx)) {
        d.docker_version = info->server_version;
        d.os = info->operating_system;
    }
    auto [name, dir] = project();
    // A container's command line may carry an interpolated secret, and the standalone
    // program shows it in a table.
    if (!name.empty()) {
        auto out = eng_.compose(ctx, dir, name, {}, {"ps", "--format", "json"});
        // Filled whatever the run's status, so a failed "ps" shows what it printed.
        d.compose_ps = last_lines(redact(out.text, nullptr, Shown::table), 20);
    }
    return d;
}

}  // namespace ravo::reconcile
