// Removing the images that only superseded releases ran. The record in "images.json" is
// the truth: what it does not name is never touched, and an image that is gone already,
// or that someone else has taken up, is dropped from it.
#include "reconcile/images.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "docker/reference.h"
#include "reconcile/reconciler.h"

namespace ravo::reconcile {

ReleaseImages* ImageBook::find(std::string_view release) {
    auto it = std::find_if(releases.begin(), releases.end(), [&](const auto& e) { return e.release == release; });
    return it == releases.end() ? nullptr : &*it;
}

void ImageBook::put_last(ReleaseImages entry) {
    std::erase_if(releases, [&](const auto& e) { return e.release == entry.release; });
    releases.push_back(std::move(entry));
}

std::string ImageBook::before(std::string_view release) const {
    auto it = std::find_if(releases.begin(), releases.end(), [&](const auto& e) { return e.release == release; });
    if (it == releases.begin() || it == releases.end()) return {};
    return std::prev(it)->release;
}

bool ImageUse::due(std::int64_t now, std::chrono::seconds first, std::chrono::seconds cap) const {
    if (refusals <= 0 || now < refused_at) return true;
    // Doubling stops well before it could overflow: the cap is reached long before.
    constexpr std::int64_t kMaxDoublings = 20;
    auto wait = first * (std::int64_t{1} << std::min(refusals - 1, kMaxDoublings));
    return now - refused_at >= std::min(wait, cap).count();
}

Result<ImageBook> decode_images(std::string_view text) { return json::from_json<ImageBook>(text); }

std::string encode_images(const ImageBook& b) { return json::to_json(b).value_or("{\"releases\":[]}"); }

namespace {

constexpr mode_t kImagesDirMode = 0750;
constexpr mode_t kBookMode = 0600;
constexpr std::string_view kUntagged = "<none>:<none>";

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Adds what the containers run to `entry`: each image once, with the references it was named by.
void add_images(ReleaseImages& entry, const std::vector<docker::Container>& containers) {
    for (const auto& c : containers) {
        if (!docker::image_id_valid(c.image_id)) continue;
        auto it = std::find_if(entry.images.begin(), entry.images.end(),
                               [&](const auto& i) { return i.id == c.image_id; });
        if (it == entry.images.end()) it = entry.images.insert(it, ImageUse{c.image_id, {}});
        if (!c.image.empty() && !c.image.starts_with("sha256:") &&
            std::find(it->refs.begin(), it->refs.end(), c.image) == it->refs.end()) {
            it->refs.push_back(c.image);
        }
    }
}

// The names our releases gave their images, in the daemon's normal form.
struct OwnNames {
    std::set<std::string> refs;   // "domain/path:tag" or "domain/path@digest"
    std::set<std::string> repos;  // "domain/path"

    void add(const std::string& written) {
        if (auto r = docker::parse_reference(written)) {
            refs.insert(r->full());
            repos.insert(r->name());
        }
    }
    // The first name the daemon gives the image that none of our releases wrote; empty when
    // every one is ours. Tags compare whole; a digest by its repository, since a pull by
    // tag records the manifest's digest beside the tag.
    std::string foreign(const docker::ImageInspect& img) const {
        for (const auto& tag : img.repo_tags) {
            if (tag == kUntagged) continue;
            auto r = docker::parse_reference(tag);
            if (!r || !refs.contains(r->full())) return tag;
        }
        for (const auto& d : img.repo_digests) {
            if (d == "<none>@<none>") continue;
            auto r = docker::parse_reference(d);
            if (!r || !repos.contains(r->name())) return d;
        }
        return {};
    }
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string Reconciler::images_path() const { return file::join(state_dir_, "images.json"); }

bool Reconciler::save_images(const ImageBook& book) const {
    Status st = file::mkdir_all(state_dir_, kImagesDirMode);
    if (st) st = file::replace(images_path(), encode_images(book), kBookMode);
    images_saves_.outcome(log_, images_path(), st);
    return static_cast<bool>(st);
}

ImageBook Reconciler::load_images() const {
    auto text = file::read(images_path());
    if (!text) return {};
    auto book = decode_images(*text);
    if (book) return std::move(*book);
    // Started afresh: what it named stays on the disk, and nothing is removed on a guess.
    log_.warn("image record unreadable; starting afresh", {{"err", book.error()}});
    return {};
}

void Reconciler::note_failed_images(const Context& ctx, const Release& rel) {
    if (rel.id.empty()) return;
    const auto [name, dir] = project_of(rel);
    if (name.empty()) return;
    std::lock_guard book_lk(images_mu_);
    ImageBook book = load_images();
    if (book.find(rel.id)) return;
    // Short: the failed report waits for it.
    ScopedCancel bound(with_timeout(ctx, std::chrono::seconds(10)));
    auto list = eng_.project(bound.ctx(), name);
    if (!list) return;
    ReleaseImages entry{rel.id, {}, name};
    add_images(entry, *list);
    if (entry.images.empty()) return;
    // Oldest of all: the first to go once another release is healthy, unless it passes by then.
    book.releases.insert(book.releases.begin(), std::move(entry));
    (void)save_images(book);
}

void Reconciler::tidy_images(const Context& ctx, const Release& rel, bool fresh) {
    if (rel.id.empty()) return;
    const auto [name, dir] = project_of(rel);
    if (name.empty()) return;
    std::lock_guard book_lk(images_mu_);
    ImageBook book = load_images();

    std::optional<std::vector<docker::Container>> live;
    auto list_live = [&, &name = name] {
        auto list = eng_.project(ctx, name);
        if (!list) {
            log_.warn("old images not removed", {{"err", list.error()}});
            return false;
        }
        live = std::move(*list);
        return true;
    };

    // What the release runs, from its containers: once after it passed the gate, or on a
    // later healthy check when a restart came before it was recorded.
    if (fresh || !book.find(rel.id)) {
        if (!list_live()) return;
        ReleaseImages entry{rel.id, {}, name};
        // Images it ran before stay its own until it is superseded.
        if (auto* old = book.find(rel.id)) entry.images = old->images;
        add_images(entry, *live);
        if (entry.images.empty()) return;
        book.put_last(std::move(entry));
        if (!save_images(book)) return;
    }

    // Kept: the running release, the rollback content's, and the one the running release
    // replaced within its application, so that going back to it needs no download.
    std::set<std::string> keep{rel.id};
    std::int64_t version = 0;
    {
        std::lock_guard lk(mu_);
        if (prev_.release && !prev_.release->id.empty()) keep.insert(prev_.release->id);
        if (content_.release && !content_.release->id.empty()) keep.insert(content_.release->id);
        version = version_;
    }
    // A pass that started since, or a desired state accepted since, may bring up any
    // release: what is left waits for the next healthy pass.
    auto pass_came = [&] {
        std::lock_guard lk(mu_);
        return busy_ || version_ != version;
    };
    // The last look, right before the removal, made under the lock a starting pass takes:
    // a pass that starts after it waits in `reconcile` until the removal is over.
    auto claim_removal = [&] {
        std::lock_guard lk(mu_);
        if (busy_ || version_ != version) return false;
        removing_ = true;
        return true;
    };
    auto end_removal = [&] {
        {
            std::lock_guard lk(mu_);
            removing_ = false;
        }
        removal_over_.notify_all();
    };
    // Only within one application: the device moved to another one leaves nothing of the
    // old one running, and going back to it is a new deployment, not a rollback.
    if (auto b = book.before(rel.id); !b.empty()) {
        const ReleaseImages* e = book.find(b);
        if (e == nullptr || e->project.empty() || e->project == name) keep.insert(b);
    }

    const std::int64_t now = unix_now();
    const auto retry = std::chrono::ceil<std::chrono::seconds>(pacing_.refused_retry);
    const auto retry_cap = std::chrono::ceil<std::chrono::seconds>(pacing_.refused_retry_cap);
    std::set<std::string> kept_ids;
    OwnNames ours;
    bool candidates = false;
    for (const auto& e : book.releases) {
        const bool kept = keep.contains(e.release);
        for (const auto& i : e.images) {
            for (const auto& ref : i.refs) ours.add(ref);
            if (kept) kept_ids.insert(i.id);
            if (!kept && i.due(now, retry, retry_cap)) candidates = true;
        }
    }
    if (!candidates) return;
    if (!live && !list_live()) return;
    for (const auto& c : *live) kept_ids.insert(c.image_id);

    // Best effort and bounded: what is left when the time is up waits for the next pass.
    ScopedCancel bound(with_timeout(ctx, pacing_.tidy_limit));
    std::int64_t removed = 0;
    std::int64_t bytes = 0;
    std::optional<Error> stopped;
    bool yielded = false;
    for (auto& e : book.releases) {
        if (keep.contains(e.release)) continue;
        std::erase_if(e.images, [&](ImageUse& img) {
            // A kept release's entry holds it; a malformed one was never the daemon's.
            if (kept_ids.contains(img.id) || !docker::image_id_valid(img.id)) return true;
            if (stopped || yielded || !img.due(now, retry, retry_cap)) return false;
            if (auto why = bound.ctx().err()) {
                stopped = *why;
                return false;
            }
            if (pass_came()) {
                yielded = true;
                return false;
            }
            auto ins = eng_.inspect_image(bound.ctx(), img.id);
            if (!ins) {
                if (is(ins.error(), docker::kNoSuchImage)) return true;
                if (bound.ctx().done()) {
                    stopped = ins.error();
                } else {
                    log_.warn("old image not removed", {{"image", img.id}, {"err", ins.error()}});
                }
                return false;
            }
            if (auto other = ours.foreign(*ins); !other.empty()) {
                // Someone named it for themselves: no longer only ours to manage.
                log_.info("image kept", {{"image", img.id}, {"reason", "also tagged " + other}});
                return true;
            }
            if (tidy_seam_) tidy_seam_("inspected");
            if (!claim_removal()) {
                yielded = true;
                return false;
            }
            if (tidy_seam_) tidy_seam_("removing");
            auto r = eng_.remove_image(bound.ctx(), img.id);
            end_removal();
            if (!r) {
                if (bound.ctx().done()) {
                    stopped = r.error();
                } else {
                    log_.warn("old image not removed", {{"image", img.id}, {"err", r.error()}});
                }
                return false;
            }
            switch (r->outcome) {
                case docker::Removal::removed:
                    ++removed;
                    bytes += ins->size;
                    log_.info("image removed", {{"image", img.id},
                                                {"release", e.release},
                                                {"refs", joined(ins->repo_tags)},
                                                {"bytes", ins->size}});
                    break;
                case docker::Removal::refused:
                    // A stopped container still uses it, say: still ours, tried again on a
                    // later healthy pass, less often each time it is refused.
                    ++img.refusals;
                    img.refused_at = now;
                    log_.info("image removal refused; tried again later",
                              {{"image", img.id}, {"reason", r->reason}, {"refusals", img.refusals}});
                    return false;
                case docker::Removal::absent:
                    break;
            }
            return true;
        });
    }
    std::erase_if(book.releases, [&](const auto& e) { return e.images.empty() && !keep.contains(e.release); });
    (void)save_images(book);
    if (removed > 0) log_.info("old images removed", {{"images", removed}, {"bytes", bytes}});
    if (stopped) log_.warn("old images not all removed", {{"err", *stopped}});
}

}  // namespace ravo::reconcile
