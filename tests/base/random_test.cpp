#include "base/random.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace ravo {
namespace {

using namespace std::chrono_literals;

// Many draws for each pair of bounds: all within them, hardly ever the same twice, and
// spread over the whole range rather than gathered at one end.
TEST(RandomTest, DrawsSpreadOverTheirWholeRange) {
    struct Case {
        Duration lo, hi;
    } cases[] = {
        {500ms, 1s},    // the first failed attempt
        {32s, 64s},     // a failed attempt at the cap
        {1s, 15s},      // after a session that was up
        {0s, 60s},      // before the first update check
        {Duration(std::chrono::hours(6)) * 9 / 10, Duration(std::chrono::hours(6)) * 11 / 10},
    };
    constexpr int kDraws = 2000;
    Random r;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo.count()) + ".." + std::to_string(c.hi.count()));
        std::set<Duration::rep> seen;
        int low_quarter = 0, high_quarter = 0;
        long double sum = 0;
        const Duration quarter = (c.hi - c.lo) / 4;
        for (int i = 0; i < kDraws; ++i) {
            const Duration d = r.between(c.lo, c.hi);
            ASSERT_GE(d, c.lo);
            ASSERT_LE(d, c.hi);
            seen.insert(d.count());
            if (d < c.lo + quarter) ++low_quarter;
            if (d > c.hi - quarter) ++high_quarter;
            sum += static_cast<long double>((d - c.lo).count());
        }
        EXPECT_GE(seen.size(), static_cast<size_t>(kDraws - 5));
        // About 500 each; far fewer means the draws lean to one end.
        EXPECT_GT(low_quarter, 350);
        EXPECT_GT(high_quarter, 350);
        const long double mean = sum / kDraws / static_cast<long double>((c.hi - c.lo).count());
        EXPECT_NEAR(static_cast<double>(mean), 0.5, 0.05);
    }
}

TEST(RandomTest, NarrowAndEmptyRanges) {
    Random r;
    EXPECT_EQ(r.between(3s, 3s), 3s);
    EXPECT_EQ(r.between(3s, 1s), 3s);  // upside down: the lower end, never beyond it
    std::set<Duration::rep> seen;
    for (int i = 0; i < 200; ++i) seen.insert(r.between(10ns, 11ns).count());
    EXPECT_EQ(seen, (std::set<Duration::rep>{10, 11}));
}

// Sources made in the same instant, as by two agents started together, draw apart.
TEST(RandomTest, SourcesMadeTogetherDrawApart) {
    constexpr int kSources = 8;
    std::vector<std::unique_ptr<Random>> sources;
    for (int i = 0; i < kSources; ++i) sources.push_back(std::make_unique<Random>());
    std::set<std::vector<Duration::rep>> sequences;
    std::set<Duration::rep> firsts;
    for (auto& s : sources) {
        std::vector<Duration::rep> seq;
        for (int i = 0; i < 4; ++i) seq.push_back(s->between(1s, 15s).count());
        firsts.insert(seq.front());
        sequences.insert(seq);
    }
    EXPECT_EQ(sequences.size(), static_cast<size_t>(kSources));
    EXPECT_EQ(firsts.size(), static_cast<size_t>(kSources));
}

// The session loop and the update loop draw from the agent's one source.
TEST(RandomConcurrencyTest, ThreadsDrawFromOneSourceAtOnce) {
    Random r;
    constexpr int kThreads = 4, kDraws = 5000;
    std::vector<std::set<Duration::rep>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                const Duration d = r.between(500ms, 1s);
                if (d < 500ms || d > 1s) return;  // seen short below
                seen[static_cast<size_t>(t)].insert(d.count());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<Duration::rep> all;
    for (const auto& s : seen) {
        EXPECT_GE(s.size(), static_cast<size_t>(kDraws - 5));
        all.insert(s.begin(), s.end());
    }
    EXPECT_GE(all.size(), static_cast<size_t>(kThreads * kDraws - 20));
}

}  // namespace
}  // namespace ravo
