#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ravo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
    auto parent = with_cancel(Context::background());
    auto child = with_cancel(parent.ctx);
    auto grandchild = with_timeout(child.ctx, 1h);
    child.cancel();
    EXPECT_FALSE(parent.ctx.done());
    EXPECT_TRUE(child.ctx.done());
    ASSERT_TRUE(grandchild.ctx.done());
    EXPECT_TRUE(is(*grandchild.ctx.err(), kCanceled));
    EXPECT_FALSE(Context::background().done());
    parent.cancel();
}

TEST(ContextTest, DeadlineEndsTheContextAndItsChildren) {
    auto t = with_timeout(Context::background(), 30ms);
    auto child = with_cancel(t.ctx);
    EXPECT_FALSE(t.ctx.done());
    EXPECT_TRUE(child.ctx.wait_for(5s));
    EXPECT_TRUE(is(*t.ctx.err(), kDeadlineExceeded));
    EXPECT_TRUE(is(*child.ctx.err(), kDeadlineExceeded));
    ASSERT_TRUE(child.ctx.deadline().has_value());
    child.cancel();
    t.cancel();

    // A later deadline under an earlier one keeps the earlier.
    auto outer = with_timeout(Context::background(), 1h);
    auto inner = with_timeout(outer.ctx, 2h);
    EXPECT_EQ(inner.ctx.deadline(), outer.ctx.deadline());
    auto past = with_timeout(Context::background(), -1s);
    EXPECT_TRUE(past.ctx.done());
}

// One thread fires every deadline, sleeping toward the earliest it knows of; whatever the
// order in which deadlines come and go, each must still end its context.
TEST(ContextTest, DeadlinesFireWhateverOrderTheyComeAndGoIn) {
    const auto& bg = Context::background();
    // Earlier than the one being waited for.
    auto far = with_timeout(bg, 1h);
    auto near = with_timeout(bg, 20ms);
    EXPECT_TRUE(near.ctx.wait_for(10s));

    // Later than the one being waited for, which then goes away.
    auto first = with_timeout(bg, 50ms);
    auto second = with_timeout(bg, 80ms);
    first.cancel();
    EXPECT_TRUE(second.ctx.wait_for(10s));
    ASSERT_TRUE(second.ctx.err());
    EXPECT_TRUE(is(*second.ctx.err(), kDeadlineExceeded));
    EXPECT_TRUE(is(*first.ctx.err(), kCanceled));

    // Later, added after the earlier one fired and while the far one remains.
    auto a = with_timeout(bg, 20ms);
    EXPECT_TRUE(a.ctx.wait_for(10s));
    auto b = with_timeout(bg, 30ms);
    EXPECT_TRUE(b.ctx.wait_for(10s));

    // With nothing left to wait for.
    far.cancel();
    auto again = with_timeout(bg, 20ms);
    EXPECT_TRUE(again.ctx.wait_for(10s));
    EXPECT_FALSE(bg.done());
}

TEST(ContextTest, HooksRunOnceAndNotAfterRelease) {
    auto sc = with_cancel(Context::background());
    int ran = 0, released = 0;
    auto h1 = sc.ctx.on_cancel([&] { ++ran; });
    auto h2 = sc.ctx.on_cancel([&] { ++released; });
    h2.reset();
    sc.cancel();
    sc.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(released, 0);
    int late = 0;
    auto h3 = sc.ctx.on_cancel([&] { ++late; });  // already done: runs at once
    EXPECT_EQ(late, 1);
}

TEST(ContextTest, SleepTellsWhetherTheWholeTimePassed) {
    EXPECT_TRUE(sleep(Context::background(), 1ms));
    EXPECT_TRUE(sleep(Context::background(), -1s));
    auto sc = with_cancel(Context::background());
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        sc.cancel();
    });
    auto start = Clock::now();
    EXPECT_FALSE(sleep(sc.ctx, 1h));
    EXPECT_LT(Clock::now() - start, 10s);
    t.join();
}

TEST(ContextTest, ReleasedChildrenDoNotAccumulateInTheParent) {
    auto parent = with_cancel(Context::background());
    int fired = 0;
    for (int i = 0; i < 1000; ++i) {
        auto c = with_timeout(parent.ctx, 1h);
        auto d = with_cancel(c.ctx);
        EXPECT_EQ(parent.ctx.hooks(), 1u);
        EXPECT_EQ(c.ctx.hooks(), 1u);
        c.cancel();  // releases its own child too
        EXPECT_EQ(c.ctx.hooks(), 0u);
        EXPECT_TRUE(d.ctx.done());
    }
    {
        auto c = with_cancel(parent.ctx);
        auto hook = c.ctx.on_cancel([] {});
        hook.reset();
        EXPECT_EQ(c.ctx.hooks(), 0u);
    }
    // Dropped without a release, the child above is gone from its parent as well.
    EXPECT_EQ(parent.ctx.hooks(), 0u);
    auto kept = with_cancel(parent.ctx);
    EXPECT_EQ(parent.ctx.hooks(), 1u);
    auto probe = parent.ctx.on_cancel([&] { ++fired; });
    parent.cancel();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(kept.ctx.done());
    EXPECT_EQ(parent.ctx.hooks(), 0u);
}

TEST(ContextConcurrencyTest, CancelRacesWithHooksAndChildren) {
    for (int round = 0; round < 50; ++round) {
        auto root = with_cancel(Context::background());
        std::atomic<int> fired{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 20; ++k) {
                    auto c = with_timeout(root.ctx, 1ms);
                    auto h = c.ctx.on_cancel([&] { fired.fetch_add(1); });
                    c.ctx.wait_for(100us);
                    c.cancel();
                }
            });
        }
        threads.emplace_back([&] { root.cancel(); });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(root.ctx.done());
        EXPECT_LE(fired.load(), 80);
    }
}

TEST(ContextConcurrencyTest, DeadlinesAddedFromManyThreadsAllFire) {
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&missed, i] {
            for (int k = 0; k < 30; ++k) {
                // Long and short deadlines interleaved, some released early, so that
                // deadlines come both before and after the one being waited for.
                auto keep = with_timeout(Context::background(), 1h);
                auto gone = with_timeout(Context::background(), std::chrono::microseconds(100 * ((i + k) % 5)));
                auto c = with_timeout(Context::background(), std::chrono::microseconds(200 * ((i * 7 + k) % 6)));
                gone.cancel();
                if (!c.ctx.wait_for(10s)) ++missed;
                keep.cancel();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(missed.load(), 0);
}

TEST(ContextConcurrencyTest, ReleasingAHookWaitsForItsRunningCallback) {
    for (int round = 0; round < 20; ++round) {
        auto sc = with_cancel(Context::background());
        auto value = std::make_unique<std::atomic<int>>(0);
        std::atomic<bool> started{false};
        auto hook = sc.ctx.on_cancel([&] {
            started = true;
            std::this_thread::sleep_for(2ms);
            value->store(1);
        });
        std::thread canceller([&] { sc.cancel(); });
        while (!started) std::this_thread::yield();
        hook.reset();  // must not return while the callback still runs
        EXPECT_EQ(value->load(), 1);
        value.reset();
        canceller.join();
    }
}

}  // namespace
}  // namespace ravo
