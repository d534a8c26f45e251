#include "base/file.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace ravo::file {
namespace {

namespace fs = std::filesystem;

TEST(FileTest, RemoveNamedTakesOnlyTheNamesAndNeverFollowsALink) {
    test::TempDir root;
    test::TempDir outside;
    const std::string top = root / "top";
    fs::create_directories(top + "/a");
    fs::create_directories(top + "/b/x.tmp");  // a directory of that name stays
    test::write_file(top + "/x.tmp", "1");
    test::write_file(top + "/y.tmp", "kept: not named");
    test::write_file(top + "/a/x.tmp", "2");
    test::write_file(top + "/a/z.tmp", "3");
    test::write_file(outside / "x.tmp", "outside");
    test::write_file(outside / "target", "outside");
    fs::create_directory_symlink(outside.path(), top + "/linked");  // a link to a directory is not entered
    fs::create_symlink(outside / "target", top + "/a/w.tmp");  // a link of that name goes, its target stays

    const std::vector<std::string_view> names{"x.tmp", "w.tmp", "z.tmp"};
    std::vector<std::string> below = remove_named_below(top, names);
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<std::string>{top + "/a/w.tmp", top + "/a/x.tmp", top + "/a/z.tmp"}));
    EXPECT_TRUE(fs::exists(top + "/x.tmp")) << "only directories below are looked at";
    EXPECT_TRUE(fs::is_directory(top + "/b/x.tmp"));
    EXPECT_EQ(test::read_file(outside / "x.tmp"), "outside");
    EXPECT_EQ(test::read_file(outside / "target"), "outside");

    EXPECT_EQ(remove_named(top, names), (std::vector<std::string>{top + "/x.tmp"}));
    EXPECT_FALSE(fs::exists(top + "/x.tmp"));
    EXPECT_TRUE(fs::exists(top + "/y.tmp"));
    EXPECT_TRUE(fs::is_symlink(top + "/linked"));

    EXPECT_TRUE(remove_named(root / "missing", names).empty());
    EXPECT_TRUE(remove_named_below(root / "missing", names).empty());
}

// A replacement that fails before its rename leaves the old file as it was and takes its
// temporary copy away. A file size limit stands in for a full disk here: the write stops
// part-way, as it does when the disk fills up (the full disk itself is in tests/power).
TEST(FileTest, FailedReplaceLeavesTheOldFileAndNoTemporaryCopy) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> before;
        bool size_limit;  // writes stop at 4096 bytes
        std::string error;
    };
    const std::vector<Case> cases{
        {"the write stops part-way", [](const std::string& path) { ASSERT_TRUE(replace(path, "old", 0600)); },
         true, "file too large"},
        {"the rename meets a directory",
         [](const std::string& path) {
             fs::create_directories(path);
             test::write_file(path + "/inside", "old");
         },
         false, "rename "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir / "state.json";
        ASSERT_NO_FATAL_FAILURE(c.before(path));

        struct sigaction ignore {}, old_action {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        if (c.size_limit) limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        auto st = replace(path, std::string(10000, 'n'), 0600);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::sigaction(SIGXFSZ, &old_action, nullptr);

        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        if (fs::is_directory(path)) {
            EXPECT_EQ(test::read_file(path + "/inside"), "old");
        } else {
            EXPECT_EQ(test::read_file(path), "old");
        }
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

}  // namespace
}  // namespace ravo::file
