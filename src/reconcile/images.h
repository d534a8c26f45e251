// The agent's own record of the images its releases ran, so that the images only
// superseded releases used can be removed without touching anyone else's.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ravo::reconcile {

// One image a release's containers ran: its identifier and the references they named it by.
struct ImageUse {
    std::string id;
    std::vector<std::string> refs;
    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &ImageUse::id), json::field("refs", &ImageUse::refs)};
    }
};

struct ReleaseImages {
    std::string release;
    std::vector<ImageUse> images;
    static constexpr auto json_fields() {
        return std::tuple{json::field("release", &ReleaseImages::release),
                          json::field("images", &ReleaseImages::images)};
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
