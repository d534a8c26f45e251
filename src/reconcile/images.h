// The agent's own record of the images its releases ran, so that the images only
// superseded releases used can be removed without touching anyone else's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ravo::reconcile {

// One image a release's containers ran: its identifier and the references they named it by
// (as the Compose file wrote them).
struct ImageUse {
    std::string id;
    std::vector<std::string> refs;
    // Removals the daemon refused in a row (a stopped container still uses it), and when the
    // last one was, in seconds since 1970.
    std::int64_t refusals = 0;
    std::int64_t refused_at = 0;
    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &ImageUse::id), json::field("refs", &ImageUse::refs),
                          json::omitempty("refusals", &ImageUse::refusals),
                          json::omitempty("refused_at", &ImageUse::refused_at)};
    }

    // Whether a removal may be tried at `now`: at once when never refused; else once the
    // wait, `first` doubled for each refusal after the first and at most `cap`, has passed
    // since the last refusal. A clock set back before that refusal makes it due.
    bool due(std::int64_t now, std::chrono::seconds first, std::chrono::seconds cap) const;
};

struct ReleaseImages {
    std::string release;
    std::vector<ImageUse> images;
    // The Compose project the release ran as; empty in records written before it was kept.
    std::string project;
    static constexpr auto json_fields() {
        return std::tuple{json::field("release", &ReleaseImages::release),
                          json::field("images", &ReleaseImages::images),
                          json::omitempty("project", &ReleaseImages::project)};
    }
};

// "images.json": the releases in the order they last passed the health gate, oldest first.
struct ImageBook {
    std::vector<ReleaseImages> releases;
    static constexpr auto json_fields() { return std::tuple{json::field("releases", &ImageBook::releases)}; }

    // The entry of `release`, or null.
    ReleaseImages* find(std::string_view release);
    // Makes `entry` the newest, replacing any earlier entry of its release.
    void put_last(ReleaseImages entry);
    // The release that passed the gate last before `release`; empty when none did.
    std::string before(std::string_view release) const;
};

Result<ImageBook> decode_images(std::string_view text);
std::string encode_images(const ImageBook& b);

}  // namespace ravo::reconcile
