// Old images on the real Docker daemon: after a healthy release the images that only
// superseded releases ran are removed, and nothing else is.
#include <algorithm>

#include "daemon_rig.h"
#include "local_images.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::build_image;
using ravo::test::docker_cli;
using ravo::test::image_exists;
using ravo::test::image_repo;

// A service of the given image that sleeps.
std::string sleeper(const std::string& name, const std::string& image, const std::string& command = R"(["sleep", "3600"])") {
    return "  " + name + ":\n    image: " + image + "\n    network_mode: host\n    stop_signal: SIGKILL\n" +
           "    command: " + command + "\n";
}

// "release: id,id; release: id" of "images.json", in its order.
std::string book_of(Rig& rig) {
    auto book = decode_images(ravo::test::read_file(rig.dir / "state/images.json"));
    if (!book) return "unreadable: " + book.error().message();
    std::string out;
    for (const auto& e : book->releases) {
        out += (out.empty() ? "" : "; ") + e.release + ":";
        for (std::size_t i = 0; i < e.images.size(); ++i) out += (i ? "," : " ") + e.images[i].id;
    }
    return out;
}

// Images built for a test, one per tag, each removed again with `left` at its end.
struct Built {
    std::vector<std::string> tags, ids;
};
Built build_images(const std::string& name, std::initializer_list<std::string> tags,
                   ravo::test::DockerLeftovers& left) {
    Built b;
    for (const auto& t : tags) {
        b.tags.push_back(image_repo(name) + ":" + t);
        b.ids.push_back(build_image(b.tags.back()));
        left.images.push_back(b.ids.back());
    }
    return b;
}

struct Deployer {
    Rig& rig;
    std::string slug;
    std::int64_t version = 0;
    // Deploys a release of the services given; true when its pass ended healthy.
    bool deploy(const std::string& id, const std::string& services, std::int64_t min_healthy_s = 0) {
        Draft d;
        d.id = id;
        d.version = id + ".0";
        d.slug = slug;
        d.compose = compose_file(services);
        d.services = {"web"};
        d.min_healthy_s = min_healthy_s;
        EXPECT_TRUE(rig.set(++version, d.json()));
        rig.pass();
        auto reports = rig.reports.take();
        return !reports.empty() && reports.back().status == "healthy";
    }
};

TEST(ImagesTest, ThreeReleasesKeepTheRunningOneAndTheOneBefore) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    const auto [tags, ids] = build_images("three", {"1", "2", "3"}, left);

    ASSERT_TRUE(d.deploy("r1", sleeper("web", tags[0]))) << rig.log.text();
    EXPECT_EQ(book_of(rig), "r1: " + ids[0]);
    EXPECT_EQ(ravo::test::mode_of(rig.dir / "state/images.json") & 0777, 0600u);
    auto book = decode_images(ravo::test::read_file(rig.dir / "state/images.json"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->releases[0].images[0].refs, std::vector<std::string>{tags[0]});

    ASSERT_TRUE(d.deploy("r2", sleeper("web", tags[1]))) << rig.log.text();
    EXPECT_EQ(book_of(rig), "r1: " + ids[0] + "; r2: " + ids[1]);
    EXPECT_TRUE(image_exists(ids[0]));  // the rollback's way back needs no download
    EXPECT_TRUE(image_exists(ids[1]));

    ASSERT_TRUE(d.deploy("r3", sleeper("web", tags[2]))) << rig.log.text();
    EXPECT_FALSE(image_exists(ids[0]));
    EXPECT_TRUE(image_exists(ids[1]));
    EXPECT_TRUE(image_exists(ids[2]));
    EXPECT_EQ(book_of(rig), "r2: " + ids[1] + "; r3: " + ids[2]);
    const std::string log = rig.log.text();
    EXPECT_NE(log.find(R"("msg":"image removed","image":")" + ids[0] + R"(","release":"r1","refs":")" + tags[0] +
                       R"(","bytes":)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("msg":"old images removed","images":1,"bytes":)"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;
    // The state files keep their own form.
    auto state = decode_state(rig.state_file());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->applied, "r3");

    // The next periodic pass has nothing to do.
    rig.pass();
    EXPECT_EQ(book_of(rig), "r2: " + ids[1] + "; r3: " + ids[2]);
    EXPECT_TRUE(image_exists(ids[1]));
}

// An image of a superseded release that someone else uses, or named for themselves,
// stays; one that only the release ran goes.
TEST(ImagesTest, ImagesOthersHoldStay) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    const std::string hand_tagged = image_repo("held") + ":tagged";
    const std::string shared = image_repo("held") + ":shared";
    const std::string only_ours = image_repo("held") + ":ours";
    const std::string renamed = image_repo("held") + ":renamed";
    const std::string later = image_repo("held") + ":later";
    std::map<std::string, std::string> id;
    for (const auto& t : {hand_tagged, shared, only_ours, renamed, later}) {
        id[t] = build_image(t);
        left.images.push_back(id[t]);
    }
    ASSERT_TRUE(d.deploy("r1", sleeper("web", hand_tagged) + sleeper("side", shared) + sleeper("extra", only_ours) +
                                   sleeper("more", renamed)))
        << rig.log.text();
    const std::string mine = image_repo("mine") + ":keep";
    ASSERT_TRUE(docker_cli({"tag", hand_tagged, mine}).status);
    // Named for someone else, and no longer by the name the release used: the daemon
    // would remove it by its identifier, so the agent must not ask.
    const std::string theirs = image_repo("mine") + ":theirs";
    ASSERT_TRUE(docker_cli({"tag", renamed, theirs}).status);
    ASSERT_TRUE(docker_cli({"rmi", renamed}).status);
    auto foreign = docker_cli({"create", "--network", "host", shared, "true"});
    ASSERT_TRUE(foreign.status) << foreign.out;
    left.containers.push_back(foreign.out.substr(0, 64));

    ASSERT_TRUE(d.deploy("r2", sleeper("web", later))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r3", sleeper("web", ravo::test::env_or_empty("RAVO_TEST_IMAGE")))) << rig.log.text();

    EXPECT_TRUE(image_exists(hand_tagged));
    EXPECT_TRUE(image_exists(mine));
    EXPECT_TRUE(image_exists(shared));
    EXPECT_FALSE(image_exists(only_ours));
    EXPECT_TRUE(image_exists(later));
    EXPECT_TRUE(image_exists(theirs));
    // What others hold is theirs from now on: r1 is no longer in the record.
    EXPECT_EQ(book_of(rig).find("r1:"), std::string::npos) << book_of(rig);
    const std::string log = rig.log.text();
    EXPECT_NE(log.find(R"("msg":"image kept","image":")" + id[hand_tagged] + R"(","reason":"also tagged )" + mine),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("msg":"image kept","image":")" + id[shared] + R"(","reason":")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("msg":"image removed","image":")" + id[only_ours]), std::string::npos) << log;
    EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;
}

// A failed release removes nothing; what it ran is noted, and goes with the superseded
// releases' images once another release is healthy.
TEST(ImagesTest, AFailedReleaseRemovesNothing) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    const auto [tags, ids] = build_images("failed", {"1", "2", "3", "4"}, left);
    ASSERT_TRUE(d.deploy("r1", sleeper("web", tags[0]))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r2", sleeper("web", tags[1]))) << rig.log.text();
    // A first check may catch it running; it never stays so for a second.
    ASSERT_FALSE(d.deploy("r3", sleeper("web", tags[2], R"(["sh", "-c", "exit 3"])"), 1)) << rig.log.text();
    EXPECT_NE(rig.log.text().find("rolling back"), std::string::npos) << rig.log.text();
    for (const auto& i : ids) EXPECT_TRUE(image_exists(i)) << i;
    EXPECT_EQ(book_of(rig), "r3: " + ids[2] + "; r1: " + ids[0] + "; r2: " + ids[1]);
    EXPECT_EQ(rig.log.text().find("image removed"), std::string::npos) << rig.log.text();

    ASSERT_TRUE(d.deploy("r4", sleeper("web", tags[3]))) << rig.log.text();
    EXPECT_FALSE(image_exists(ids[0]));
    EXPECT_TRUE(image_exists(ids[1]));
    EXPECT_FALSE(image_exists(ids[2]));
    EXPECT_TRUE(image_exists(ids[3]));
    EXPECT_EQ(book_of(rig), "r2: " + ids[1] + "; r4: " + ids[3]);
    EXPECT_NE(rig.log.text().find(R"("msg":"old images removed","images":2,)"), std::string::npos) << rig.log.text();
}

// A stop between recording and removal, and one in the middle of the removals (one image
// already gone, the record not yet saved): a new reconciler on the same files finishes the job.
TEST(ImagesTest, ARestartInTheMiddleLeavesNothingInconsistent) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Pacing no_time = Rig::fast();
    no_time.tidy_limit = std::chrono::nanoseconds(0);
    Rig rig(ravo::test::env_or_empty("RAVO_TEST_DOCKER_SOCK"), no_time);
    Deployer d{rig, rig.slug("img")};
    const auto [tags, ids] = build_images("restart", {"1a", "1b", "2", "3"}, left);
    ASSERT_TRUE(d.deploy("r1", sleeper("web", tags[0]) + sleeper("side", tags[1]))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r2", sleeper("web", tags[2]))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r3", sleeper("web", tags[3]))) << rig.log.text();
    // Recorded, but no time to remove anything.
    for (const auto& i : ids) EXPECT_TRUE(image_exists(i)) << i;
    auto book = decode_images(ravo::test::read_file(rig.dir / "state/images.json"));
    ASSERT_TRUE(book);
    ASSERT_EQ(book->releases.size(), 3u) << book_of(rig);
    EXPECT_EQ(book->releases[0].release, "r1");
    EXPECT_EQ(book->releases[0].images.size(), 2u);
    EXPECT_NE(rig.log.text().find("old images not all removed"), std::string::npos) << rig.log.text();

    // The daemon had removed one of r1's images when the agent stopped.
    ASSERT_TRUE(docker_cli({"rmi", tags[0]}).status);
    LogLines after;
    rig.rec = std::make_unique<Reconciler>(*rig.eng, after.logger(), rig.dir / "state", rig.dir / "apps", 4s, Rig::fast());
    rig.pass();
    auto reports = rig.reports.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "already running this release");
    EXPECT_FALSE(image_exists(ids[1]));
    EXPECT_TRUE(image_exists(ids[2]));
    EXPECT_TRUE(image_exists(ids[3]));
    EXPECT_EQ(book_of(rig), "r2: " + ids[2] + "; r3: " + ids[3]);
    const std::string log = after.text();
    EXPECT_NE(log.find(R"("msg":"image removed","image":")" + ids[1]), std::string::npos) << log;
    EXPECT_NE(log.find(R"("msg":"old images removed","images":1,)"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;
}

// A record that cannot be read is started afresh: nothing it named is removed on a guess.
TEST(ImagesTest, AnUnreadableRecordRemovesNothing) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    const auto [tags, ids] = build_images("unreadable", {"1", "2", "3"}, left);
    ASSERT_TRUE(d.deploy("r1", sleeper("web", tags[0]))) << rig.log.text();
    ravo::test::write_file(rig.dir / "state/images.json", "{\"releases\":[{\"release\":");
    ASSERT_TRUE(d.deploy("r2", sleeper("web", tags[1]))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r3", sleeper("web", tags[2]))) << rig.log.text();
    for (const auto& i : ids) EXPECT_TRUE(image_exists(i)) << i;
    EXPECT_EQ(book_of(rig), "r2: " + ids[1] + "; r3: " + ids[2]);
    EXPECT_NE(rig.log.text().find("image record unreadable; starting afresh"), std::string::npos) << rig.log.text();
}

}  // namespace
}  // namespace ravo::reconcile::test
