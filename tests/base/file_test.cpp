#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace
}  // namespace ravo::file
