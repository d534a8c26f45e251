// The reconciler's data half without Docker: accepting desired states, the state files
// and their exact form, the application-state view, the project and the rollback
// content, and the small text helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "reconcile/reconciler.h"
#include "support.h"

namespace ravo::reconcile {
namespace {

using namespace std::chrono_literals;

using test::mode_of;

// The content goes in as raw text, so a case can pass something that is not JSON at all; fields
// not set here keep their defaults.
records::DesiredState desired(std::int64_t version, std::string content) {
    records::DesiredState d;
    d.version = version;
    d.content.bytes = std::move(content);
    return d;
}

// Member order matters: dir and logs are built before the engine and the reconciler that use them,
// and destroyed after. Nothing ever listens on no.sock, so these tests need no daemon.
struct Rig {
    test::TempDir dir;
    std::string logs;
    docker::Engine eng{dir / "no.sock", docker::Engine::Options{.docker_bin = ""}};
    std::unique_ptr<Reconciler> rec = make();

    // Builds a further reconciler over the same directories, as a restart would: it reads whatever
    // state files a test has placed meanwhile. In "rec = make()" the new one is complete before
    // the old one is destroyed. The logger's lambda holds this, so a Rig must stay where it was
    // built.
    std::unique_ptr<Reconciler> make() {
        log::Logger logger([this](std::string_view line) { logs += line; });
        return std::make_unique<Reconciler>(eng, logger, dir / "state", dir / "apps", 1s);
    }
    std::string state_file() const { return test::read_file(dir / "state/desired.json"); }
};

// The env keys are out of order and the last member is unknown on purpose: the state file test
// expects the keys sorted and that member gone.
constexpr char kR1[] =
    R"({"deployment_id":"dep-1","release":{"id":"r1","version":"1.0","application":{"id":"a","name":"Shop","slug":"shop"},)"
    R"("compose":"services: {}\n","images":[{"service":"web","image":"i","digest":"d"}]},)"
    R"("env":{"B":"2","A":"1"},"secrets":{"S":"s3cret"},"registries":[{"server":"reg","username":"u","password":"pw"}],)"
    R"("health":{"probes":[{"type":"tcp","url":"","port":80,"timeout_s":2}],"min_healthy_s":5},"policy":{"pull":"always"},)"
    R"("unknown":[1,2]})";

// All rejected rows run against one reconciler that must stay at version 5. The bad contents
// therefore carry version 6, so that the version is no reason to refuse them.
TEST(StoreTest, AcceptsOnlyNewerVersionsWithReadableContent) {
    Rig rig;
    EXPECT_FALSE(rig.rec->set(desired(0, "null"))) << "0 is not newer than a fresh device's 0";
    ASSERT_TRUE(rig.rec->set(desired(5, kR1)));
    // Taken after the accepted set, so each rejection can be shown to leave the file unchanged
    // byte for byte.
    const std::string stored = rig.state_file();

    // The two rows with old versions carry good content and are refused without the log line; the
    // others are refused for their content. 9223372036854775808 is 2^63, one more than a signed
    // 64-bit integer holds. 1e3 is a whole number by value but is refused for the way it is
    // written.
    struct Case {
        const char* name;
        std::int64_t version;
        std::string content;
        bool logs_bad_content;
    } rejected[] = {
        {"same version", 5, kR1, false},
        {"older version", 4, kR1, false},
        {"not JSON", 6, "{oops", true},
        {"no content member", 6, "", true},
        {"fraction in an integer", 6, R"({"health":{"min_healthy_s":1.5}})", true},
        {"integer beyond 64 bits", 6, R"({"health":{"probes":[{"port":9223372036854775808}]}})", true},
        {"exponent in an integer", 6, R"({"health":{"min_healthy_s":1e3}})", true},
        {"wrong type", 6, R"({"env":{"A":1}})", true},
        {"not an object", 6, R"([1])", true},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        // The log accumulates, so without this the message of an earlier row would satisfy the
        // search for a later one.
        rig.logs.clear();
        EXPECT_FALSE(rig.rec->set(desired(c.version, c.content)));
        EXPECT_EQ(rig.logs.find("\"msg\":\"desired state: bad content\"") != std::string::npos, c.logs_bad_content)
            << rig.logs;
        EXPECT_EQ(rig.rec->app().state_version, 5);
        EXPECT_EQ(rig.state_file(), stored);
    }

    // null is an empty content: no release, which a pass reads as "stop the application".
    ASSERT_TRUE(rig.rec->set(desired(6, "null")));
    auto app = rig.rec->app();
    EXPECT_EQ(app.state_version, 6);
    EXPECT_EQ(app.desired_release, "");
    // Without a release there is no project either: name and directory are both empty.
    EXPECT_EQ(rig.rec->project(), (std::pair<std::string, std::string>{}));
}

TEST(StoreTest, StateFileHasTheExactFormAndPrivateModes) {
    Rig rig;
    ::umask(022);
    ASSERT_TRUE(rig.rec->set(desired(7, kR1)));
    // What kR1 becomes when written back: A before B in env, the unknown member dropped, the rest
    // in the same order.
    const std::string r1 =
        R"({"deployment_id":"dep-1","release":{"id":"r1","version":"1.0","application":{"id":"a","name":"Shop","slug":"shop"},)"
        R"("compose":"services: {}\n","images":[{"service":"web","image":"i","digest":"d"}]},)"
        R"("env":{"A":"1","B":"2"},"secrets":{"S":"s3cret"},"registries":[{"server":"reg","username":"u","password":"pw"}],)"
        R"("health":{"probes":[{"type":"tcp","url":"","port":80,"timeout_s":2}],"min_healthy_s":5},"policy":{"pull":"always"}})";
    // The previous content of a device that had none. The release, the maps and the lists are
    // null, while health and policy are still written as objects with empty members.
    const std::string empty =
        R"({"deployment_id":"","release":null,"env":null,"secrets":null,"registries":null,)"
        R"("health":{"probes":null,"min_healthy_s":0},"policy":{"pull":""}})";
    // No pass has run, so nothing counts as applied yet even though the content is already stored.
    EXPECT_EQ(rig.state_file(), R"({"applied":"","content":)" + r1 + R"(,"prev":)" + empty + R"(,"version":7})");
    // Under the umask set above, a file created with the usual 0666 would end up as 0644, so 0600
    // has to come from the code that saves it.
    EXPECT_EQ(mode_of(rig.dir / "state/desired.json"), 0600u);
    EXPECT_EQ(mode_of(rig.dir / "state"), 0750u);
    // Written through a temporary file that was renamed away.
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "state/desired.json.tmp"));

    // Present but empty maps and lists stay empty rather than null.
    ASSERT_TRUE(rig.rec->set(desired(8, R"({"env":{},"registries":[],"release":{}})")));
    // env and registries were given empty and stay {} and []; secrets was not given and becomes
    // null. An empty release object also differs from no release: it is written with its members,
    // and its missing images as null.
    EXPECT_NE(rig.state_file().find(
                  R"("content":{"deployment_id":"","release":{"id":"","version":"","application":{"id":"","name":"","slug":""},)"
                  R"("compose":"","images":null},"env":{},"secrets":null,"registries":[],)"),
              std::string::npos)
        << rig.state_file();
}

// A non-empty "applied" makes the reconciler start as healthy with that release, otherwise it
// starts idle. A file that does not parse counts as no file at all: the "torn integer" row names
// r1, yet version 0 and no release come out.
TEST(StoreTest, LoadRestoresWhatWasSavedAndStartsHealthyWhenApplied) {
    struct Case {
        const char* name;
        std::string file;
        std::string state;
        std::int64_t version;
        std::string actual;
    } cases[] = {
        {"applied release", R"({"applied":"r1","content":)" + std::string(kR1) + R"(,"prev":null,"version":3})",
         "healthy", 3, "r1"},
        {"nothing applied", R"({"applied":"","content":null,"prev":null,"version":2})", "idle", 2, ""},
        {"missing keys", R"({"version":9})", "idle", 9, ""},
        {"not JSON", "{\"applied\":\"r1\",", "idle", 0, ""},
        {"torn integer", R"({"applied":"r1","version":1.5})", "idle", 0, ""},
        {"absent", "", "idle", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::filesystem::create_directories(rig.dir / "state");
        // An empty string in the table means that no file exists, not that an empty one does.
        if (!c.file.empty()) test::write_file(rig.dir / "state/desired.json", c.file);
        // The reconciler the Rig came with started before the file was there; loading happens at
        // construction, so a second one is needed.
        rig.rec = rig.make();
        auto app = rig.rec->app();
        EXPECT_EQ(app.state, c.state);
        EXPECT_EQ(app.state_version, c.version);
        EXPECT_EQ(app.actual_release, c.actual);
        EXPECT_EQ(app.message, "");
        EXPECT_EQ(app.last_applied_at, "") << "the time of an apply is not kept across starts";
    }
}

// The name is "ravo-" plus the slug and the directory is the slug under apps, with "app" standing
// in for an empty slug. A slug that is not one plain path component gives two empty strings,
// although set() accepts the content that carries it.
TEST(StoreTest, ProjectNamesThePlainSlugOnly) {
    // The last slug needs its explicit length: built from the literal alone it would end at the
    // NUL and be the valid slug "a".
    struct Case {
        std::string slug;
        std::string name;
        std::string dir;
    } cases[] = {
        {"shop", "ravo-shop", "apps/shop"},
        {"", "ravo-app", "apps/app"},
        {"..", "", ""},
        {".", "", ""},
        {"a/b", "", ""},
        {"../../etc", "", ""},
        {std::string("a\0b", 3), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        Rig rig;
        std::string content = R"({"release":{"id":"r","application":{"slug":)";
        // Quotes and escapes the slug, so that the one with a NUL still arrives as valid JSON and
        // the project check, not the parser, has to deal with it.
        json::append_string(content, c.slug);
        content += "}}}";
        ASSERT_TRUE(rig.rec->set(desired(1, content)));
        auto [name, dir] = rig.rec->project();
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(dir, c.dir.empty() ? "" : rig.dir / c.dir);
    }
}

// Working from memory, but not silently: one WARN while saves fail, one INFO when one
// succeeds again.
TEST(StoreTest, StateDirectoryThatCannotBeMadeLeavesTheReconcilerWorkingFromMemory) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "not a directory");
    docker::Engine eng(tmp / "no.sock", docker::Engine::Options{.docker_bin = ""});
    std::vector<std::string> lines;
    log::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
    // The parent of the state directory is a regular file, so making the directory fails even for
    // root, whom a permission bit would not stop.
    const std::string state = tmp / "file/state";
    Reconciler rec(eng, logger, state, tmp / "apps", 1s);
    ASSERT_TRUE(rec.set(desired(1, kR1)));
    ASSERT_TRUE(rec.set(desired(2, kR1)));
    EXPECT_EQ(rec.app().desired_release, "r1");
    EXPECT_EQ(rec.app().state_version, 2);
    // The count covers the constructor and both sets: the second failed save adds no line of its
    // own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"state not saved; running from memory","path":")" + state +
                            R"(/desired.json","err":"mkdir )" + tmp.path() + "/file: not a directory\""),
              std::string::npos)
        << lines[0];

    // Now the whole path can be made. The same reconciler has to notice this at its next save,
    // without a restart.
    std::filesystem::remove(tmp / "file");
    ASSERT_TRUE(rec.set(desired(3, kR1)));
    ASSERT_TRUE(rec.set(desired(4, kR1)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("level":"INFO","msg":"state saved again","path":")" + state + "/desired.json\""),
              std::string::npos)
        << lines[1];
    // Version 4 was set after the save that logged the recovery, so saving goes on silently from
    // there.
    EXPECT_NE(test::read_file(state + "/desired.json").find(R"("version":4)"), std::string::npos);
}

// The clean-up goes by exact names in exact places, not by the .tmp ending, and it happens when a
// reconciler is constructed.
TEST(StoreTest, StartRemovesTheTemporaryFilesThatInterruptedSavesLeft) {
    Rig rig;
    test::TempDir outside;
    const std::string state = rig.dir / "state";
    const std::string apps = rig.dir / "apps";
    std::filesystem::create_directories(apps + "/shop");
    std::filesystem::create_directories(apps + "/blog");
    std::filesystem::create_directories(state);
    test::write_file(state + "/desired.json", R"({"applied":"","content":null,"prev":null,"version":4})");
    const std::vector<std::string> removed = {
        state + "/applied.json.tmp",         state + "/desired.json.tmp",         state + "/device.json.tmp",
        state + "/update-pending.tmp",       apps + "/blog/.env.tmp",             apps + "/shop/.env.tmp",
        apps + "/shop/docker-compose.yml.tmp",
    };
    for (const auto& p : removed) test::write_file(p, "SECRET=1");
    // Not ours, not an application directory, or reached only through a link.
    test::write_file(outside / ".env.tmp", "SECRET=1");
    // Following this link would delete a file outside apps, which is why outside/.env.tmp is in
    // the list of files to keep.
    std::filesystem::create_directory_symlink(outside.path(), apps + "/linked");
    // Two of these bear a name that is removed elsewhere: .env.tmp goes from an application's
    // directory, but stays directly in state or apps.
    const std::vector<std::string> kept = {state + "/desired.json", state + "/other.tmp", state + "/.env.tmp",
                                           apps + "/.env.tmp",      apps + "/shop/.env",  apps + "/shop/notes.tmp",
                                           outside / ".env.tmp"};
    // Files that exist already keep their content: with "x" in desired.json the version check at
    // the end would fail.
    for (const auto& p : kept) {
        if (!std::filesystem::exists(p)) test::write_file(p, "x");
    }

    rig.logs.clear();
    rig.rec = rig.make();
    for (const auto& p : removed) {
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
        EXPECT_NE(rig.logs.find(R"("msg":"leftover temporary file removed","path":")" + p + "\""), std::string::npos)
            << p;
    }
    for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    // The clean-up did not get in the way of loading: the stored version is still read.
    EXPECT_EQ(rig.rec->app().state_version, 4);
}

// Whitespace around the text is trimmed, so a final line feed adds no line: the last 2 of
// "a\nb\nc\n" are b and c. Blank lines inside do count, which makes "x\n\ny" three lines, and a
// \r\n between kept lines stays as it is.
TEST(StoreTest, TextHelpers) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"a\nb\nc\n", 2, "b\nc"},
        {"", 6, ""},
        {"  only  \n", 6, "only"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", 6, "5\n6\n7\n8\n9\n10"},
        {"a\r\nb\r\n", 1, "b"},
        {"a\r\nb\r\nc", 2, "b\r\nc"},
        {"\n\nx\n\ny", 3, "x\n\ny"},
    };
    for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.n), c.want) << c.text;
    // Only an empty list gives the fallback; otherwise the first element wins, whatever follows
    // it.
    EXPECT_EQ(first_or({}, "abc"), "abc");
    EXPECT_EQ(first_or({"/x", "y"}, "abc"), "/x");
}

}  // namespace
}  // namespace ravo::reconcile
