// Old images on the real Docker daemon: after a healthy release the images that only
// superseded releases ran are removed, and nothing else is.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "daemon_rig.h"
#include "docker/reference.h"
#include "local_images.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::build_image;
using ravo::test::docker_cli;
using ravo::test::image_exists;
using ravo::test::image_repo;
using ravo::test::library_name;

// A service of the given image that sleeps.
std::string sleeper(const std::string& name, const std::string& image, const std::string& command = R"(["sleep", "3600"])") {
    return "  " + name + ":\n    image: " + image + "\n    network_mode: host\n    stop_signal: SIGKILL\n" +
           "    command: " + command + "\n";
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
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

// A name as the engine lists it: Docker as written, Podman in its normal form.
std::string listed(const std::string& written) {
    if (!ravo::test::test_engine_is_podman()) return written;
    auto r = docker::parse_reference(written);
    return r ? r->full() : written;
}

struct Deployer {
    Rig& rig;
    std::string slug;
    std::int64_t version = 0;
    // A release of the services given.
    Draft draft(const std::string& id, const std::string& services, std::int64_t min_healthy_s = 0) const {
        Draft d;
        d.id = id;
        d.version = id + ".0";
        d.slug = slug;
        d.compose = compose_file(services);
        d.services = {"web"};
        d.min_healthy_s = min_healthy_s;
        return d;
    }
    // Deploys a release of the services given; true when its pass ended healthy.
    bool deploy(const std::string& id, const std::string& services, std::int64_t min_healthy_s = 0) {
        EXPECT_TRUE(rig.set(++version, draft(id, services, min_healthy_s).json()));
        rig.pass();
        auto reports = rig.reports.take();
        return !reports.empty() && reports.back().status == "healthy";
    }
};

// Four images built for a test, and the releases r1 and r2 of the first two come up.
struct TwoReleases {
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    std::vector<std::string> tags, ids;
    bool up = false;  // both releases came up healthy
    explicit TwoReleases(const std::string& name) {
        auto built = build_images(name, {"1", "2", "3", "4"}, left);
        tags = std::move(built.tags);
        ids = std::move(built.ids);
        up = d.deploy("r1", sleeper("web", tags[0])) && d.deploy("r2", sleeper("web", tags[1]));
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
    EXPECT_EQ(book->releases[0].images[0].refs, std::vector<std::string>{listed(tags[0])});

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
    EXPECT_NE(log.find(R"("msg":"image removed","image":")" + ids[0] + R"(","release":"r1","refs":")" + listed(tags[0]) +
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

// A device moved to another application runs nothing of the old one: its images are
// superseded at once, not kept as the way back of a rollback.
TEST(ImagesTest, AnotherApplicationsImagesGoOnceTheDeviceMovedOn) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    const auto [tags, ids] = build_images("moved", {"1", "2"}, left);
    Deployer a{rig, rig.slug("a")};
    ASSERT_TRUE(a.deploy("r1", sleeper("web", tags[0]))) << rig.log.text();
    Deployer b{rig, rig.slug("b"), a.version};
    ASSERT_TRUE(b.deploy("r2", sleeper("web", tags[1]))) << rig.log.text();
    EXPECT_EQ(rig.running(a.slug), "");
    EXPECT_FALSE(image_exists(ids[0])) << rig.log.text();
    EXPECT_TRUE(image_exists(ids[1]));
    EXPECT_EQ(book_of(rig), "r2: " + ids[1]);
}

// The release names its images the ways Compose files do; the daemon lists them in its own
// form. Each goes once superseded, but for the one someone also tagged by hand.
TEST(ImagesTest, ImagesGoWhateverWayTheComposeFileNamesThem) {
    REQUIRE_DAEMON();
    ravo::test::DockerLeftovers left;
    Rig rig;
    Deployer d{rig, rig.slug("img")};
    struct Case {
        std::string service;
        std::string built;    // the tag the test image is built with
        std::string written;  // how the Compose file names it
    };
    const std::string repo = image_repo("written");
    const std::vector<Case> cases = {
        {"bare", library_name("bare") + ":latest", library_name("bare")},
        {"tagged", library_name("tag") + ":7", library_name("tag") + ":7"},
        {"library", library_name("lib") + ":latest", "library/" + library_name("lib")},
        {"full", library_name("full") + ":16", "docker.io/library/" + library_name("full") + ":16"},
        {"hub", repo + ":2", "docker.io/" + repo + ":2"},
        {"port", "localhost:5000/" + repo + ":1", "localhost:5000/" + repo + ":1"},
        {"host", "registry.example/" + repo + ":latest", "registry.example/" + repo},
    };
    std::string services;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(build_image(c.built));
        left.images.push_back(ids.back());
        services += sleeper(c.service, c.written);
    }
    const std::string hand_id = build_image(library_name("hand") + ":latest");
    left.images.push_back(hand_id);
    services += sleeper("web", library_name("hand"));
    ASSERT_TRUE(d.deploy("r1", services)) << rig.log.text();
    const std::string mine = library_name("mine") + ":keep";
    ASSERT_TRUE(docker_cli({"tag", library_name("hand"), mine}).status);

    const std::string test_image = ravo::test::env_or_empty("RAVO_TEST_IMAGE");
    ASSERT_TRUE(d.deploy("r2", sleeper("web", test_image))) << rig.log.text();
    ASSERT_TRUE(d.deploy("r3", sleeper("web", test_image))) << rig.log.text();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(image_exists(ids[i])) << cases[i].written;
    EXPECT_TRUE(image_exists(hand_id));
    EXPECT_TRUE(image_exists(mine));
    const std::string log = rig.log.text();
    EXPECT_NE(log.find(R"("msg":"image kept","image":")" + hand_id + R"(","reason":"also tagged )" + listed(mine)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("msg":"old images removed","images":)" + std::to_string(cases.size()) + ","), std::string::npos)
        << log;
    EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;
}

// An image of a superseded release that someone named for themselves stays and leaves the
// record. One that a stopped container of someone else uses stays in the record and is tried
// again on a later healthy pass, not on every one. One that only the release ran goes.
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
    // What others named is theirs from now on; what a container holds is still ours.
    EXPECT_EQ(book_of(rig).find("r1: " + id[shared] + ";"), 0u) << book_of(rig);
    const std::string log = rig.log.text();
    EXPECT_NE(log.find(R"("msg":"image kept","image":")" + id[hand_tagged] + R"(","reason":"also tagged )" + listed(mine)),
              std::string::npos)
        << log;
    const std::string refused = R"("msg":"image removal refused; tried again later","image":")" + id[shared];
    EXPECT_NE(log.find(refused + R"(","reason":")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("msg":"image removed","image":")" + id[only_ours]), std::string::npos) << log;
    EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;

    // The next healthy pass comes before the wait after a refusal is over: no second try.
    rig.pass();
    EXPECT_EQ(count(rig.log.text(), refused), 1u) << rig.log.text();
    EXPECT_EQ(book_of(rig).find("r1: " + id[shared] + ";"), 0u) << book_of(rig);

    // Once the container is gone and the wait is over, the image goes.
    ASSERT_TRUE(docker_cli({"rm", foreign.out.substr(0, 64)}).status);
    Pacing no_wait = Rig::fast();
    no_wait.refused_retry = std::chrono::nanoseconds(0);
    LogLines after;
    rig.rec = std::make_unique<Reconciler>(*rig.eng, after.logger(), rig.dir / "state", rig.dir / "apps", 4s, no_wait);
    rig.pass();
    EXPECT_FALSE(image_exists(shared));
    EXPECT_EQ(book_of(rig).find("r1:"), std::string::npos) << book_of(rig);
    EXPECT_NE(after.text().find(R"("msg":"image removed","image":")" + id[shared]), std::string::npos) << after.text();
}

// A failed release removes nothing; what its containers ran is noted, whether it failed
// its gate or its `compose up` failed half-way, and goes with the superseded releases'
// images once another release is healthy.
TEST(ImagesTest, AFailedReleaseRemovesNothing) {
    REQUIRE_DAEMON();
    struct Case {
        std::string name;
        std::string command;  // of the failed release's service
        std::int64_t min_healthy_s;
        std::vector<std::size_t> noted;  // the images recorded for it
    };
    const std::vector<Case> cases = {
        // A first check may catch it running; it never stays so for a second.
        {"gate", R"(["sh", "-c", "exit 3"])", 1, {2}},
        // Created, then refused a start: the up fails after its image was there. Compose
        // keeps the container it was replacing, renamed, so r2's image is noted too.
        {"up", R"(["/no/such/program"])", 0, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoReleases two("failed-" + c.name);
        ASSERT_TRUE(two.up) << two.rig.log.text();
        auto& [left, rig, d, tags, ids, up] = two;
        ASSERT_FALSE(d.deploy("r3", sleeper("web", tags[2], c.command), c.min_healthy_s)) << rig.log.text();
        EXPECT_NE(rig.log.text().find("rolling back"), std::string::npos) << rig.log.text();
        for (const auto& i : ids) EXPECT_TRUE(image_exists(i)) << i;
        // The failed release's images in the order the engine lists its containers, which
        // differs between engines: compared as a set.
        const std::string book = book_of(rig);
        const std::string tail = "; r1: " + ids[0] + "; r2: " + ids[1];
        ASSERT_TRUE(book.starts_with("r3: ") && book.ends_with(tail)) << book;
        std::set<std::string> noted, want;
        for (auto i : c.noted) want.insert(ids[i]);
        std::string_view rest = std::string_view(book).substr(4, book.size() - 4 - tail.size());
        for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
            noted.insert(std::string(rest.substr(0, comma)));
        }
        noted.insert(std::string(rest));
        EXPECT_EQ(noted, want) << book;
        EXPECT_EQ(rig.log.text().find("image removed"), std::string::npos) << rig.log.text();

        ASSERT_TRUE(d.deploy("r4", sleeper("web", tags[3]))) << rig.log.text();
        EXPECT_FALSE(image_exists(ids[0]));
        EXPECT_TRUE(image_exists(ids[1]));
        EXPECT_FALSE(image_exists(ids[2]));
        EXPECT_TRUE(image_exists(ids[3]));
        EXPECT_EQ(book_of(rig), "r2: " + ids[1] + "; r4: " + ids[3]);
        EXPECT_NE(rig.log.text().find(R"("msg":"old images removed","images":2,)"), std::string::npos) << rig.log.text();
    }
}

// The wait before another try of a refused removal doubles with each refusal, up to the cap.
TEST(ImagesTest, ARefusedRemovalIsTriedAgainLessOftenEachTime) {
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Case {
        std::int64_t refusals;
        std::int64_t since_s;  // seconds from the last refusal to now
        bool due;
    };
    const std::vector<Case> cases = {
        {0, 0, true},                        // never refused
        {1, 10 * 60 - 1, false},             {1, 10 * 60, true},
        {2, 20 * 60 - 1, false},             {2, 20 * 60, true},
        {4, 80 * 60 - 1, false},             {4, 80 * 60, true},
        {8, 1280 * 60 - 1, false},           {8, 1280 * 60, true},
        {9, 24 * 3600 - 1, false},           {9, 24 * 3600, true},  // 2560 min: capped at a day
        {60, 24 * 3600 - 1, false},          {60, 24 * 3600, true},
        {3, -1, true},                       // the clock was set back since
    };
    const std::int64_t refused_at = 1'800'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refusals) + " refusals, " + std::to_string(c.since_s) + " s since");
        ImageUse use{"sha256:" + std::string(64, 'a'), {}, c.refusals, refused_at};
        EXPECT_EQ(use.due(refused_at + c.since_s, minutes(10), hours(24)), c.due);
    }
}

// A pass that starts while the clean-up works on an image: after the inspection, the image
// stays for the pass (going back to the release that used it); while its removal is in
// flight, the pass waits for it to end before Compose runs.
TEST(ImagesConcurrency, APassStartingDuringTheCleanUpNeverRacesARemoval) {
    REQUIRE_DAEMON();
    struct Case {
        std::string stage;  // where the clean-up is when the pass starts
        bool back;          // the pass goes back to the release whose image is being removed
    };
    for (const auto& c : std::vector<Case>{{"inspected", true}, {"removing", false}}) {
        SCOPED_TRACE(c.stage);
        TwoReleases two("race-" + c.stage);
        ASSERT_TRUE(two.up) << two.rig.log.text();
        auto& [left, rig, d, tags, ids, up] = two;

        // The release the second pass brings up.
        const Draft next = d.draft(c.back ? "r1" : "r4", sleeper("web", c.back ? tags[0] : tags[3]));
        std::thread second;
        std::atomic<bool> fired{false};
        rig.rec->set_tidy_seam([&](std::string_view stage) {
            if (stage != c.stage || fired.exchange(true)) return;
            EXPECT_TRUE(rig.set(++d.version, next.json()));
            second = std::thread([&] { rig.rec->reconcile(Context::background(), rig.reports); });
            // Under way, the pass reports "applying" after r3's "applying" and "healthy".
            if (c.back) {
                EXPECT_TRUE(rig.reports.wait(3));
            } else {
                EXPECT_TRUE(rig.log.wait_for("\"msg\":\"pass waits for an image removal\""));
                EXPECT_FALSE(rig.reports.wait(3, 0ms)) << "the pass went on during the removal";
            }
        });
        ASSERT_TRUE(rig.set(++d.version, d.draft("r3", sleeper("web", tags[2])).json()));
        rig.pass();  // r3 comes up; its clean-up meets the second pass
        ASSERT_TRUE(fired.load());
        if (second.joinable()) second.join();
        auto reports = rig.reports.take();
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_EQ(reports[1].status, "healthy");
        EXPECT_EQ(reports[1].release_id, "r3");
        EXPECT_EQ(reports.back().status, "healthy") << reports.back().message;
        EXPECT_EQ(reports.back().release_id, next.id);
        EXPECT_EQ(image_exists(ids[0]), c.back);
        const std::string log = rig.log.text();
        const auto removed = log.find(R"("msg":"image removed","image":")" + ids[0]);
        if (c.back) {
            EXPECT_EQ(removed, std::string::npos) << log;
        } else {
            EXPECT_NE(removed, std::string::npos) << log;
            EXPECT_LT(removed, log.find(R"("msg":"release healthy","release":"r4.0")")) << log;
        }
        EXPECT_EQ(log.find("\"WARN\""), std::string::npos) << log;
    }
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
