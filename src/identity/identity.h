// The device's identity from pairing, kept as device.json in the state directory.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace ravo::identity {

inline const ErrorId kIncomplete{"identity file incomplete"};

struct Identity {
    std::string device_id;
    std::string token;  // the session credential: never logged or printed
    std::string worker_url;
    Time paired_at;
    static constexpr auto json_fields() {
        return std::tuple{json::field("device_id", &Identity::device_id), json::field("token", &Identity::token),
                          json::field("worker_url", &Identity::worker_url),
                          json::field("paired_at", &Identity::paired_at)};
    }
};

std::string path(const std::string& state_dir);
// The stored identity; the read or decoding error, or kIncomplete without id or token.
Result<Identity> load(const std::string& state_dir);
// Replaces device.json so that a power cut leaves the old file or the new one.
Status save(const std::string& state_dir, const Identity& id);
// Removes device.json; a missing file is success.
Status clear(const std::string& state_dir);
// The exact bytes written to device.json.
std::string encode(const Identity& id);

}  // namespace ravo::identity
