// What a restart of the engine (a device's reboot) leaves of a release whose services the
// Compose file restarts "always", and how the next pass brings it back.
#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "daemon_rig.h"

namespace ravo::reconcile::test {
namespace {

std::string states(const docker::Engine& eng, const std::string& project) {
    auto list = eng.project(Context::background(), project);
    if (!list) return "error: " + list.error().message();
    std::set<std::string> parts;
    for (const auto& c : *list) parts.insert(c.labels.at("com.docker.compose.service") + "=" + c.state);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

TEST(EngineRestartTest, AReleaseRestartedAlwaysRunsAgainAfterTheEngineRestarts) {
    REQUIRE_DAEMON();
    // Only the Podman rig can restart its engine and keep the containers, as a reboot does;
    // Docker starts such containers again by itself when its daemon starts.
    const std::string reboot = env_or_empty("RAVO_TEST_SCRATCH_REBOOT");
    if (reboot.empty()) GTEST_SKIP() << "the test engine cannot be rebooted here: RAVO_TEST_SCRATCH_REBOOT is not set";
    const std::string sock = env_or_empty("RAVO_TEST_DOCKER_SCRATCH_SOCK");
    Rig rig(sock);
    Draft d;
    d.id = "r1";
    d.version = "1.0";
    d.slug = rig.slug("reboot");
    d.compose = compose_file(service("web", R"(["sleep", "3600"])", "    restart: always\n") +
                             service("once", R"(["sleep", "3600"])"));
    d.services = {"web", "once"};
    const std::string project = "ravo-" + d.slug;
    docker::Engine direct(sock);

    ASSERT_TRUE(rig.set(1, d.json()));
    rig.pass();
    auto first = rig.reports.take();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back().status, "healthy") << first.back().message;

    auto rebooted = proc::run(Context::background(), proc::Command{.argv = {"/bin/bash", "-c", reboot}, .capture = proc::Capture::Combined});
    ASSERT_TRUE(rebooted.status) << rebooted.status.error().message() << ": " << rebooted.out;
    // What the engine itself brought back: nothing.
    EXPECT_EQ(states(direct, project), "once=exited,web=exited");

    // The agent runs on: its next pass starts what the policy asks for, and only that.
    rig.pass();
    EXPECT_EQ(states(direct, project), "once=exited,web=running");
    EXPECT_NE(rig.log.text().find(R"("msg":"container restarted after the engine started")"), std::string::npos)
        << rig.log.text();
    // Once per start of the engine: a container stopped by hand afterwards stays stopped.
    (void)direct.compose(Context::background(), rig.dir / ("apps/" + d.slug), project, {}, {"stop", "web"});
    rig.pass();
    EXPECT_EQ(states(direct, project), "once=exited,web=exited");

    (void)direct.compose(Context::background(), rig.dir / ("apps/" + d.slug), project, {},
                         {"down", "--remove-orphans", "--timeout", "0"});
}

}  // namespace
}  // namespace ravo::reconcile::test
