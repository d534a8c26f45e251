// One pass at a time, and a reconciler that keeps answering while a pass runs: status,
// containers and new desired states are never held up by Compose or the gate.
#include <atomic>
#include <thread>

#include "daemon_rig.h"

namespace ravo::reconcile::test {
namespace {

TEST(ReconcileConcurrency, OnePassAtATimeAndNoLockAcrossTheGate) {
    REQUIRE_DAEMON();
    Rig rig;
    const std::string slug = rig.slug("conc");
    Draft r1;
    r1.id = "r1";
    r1.version = "1.0";
    r1.slug = slug;
    r1.compose = compose_file(service("web", R"(["sleep", "3600"])"));
    r1.services = {"web"};
    r1.min_healthy_s = 2;  // holds the first pass in its gate for a while
    ASSERT_TRUE(rig.set(1, r1.json()));

    std::atomic<bool> first_done{false};
    std::thread first([&] {
        rig.pass();
        first_done = true;
    });
    ASSERT_TRUE(rig.reports.wait(1));  // "applying": the first pass is under way

    // A second pass finds the first one running and returns at once.
    rig.pass();
    EXPECT_FALSE(first_done.load());

    // Meanwhile the store answers, and a newer desired state is kept for the next pass.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto app = rig.rec->app();
                EXPECT_FALSE(app.state.empty());
                (void)rig.rec->containers(Context::background());
                (void)rig.rec->project();
            }
        });
    }
    Draft r2 = r1;
    r2.id = "r2";
    r2.version = "2.0";
    r2.min_healthy_s = 0;
    EXPECT_TRUE(rig.set(2, r2.json()));
    EXPECT_FALSE(first_done.load()) << "set waited for the pass";
    EXPECT_EQ(rig.rec->app().desired_release, "r2");
    EXPECT_EQ(rig.rec->app().state, "applying");

    first.join();
    stop = true;
    for (auto& t : readers) t.join();

    auto reports = rig.reports.take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, "healthy");
    EXPECT_EQ(reports[1].release_id, "r1") << "the pass finishes the content it started with";

    rig.pass();
    reports = rig.reports.take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, "applying");
    EXPECT_EQ(reports[1].status, "healthy");
    EXPECT_EQ(reports[1].release_id, "r2");
    EXPECT_EQ(rig.rec->app().state_version, 2);
}

}  // namespace
}  // namespace ravo::reconcile::test
