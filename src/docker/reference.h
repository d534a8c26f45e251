// Image references in the one form the daemon names them by, so that what a Compose file
// wrote ("nginx", "library/redis:7") compares equal to the daemon's tags ("nginx:latest").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravo::docker {

// A reference taken apart, every part in its normal form: the registry host ("docker.io"
// when none is named), the repository path ("library/" before a single Docker Hub name),
// the tag ("latest" when there is neither tag nor digest) and the digest. With a digest the
// tag is dropped, as the daemon drops it when it resolves such a reference.
struct Reference {
    std::string domain;
    std::string path;
    std::string tag;
    std::string digest;

    // "domain/path"
    std::string name() const;
    // "domain/path:tag" or "domain/path@digest".
    std::string full() const;
};

// The reference `text` in its normal form, or nullopt when the daemon would not take it.
std::optional<Reference> parse_reference(std::string_view text);

}  // namespace ravo::docker
