// Image references as Compose files and people write them, in the form the daemon names them by.
#include <gtest/gtest.h>

#include "docker/reference.h"

namespace ravo::docker {
namespace {

// 64 lower-case hexadecimal digits after the algorithm name. The rejection test uses the same
// length in capitals, so the case of the digits matters.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The rows fix how gaps are filled: no host gives docker.io, a single name there gains library/,
// and no tag gives latest. Capitals are lowered in host and path but kept in the tag. A digest
// displaces the tag, so nginx:1.25 with a digest keeps only the digest.
TEST(ReferenceTest, TheDaemonsNormalForm) {
    struct Case {
        std::string written;
        std::string normal;
    };
    const std::vector<Case> cases = {
        {"nginx", "docker.io/library/nginx:latest"},
        {"nginx:latest", "docker.io/library/nginx:latest"},
        {"redis:7", "docker.io/library/redis:7"},
        {"library/redis:7", "docker.io/library/redis:7"},
        {"docker.io/library/postgres:16", "docker.io/library/postgres:16"},
        {"docker.io/postgres:16", "docker.io/library/postgres:16"},
        {"index.docker.io/library/postgres:16", "docker.io/library/postgres:16"},
        {"grafana/grafana-oss:10.2.3", "docker.io/grafana/grafana-oss:10.2.3"},
        {"registry.example.com:5000/team/app:1.2", "registry.example.com:5000/team/app:1.2"},
        {"Registry.Example.COM/Team/App:V1", "registry.example.com/team/app:V1"},
        {"localhost:5000/app", "localhost:5000/app:latest"},
        {"localhost/app:2", "localhost/app:2"},
        {"10.0.0.2:5000/app", "10.0.0.2:5000/app:latest"},
        {"ghcr.io/owner/a.b_c__d-e--f:x_Y.z-1", "ghcr.io/owner/a.b_c__d-e--f:x_Y.z-1"},
        // A first part without dot, port or capitals is a Docker Hub user, not a host.
        {"myregistry/app", "docker.io/myregistry/app:latest"},
        {"Nginx:Latest", "docker.io/library/nginx:Latest"},
        {"nginx@" + kDigest, "docker.io/library/nginx@" + kDigest},
        {"nginx:1.25@" + kDigest, "docker.io/library/nginx@" + kDigest},
        {"docker.io/library/nginx:1.25@" + kDigest, "docker.io/library/nginx@" + kDigest},
        {"localhost:5000/app:1@" + kDigest, "localhost:5000/app@" + kDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // ASSERT rather than EXPECT, because the result is dereferenced next. A row that fails to
        // parse therefore ends the whole test.
        auto r = parse_reference(c.written);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->full(), c.normal);
    }
    // Two colons with different roles: the one before a slash belongs to the port, the last one
    // starts the tag. The domain keeps its port, and an absent digest is an empty string.
    auto r = parse_reference("localhost:5000/team/app:3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->domain, "localhost:5000");
    EXPECT_EQ(r->path, "team/app");
    EXPECT_EQ(r->name(), "localhost:5000/team/app");
    EXPECT_EQ(r->tag, "3");
    EXPECT_EQ(r->digest, "");
}

// Several rows sit just beside accepted forms: a.b_c__d-e--f parses above, while a..b and a___b
// must not. A bare run of 64 hexadecimal digits is refused as well, although its characters would
// suit a name.
TEST(ReferenceTest, WhatTheDaemonWouldNotTakeIsNoReference) {
    for (const std::string& bad : std::vector<std::string>{
             "", ":", "nginx:", ":latest", "/nginx", "nginx/", "a//b", "nginx@", "nginx@sha256:abc",
             "nginx@sha256:" + std::string(64, 'A'), "nginx:-x", "nginx:" + std::string(129, 'a'), "na me",
             "-nginx", "nginx-", "a..b", "a___b", "host:port/app", "host:/app", "ex ample.com/app",
             std::string(64, 'f'), "sha256:" + std::string(64, 'f'), "<none>:<none>", "<none>@<none>"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_reference(bad));
    }
}

}  // namespace
}  // namespace ravo::docker
