// The desired content of a device: the release to run with its environment, secrets,
// registry credentials and health probes, in the JSON form the control plane sends and
// the state files keep.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ravo::reconcile {

using json::field;

// Maps and lists keep the difference between absent (written as null) and empty.
using StringMap = std::optional<std::map<std::string, std::string>>;
template <class T>
using List = std::optional<std::vector<T>>;

struct Application {
    std::string id;
    std::string name;
    std::string slug;  // names the Compose project and the application directory
    static constexpr auto json_fields() {
        return std::tuple{field("id", &Application::id), field("name", &Application::name),
                          field("slug", &Application::slug)};
    }
};

struct Image {
    std::string service;
    std::string image;
    std::string digest;
    static constexpr auto json_fields() {
        return std::tuple{field("service", &Image::service), field("image", &Image::image),
                          field("digest", &Image::digest)};
    }
};

struct Release {
    std::string id;
    std::string version;
    Application application;
    std::string compose;  // the whole Compose file, written to disk exactly as given
    List<Image> images;
    static constexpr auto json_fields() {
        return std::tuple{field("id", &Release::id), field("version", &Release::version),
                          field("application", &Release::application), field("compose", &Release::compose),
                          field("images", &Release::images)};
    }
};

struct Registry {
    std::string server;
    std::string username;
    std::string password;  // a secret: handed to the login on standard input only
    static constexpr auto json_fields() {
        return std::tuple{field("server", &Registry::server), field("username", &Registry::username),
                          field("password", &Registry::password)};
    }
};

struct Probe {
    std::string type;  // "tcp" or "http", matched exactly; others are skipped
    std::string url;
    std::int64_t port = 0;
    std::int64_t timeout_s = 0;  // 0: 5 s
    static constexpr auto json_fields() {
        return std::tuple{field("type", &Probe::type), field("url", &Probe::url), field("port", &Probe::port),
                          field("timeout_s", &Probe::timeout_s)};
    }
};

struct HealthRules {
    List<Probe> probes;
    std::int64_t min_healthy_s = 0;
    static constexpr auto json_fields() {
        return std::tuple{field("probes", &HealthRules::probes), field("min_healthy_s", &HealthRules::min_healthy_s)};
    }
};

struct Policy {
    std::string pull;  // exactly "always" pulls on every apply
    static constexpr auto json_fields() { return std::tuple{field("pull", &Policy::pull)}; }
};

struct Content {
    std::string deployment_id;
    std::optional<Release> release;  // absent: no application is assigned
    StringMap env;
    StringMap secrets;  // win over env on equal keys
    List<Registry> registries;
    HealthRules health;
    Policy policy;
    static constexpr auto json_fields() {
        return std::tuple{field("deployment_id", &Content::deployment_id),
                          field("release", &Content::release),
                          field("env", &Content::env),
                          field("secrets", &Content::secrets),
                          field("registries", &Content::registries),
                          field("health", &Content::health),
                          field("policy", &Content::policy)};
    }
};

// What "desired.json" holds, keys in this order.
struct StateFile {
    std::string applied;
    Content content;
    Content prev;
    std::int64_t version = 0;
    static constexpr auto json_fields() {
        return std::tuple{field("applied", &StateFile::applied), field("content", &StateFile::content),
                          field("prev", &StateFile::prev), field("version", &StateFile::version)};
    }
};

// Reads a content: unknown keys are ignored, missing ones stay empty; a wrong type, an
// integer with a fraction or out of range, or malformed JSON fails the whole content.
// The JSON null gives an empty content.
Result<Content> decode_content(std::string_view text);
// Compact JSON with every key; maps in sorted key order.
std::string encode_content(const Content& c);
Result<StateFile> decode_state(std::string_view text);
std::string encode_state(const StateFile& s);

// The slug of a release, "app" when it is empty.
std::string slug_of(const Release& r);
// A slug names one directory below the application root and nothing else.
bool plain_slug(std::string_view slug);

}  // namespace ravo::reconcile
