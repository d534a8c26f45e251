// Kernel files read through descriptors kept open: fresh content at every read on the
// running system, and fixture trees read as plain files.
#include "telemetry/kernel_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support.h"
#include "telemetry/telemetry.h"
#include "telemetry/text.h"

namespace ravo::telemetry {
namespace {

double first_field(const std::optional<std::string>& text) {
    if (!text) return -1;
    auto f = text::fields(*text);
    return f.empty() ? -1 : text::number<double>(f[0], -1.0);
}

TEST(KernelFilesTest, EachReadOfTheRunningSystemIsFresh) {
    const Host h = Host::system();
    double before = first_field(read_kernel_file(h, "/proc/uptime"));
    ASSERT_GT(before, 0);
    // /proc/uptime counts in hundredths of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double after = first_field(read_kernel_file(h, "/proc/uptime"));
    EXPECT_GT(after, before);

    // The same text as a fresh open gives: every key of /proc/meminfo, in order.
    auto keys = [](const std::optional<std::string>& text) {
        std::vector<std::string> out;
        if (!text) return out;
        for (auto line : text::lines(*text)) out.emplace_back(line.substr(0, line.find(':')));
        return out;
    };
    auto kept = keys(read_kernel_file(h, "/proc/meminfo"));
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, keys(text::read("/proc/meminfo")));
    EXPECT_FALSE(read_kernel_file(h, "/proc/no-such-file"));
}

TEST(KernelFilesTest, FixtureTreesAreReadAsTheyAreNow) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "proc");
    Host h;
    h.root = dir.path();
    EXPECT_FALSE(read_kernel_file(h, "/proc/uptime"));
    test::write_file(dir / "proc/uptime", "1.00 2.00\n");
    EXPECT_EQ(read_kernel_file(h, "/proc/uptime"), "1.00 2.00\n");
    test::write_file(dir / "proc/uptime.new", "3.00 4.00\n");
    std::filesystem::rename(dir / "proc/uptime.new", dir / "proc/uptime");
    EXPECT_EQ(read_kernel_file(h, "/proc/uptime"), "3.00 4.00\n");
}

TEST(KernelFilesConcurrencyTest, ThreadsReadingOneKeptFileGetWholeTexts) {
    const Host h = Host::system();
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto s = read_kernel_file(h, "/proc/stat");
                if (!s || !s->starts_with("cpu ") || !s->ends_with("\n") || s->find("\nbtime ") == std::string::npos) {
                    ++torn;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace ravo::telemetry
