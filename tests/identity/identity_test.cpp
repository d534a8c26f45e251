/*
 * Checks how the device identity is saved, loaded and cleared, with each case working in a
 * temporary directory of its own. The tests pin down the exact bytes and modes of device.json, the
 * use of device.json.tmp on the way to it, and which error load gives for which content.
 */
#include "identity/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace ravo::identity {
namespace {

using test::mode_of;

TEST(IdentityTest, SaveWritesExactBytesWithPrivateModes) {
    test::TempDir tmp;
    std::string dir = tmp / "state/nested";
    Identity id{"dev-1", "tok<&>", "https://w.example", Time{1767323045, 5000, 0}};
    ::umask(022);
    // Under umask 022, files and directories made with the usual modes would be 0644 and 0755, so
    // the checks below show that save asks for stricter ones.
    ASSERT_TRUE(save(dir, id).has_value());
    EXPECT_EQ(test::read_file(dir + "/device.json"),
              "{\n  \"device_id\": \"dev-1\",\n  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
              "  \"worker_url\": \"https://w.example\",\n  \"paired_at\": \"2026-01-02T03:04:05.000005Z\"\n}");
    EXPECT_EQ(mode_of(dir + "/device.json"), 0600u);
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(mode_of(tmp / "state"), 0750u);
    // Exactly one file: the temporary one was renamed away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);

    auto back = load(dir + "/");  // a trailing separator still finds the file
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->device_id, "dev-1");
    EXPECT_EQ(back->token, "tok<&>");
    EXPECT_EQ(back->paired_at, id.paired_at);
}

TEST(IdentityTest, SaveReplacesAndNeverInheritsALeftoverTemporaryFile) {
    test::TempDir tmp;
    ASSERT_TRUE(save(tmp.path(), {"old", "t1", "", {}}).has_value());
    // A stale, world-readable temporary file from an interrupted save.
    test::write_file(tmp / "device.json.tmp", "junk");
    ::chmod((tmp / "device.json.tmp").c_str(), 0644);
    // Had save written into the leftover and renamed it, device.json would have kept its 0644
    // mode.
    ASSERT_TRUE(save(tmp.path(), {"new", "t2", "", {}}).has_value());
    EXPECT_EQ(load(tmp.path())->device_id, "new");
    EXPECT_EQ(mode_of(tmp / "device.json"), 0600u);
}

TEST(IdentityTest, SaveFailureLeavesTheOldFile) {
    test::TempDir tmp;
    ASSERT_TRUE(save(tmp.path(), {"old", "t1", "", {}}).has_value());
    // The temporary name is taken by a directory, so the write fails.
    std::filesystem::create_directory(tmp / "device.json.tmp");
    // A file inside keeps the directory from being removed by a plain remove or rmdir.
    test::write_file(tmp / "device.json.tmp/x", "");
    EXPECT_FALSE(save(tmp.path(), {"new", "t2", "", {}}).has_value());
    EXPECT_EQ(load(tmp.path())->device_id, "old");
}

TEST(IdentityTest, LoadTellsCompleteFromUnusable) {
    // A missing or empty id or token in valid JSON is incomplete; a missing file, broken JSON, a
    // wrong type or a bad time is another error. Keys match in any case and unknown ones are
    // ignored.
    struct Case {
        const char* content;  // null: no file
        bool ok;
        bool incomplete;
    } cases[] = {
        {nullptr, false, false},
        {R"({"device_id":"d","token":"t"})", true, false},
        {R"({"device_id":"d","token":"t","worker_url":"w","paired_at":"2026-01-02T03:04:05+02:00","extra":[1]})", true,
         false},
        {R"({"DEVICE_ID":"d","Token":"t"})", true, false},
        {R"({"device_id":"d","token":""})", false, true},
        {R"({"device_id":"","token":"t"})", false, true},
        {R"({})", false, true},
        {R"({"device_id":"d","token":"t","paired_at":"yesterday"})", false, false},
        {R"({"device_id":"d","token":7})", false, false},
        {R"({"device_id":"d","token":"t")", false, false},
        {"", false, false},
        {"\x00\x01binary", false, false},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        if (c.content != nullptr) test::write_file(tmp / "device.json", c.content);
        auto id = load(tmp.path());
        EXPECT_EQ(id.has_value(), c.ok) << (c.content ? c.content : "(none)");
        if (!id) {
            // Checked only on failure, since a loaded identity has no error to ask for.
            EXPECT_EQ(is(id.error(), kIncomplete), c.incomplete) << id.error().message();
        }
    }
    test::TempDir tmp;
    test::write_file(tmp / "device.json", R"({"device_id":"d","token":"t","paired_at":"2026-01-02T03:04:05-05:30"})");
    auto id = load(tmp.path());
    ASSERT_TRUE(id.has_value());
    // The minus covers the minutes too: -05:30 is -(18000 + 1800) = -19800 seconds.
    EXPECT_EQ(id->paired_at.offset_s, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(id->worker_url, "");
}

TEST(IdentityTest, ClearRemovesAndToleratesAbsence) {
    test::TempDir tmp;
    // Nothing was saved yet, and clearing still succeeds.
    EXPECT_TRUE(clear(tmp.path()).has_value());
    ASSERT_TRUE(save(tmp.path(), {"d", "t", "", {}}).has_value());
    EXPECT_TRUE(clear(tmp.path()).has_value());
    EXPECT_FALSE(std::filesystem::exists(tmp / "device.json"));
    // A cleared identity reads as absent, which load reports apart from an incomplete one.
    EXPECT_TRUE(is(load(tmp.path()).error(), kNotExist));
}

}  // namespace
}  // namespace ravo::identity
