// Image inspection and removal on the real test daemon: removal is never forced, so the
// daemon itself keeps every image that a container uses or that carries another name.
#include <gtest/gtest.h>

#include "docker/engine.h"
#include "docker/reference.h"
#include "local_images.h"
#include "support.h"

namespace ravo::docker {
namespace {

using ravo::test::build_image;
using ravo::test::docker_cli;
using ravo::test::env_or_empty;
using ravo::test::image_exists;
using ravo::test::image_repo;
using ravo::test::library_name;

TEST(EngineImageTest, InspectGivesIdTagsAndSize) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Engine e(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    const std::string tag = image_repo("inspect") + ":1";
    const std::string id = build_image(tag);
    left.images.push_back(id);
    auto got = e.inspect_image(Context::background(), id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, id);
    ASSERT_EQ(got->repo_tags.size(), 1u);
    EXPECT_EQ(parse_reference(got->repo_tags[0])->full(), parse_reference(tag)->full()) << got->repo_tags[0];
    EXPECT_GT(got->size, 0);

    auto missing = e.inspect_image(Context::background(), "sha256:" + std::string(64, '0'));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is(missing.error(), kNoSuchImage));
    EXPECT_EQ(missing.error().message(), "docker /images/sha256:" + std::string(64, '0') + "/json: 404");
}

// What the daemon lists as an image's tags for each way a name can be written: Docker's
// own short form, Podman's normal form; either way the normal form of the name as written.
// Podman also records a digest for every repository an image is stored under, pulled or not.
TEST(EngineImageTest, TagsAreListedInTheDaemonsOwnForm) {
    REQUIRE_DAEMON();
    const bool podman = ravo::test::test_engine_is_podman();
    ravo::test::DockerLeftovers left;
    Engine e(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    struct Case {
        std::string written;
        std::string listed;
    };
    const std::string repo = image_repo("listed");
    const std::vector<Case> cases = {
        {library_name("bare"), library_name("bare") + ":latest"},
        {library_name("tag") + ":7", library_name("tag") + ":7"},
        {"library/" + library_name("lib"), library_name("lib") + ":latest"},
        {"docker.io/library/" + library_name("full") + ":16", library_name("full") + ":16"},
        {"docker.io/" + repo + ":2", repo + ":2"},
        {"localhost:5000/" + repo + ":1", "localhost:5000/" + repo + ":1"},
        {"registry.example:5000/" + repo, "registry.example:5000/" + repo + ":latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string id = build_image(c.written);
        ASSERT_FALSE(id.empty());
        left.images.push_back(id);
        auto got = e.inspect_image(Context::background(), id);
        ASSERT_TRUE(got) << got.error().message();
        auto written = parse_reference(c.written);
        auto listed = parse_reference(c.listed);
        ASSERT_TRUE(written && listed);
        EXPECT_EQ(written->full(), listed->full());
        EXPECT_EQ(got->repo_tags, std::vector<std::string>{podman ? written->full() : c.listed});
        if (podman) {
            ASSERT_EQ(got->repo_digests.size(), 1u);
            auto digest = parse_reference(got->repo_digests[0]);
            ASSERT_TRUE(digest) << got->repo_digests[0];
            EXPECT_EQ(digest->name(), written->name());
        } else {
            EXPECT_EQ(got->repo_digests, std::vector<std::string>{});  // nothing was pulled
        }
    }
}

TEST(EngineImageTest, OnlyAnIdentifierReachesThePath) {
    Engine e("/nonexistent/docker.sock");
    for (const std::string& bad : std::vector<std::string>{"", "sha256:abc", "busybox:latest", "sha256:" + std::string(64, 'A'),
                            "sha256:" + std::string(63, '0') + "/", "../containers/x/json?" + std::string(50, 'a'),
                            "sha256:" + std::string(64, '0') + "?force=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(image_id_valid(bad));
        auto r = e.remove_image(Context::background(), bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "remove image: invalid image id");
        EXPECT_FALSE(e.inspect_image(Context::background(), bad));
    }
    EXPECT_TRUE(image_id_valid("sha256:" + std::string(64, 'f')));
}

// What the daemon does with a removal by identifier, without force, for each way an
// image can be held.
TEST(EngineImageTest, RemovalByIdIsRefusedWhileAnythingElseHoldsTheImage) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Engine e(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    struct Case {
        std::string name;
        std::string first;                   // the tag it is built with
        std::vector<std::string> more_tags;  // given by hand besides
        bool container = false;              // a stopped container made from it
        Removal::Outcome want;
    };
    const std::vector<Case> cases = {
        {"one tag", image_repo("held") + ":1", {}, false, Removal::removed},
        {"tagged by hand in another repository", image_repo("held") + ":2", {image_repo("hand") + ":keep"}, false,
         Removal::refused},
        {"tagged by hand in the same repository", image_repo("same") + ":1", {image_repo("same") + ":mine"}, false,
         Removal::refused},
        {"used by a stopped container", image_repo("held") + ":3", {}, true, Removal::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& first = c.first;
        const std::string id = build_image(first);
        ASSERT_FALSE(id.empty());
        left.images.push_back(id);
        for (const auto& t : c.more_tags) ASSERT_TRUE(docker_cli({"tag", first, t}).status);
        if (c.container) {
            auto made = docker_cli({"create", "--network", "host", first, "true"});
            ASSERT_TRUE(made.status) << made.out;
            left.containers.push_back(made.out.substr(0, 64));
        }
        auto r = e.remove_image(Context::background(), id);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->outcome, c.want) << r->reason;
        EXPECT_EQ(image_exists(id), c.want != Removal::removed);
        if (c.want == Removal::refused) {
            EXPECT_NE(r->reason, "");
            // Every name it had is still there.
            EXPECT_TRUE(image_exists(first));
            for (const auto& t : c.more_tags) EXPECT_TRUE(image_exists(t));
        } else {
            auto again = e.remove_image(Context::background(), id);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->outcome, Removal::absent);
        }
    }
}

TEST(EngineImageTest, AContainerListEntryNamesItsImage) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    const std::string tag = image_repo("listed") + ":1";
    const std::string id = build_image(tag);
    left.images.push_back(id);
    const std::string project = "ravo-imglist" + std::to_string(::getpid());
    auto made = docker_cli({"create", "--network", "host", "--label", "com.docker.compose.project=" + project, tag, "true"});
    ASSERT_TRUE(made.status) << made.out;
    left.containers.push_back(made.out.substr(0, 64));
    Engine e(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
    auto list = e.project(Context::background(), project);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    // As written on Docker, in its normal form on Podman.
    EXPECT_EQ(parse_reference((*list)[0].image)->full(), parse_reference(tag)->full()) << (*list)[0].image;
    EXPECT_EQ((*list)[0].image_id, id);
}

}  // namespace
}  // namespace ravo::docker
