// Deployments on the real Docker daemon, as a table: each row a sequence of desired
// states, passes and injected faults, each step checked for the exact reports, state,
// state files and containers it leaves.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/text.h"
#include "daemon_rig.h"
#include "fakes/sockets.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::HttpStub;
using ravo::test::SocketRelay;

// Runs for an hour, far beyond the gates here, so a service with this command leaves the running
// state only when something stops it.
const std::string kSleep = R"(["sleep", "3600"])";

// What one step must leave behind.
struct Expect {
    // Compared in order and in number with the reports the step leaves; an empty list means the
    // step must report nothing.
    std::vector<std::string> reports;  // "status|message"; '*' stands for any text
    // The bar stays when the message is empty, so "healthy|" wants a healthy state with no message
    // at all.
    std::string state;                 // "state|message", same matching
    // Also compared with what the reconciler answers from memory, so file and memory must agree on
    // it.
    std::string applied;               // "applied" in desired.json
    // Empty when "prev" holds no release. After R1 alone it is still empty; once R2 is healthy it
    // is "r2" itself, the release that a failing R3 goes back to.
    std::string prev;                  // the release id of "prev" in desired.json
    // Sorted and joined with commas; empty when the project has no container, which differs from
    // "web=exited", a container that stopped but is still there.
    std::string running;               // the project's containers, "service=state"
};

// `want` with '*' standing for any text.
bool matches(std::string_view want, std::string_view got) {
    // Splits at the first star: the text before it must be a prefix of `got`, and the rest is
    // tried recursively at each later position, so further stars work as well. Without a star the
    // texts must be equal.
    auto star = want.find('*');
    if (star == std::string_view::npos) return want == got;
    if (!got.starts_with(want.substr(0, star))) return false;
    // The end position counts too, so a star may stand for nothing and a closing star matches. For
    // "failed|rename *" the rest is empty and equals `got` only from its very end. The prefix test
    // above ensures that `star` is not past the end of `got`.
    for (std::size_t i = star; i <= got.size(); ++i) {
        if (matches(want.substr(star + 1), got.substr(i))) return true;
    }
    return false;
}

// What a step's action works on: the row's rig, the one project its releases share, and the relay,
// which is null unless the row asks for one. The releases share the project so that a later one
// replaces the containers of an earlier one.
struct World {
    Rig& rig;
    std::string slug;
    SocketRelay* relay = nullptr;
    // Release variants of this row, all in one project.
    Draft release(const std::string& id, const std::string& services, std::vector<std::string> listed = {"web"}) {
        Draft s;
        s.id = id;
        // "r2" becomes "2.0", the name that "rolled back to 2.0" shows. An empty id is handled
        // apart because substr(1) would throw on it.
        s.version = id.empty() ? "0" : id.substr(1) + ".0";
        s.slug = slug;
        s.compose = compose_file(services);
        // The gate waits for a container of each listed service, so listing one that the compose
        // text lacks makes the release fail with "db not started".
        s.services = std::move(listed);
        return s;
    }
    // Has no probes and no minimum healthy time, so the gate can pass as soon as the service is
    // seen running.
    Draft ok(const std::string& id) { return release(id, service("web", kSleep)); }
    // A service that exits at once. A first check may still catch it running, so the
    // release must stay healthy for a second to pass, which it never does.
    Draft exits(const std::string& id) {
        Draft s = release(id, service("web", R"(["sh", "-c", "exit 3"])"));
        s.min_healthy_s = 1;
        return s;
    }
    // Runs the whole pass before it returns, gate and rollback included, so the reports and files
    // are final when check() reads them. Versions rise within a row. A refused state ends this
    // function but not the calling action; the loop over the steps stops on the failure.
    void deploy(std::int64_t version, const Draft& s) {
        ASSERT_TRUE(rig.set(version, s.json()));
        rig.pass();
    }
};

using Act = std::function<void(World&)>;
// The steps of a row build on each other: each starts from the files and containers the one before
// it left, so reordering or dropping one changes what the later ones must expect.
struct Step {
    std::string what;
    Act act;
    Expect want;
};

void check(World& w, const Step& step) {
    SCOPED_TRACE(step.what);
    // Taking the reports empties the list, so the next step is judged by its own reports alone.
    auto got = w.rig.reports.take();
    std::vector<std::string> seen;
    for (const auto& r : got) seen.push_back(r.status + "|" + r.message);
    bool same = seen.size() == step.want.reports.size();
    // `same` starts false when the counts differ, which keeps the index inside the wanted list.
    for (std::size_t i = 0; same && i < seen.size(); ++i) same = matches(step.want.reports[i], seen[i]);
    EXPECT_TRUE(same) << "reports: " << ::testing::PrintToString(seen) << "\nwanted: "
                      << ::testing::PrintToString(step.want.reports) << "\nlog:\n"
                      << w.rig.log.text();
    auto app = w.rig.rec->app();
    EXPECT_TRUE(matches(step.want.state, app.state + "|" + app.message)) << app.state << "|" << app.message;
    EXPECT_EQ(app.actual_release, step.want.applied);
    // Read from disk because a restarted reconciler has nothing but these files to go on. A file
    // that does not decode ends the check here, as the lines below dereference it.
    auto file = decode_state(w.rig.state_file());
    ASSERT_TRUE(file) << w.rig.state_file();
    EXPECT_EQ(file->applied, step.want.applied);
    EXPECT_EQ(file->prev.release ? file->prev.release->id : "", step.want.prev);
    // Asks the daemon on its own socket and not through the relay, so the containers can be listed
    // even while the reconciler is cut off.
    EXPECT_EQ(w.rig.running(w.slug), step.want.running);
    for (const auto& r : got) {
        // Every report names the content its pass acted on.
        EXPECT_EQ("dep-" + r.release_id, r.deployment_id);
        // A healthy report lists the containers it found, while "applying" is sent before there is
        // a result to list.
        if (r.status == "healthy") {
            EXPECT_FALSE(r.containers.empty());
        }
        if (r.status == "applying") {
            EXPECT_TRUE(r.containers.empty());
        }
    }
}

struct Row {
    std::string name;
    std::vector<Step> steps;
    bool relay = false;  // the reconciler reaches the daemon through a relay the row can cut
};

// The common first step of most rows. "prev" is empty because no release ran before R1, so within
// the same application a failing R2 has nothing to go back to.
const Expect kR1Healthy{{"applying|", "healthy|all services healthy"}, "healthy|", "r1", "", "web=running"};

TEST(DeployTest, FaultTable) {
    REQUIRE_DAEMON();
    // The port that the TCP probe of a later row dials, expecting the connection to be refused.
    const std::uint16_t closed = ravo::test::closed_port();
    // Cuts the daemon off on its first request: the release's first check passes, the
    // next ones find no daemon.
    std::atomic<SocketRelay*> relay_now{nullptr};
    // The exchange hands the relay out once, so later requests cut nothing and R3 can pass its
    // gate after the relay is restored. The answer is 200 even while cutting: the probe itself
    // must pass, so that the failure comes from the missing daemon.
    HttpStub cutter([&](const std::string&) {
        if (auto* r = relay_now.exchange(nullptr)) r->cut();
        return HttpStub::reply(200);
    });
    HttpStub failing([](const std::string&) { return HttpStub::reply(503); });

    // Expected values stand in the order of Expect: reports, state, applied, prev, containers. The
    // actions refer to the closed port and the stubs above, which therefore have to outlive the
    // run of the table.
    std::vector<Row> rows = {
        {"first release, periodic passes, a new version of the same release, a restart",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"periodic pass", [](World& w) { w.rig.pass(); }, {{}, "healthy|", "r1", "", "web=running"}},
          {"version 2 keeps R1",
           [](World& w) { w.deploy(2, w.ok("r1")); },
           {{"healthy|already running this release"}, "healthy|", "r1", "", "web=running"}},
          {"periodic pass", [](World& w) { w.rig.pass(); }, {{}, "healthy|", "r1", "", "web=running"}},
          {"agent restarted",
           [](World& w) {
               // The new reconciler knows only what the files hold. It must find R1 in place and
               // say so without an "applying" report, that is, without bringing the release up
               // again.
               w.rig.restart();
               w.rig.pass();
           },
           {{"healthy|already running this release"}, "healthy|", "r1", "", "web=running"}},
          {"application stopped behind the agent's back",
           [](World& w) {
               // Stopping leaves the container in place, hence "web=exited". The pass must report
               // the application as degraded and not start it again, as R1 is already the applied
               // release.
               ASSERT_TRUE(w.rig.rec->stop(Context::background()));
               w.rig.restart();
               w.rig.pass();
           },
           {{"failed|web is exited"}, "degraded|web is exited", "r1", "", "web=exited"}}}},

        {"a release that exits after a first release is not rolled back",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2 whose service exits",
           [](World& w) { w.deploy(2, w.exits("r2")); },
           {{"applying|", "failed|health gate timed out: web is exited"},
            "failed|health gate timed out: web is exited",
            "r1",
            "",
            "web=exited"}},
          {"the next pass brings R2 up again",
           [](World& w) { w.rig.pass(); },
           {{"applying|", "failed|health gate timed out: web is exited"},
            "failed|health gate timed out: web is exited",
            "r1",
            "",
            "web=exited"}}}},

        {"a release whose health check turns unhealthy rolls back to the running one",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2",
           [](World& w) { w.deploy(2, w.ok("r2")); },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r2", "r2", "web=running"}},
          {"deploy R3, unhealthy",
           [](World& w) {
               // The container keeps running while its check fails within about a second, so only
               // the health status can fail this gate. The star also covers the rollback text at
               // the end of the message.
               w.deploy(3, w.release("r3", service("web", kSleep,
                                                   "    healthcheck: {test: [\"CMD\", \"false\"], interval: 1s, "
                                                   "timeout: 1s, retries: 1}\n")));
           },
           {{"applying|", "failed|health gate timed out: web healthcheck *"},
            "failed|health gate timed out: web healthcheck *",
            "r2",
            "r2",
            "web=running"}}}},

        {"a desired state accepted during the gate never becomes the rollback target",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2; R3 arrives while R2's gate runs",
           [](World& w) {
               // The gate may call the probe several times, but version 3 is to be sent once. The
               // stub can be a local because deploy() returns after the gate has ended.
               std::atomic<bool> sent{false};
               HttpStub stub([&](const std::string&) {
                   if (!sent.exchange(true)) {
                       // Called from inside the running pass's probe: R3 is already the desired
                       // state when R2 turns healthy, yet "prev" must become R2, the release that
                       // really passed.
                       EXPECT_TRUE(w.rig.set(3, w.exits("r3").json()));
                   }
                   return HttpStub::reply(200);
               });
               auto s = w.ok("r2");
               s.probes = R"([{"type":"http","url":")" + stub.url("/") + R"("}])";
               w.deploy(2, s);
           },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r2", "r2", "web=running"}},
          {"R3 fails and is rolled back to R2, the release that ran",
           [](World& w) { w.rig.pass(); },
           {{"applying|", "failed|health gate timed out: web is exited; rolled back to 2.0"},
            "failed|health gate timed out: web is exited; rolled back to 2.0",
            "r2",
            "r2",
            "web=running"}}}},

        {"compose up fails: the error's last lines, then the rollback",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2",
           [](World& w) { w.deploy(2, w.ok("r2")); },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r2", "r2", "web=running"}},
          {"deploy R3 with a compose file compose refuses",
           [](World& w) { w.deploy(3, w.release("r3", service("web", kSleep, "    bogus_key: 1\n"))); },
           {{"applying|", "failed|compose up: *"}, "failed|compose up: *", "r2", "r2", "web=running"}},
          {"the failure text ends with the rollback",
           [](World& w) {
               // No pass runs in this step, so no report is wanted. It looks at the text kept from
               // the step before, where the pattern's star would hide a missing cause or a missing
               // rollback note.
               auto text = w.rig.rec->app().message;
               EXPECT_NE(text.find("bogus_key"), std::string::npos) << text;
               EXPECT_TRUE(text.ends_with("; rolled back to 2.0")) << text;
               EXPECT_NE(w.rig.log.text().find(R"("msg":"rolling back","to":"2.0")"), std::string::npos);
           },
           {{}, "failed|compose up: *", "r2", "r2", "web=running"}}}},

        {"a health check that stays starting, probes that fail, and a listed service without container",
         {{"deploy R1 with a health check that never runs",
           [](World& w) {
               // Docker runs the first check one interval after the start, so with an hour the
               // status stays "starting" until the gate gives up. With nothing applied before,
               // there is no rollback and the container is left running.
               w.deploy(1, w.release("r1", service("web", kSleep, "    healthcheck: {test: [\"CMD\", \"true\"], "
                                                                  "interval: 1h}\n")));
           },
           {{"applying|", "failed|health gate timed out: web healthcheck starting"},
            "failed|health gate timed out: web healthcheck starting",
            "",
            "",
            "web=running"}},
          {"deploy R2 with a TCP probe on a closed port",
           [closed](World& w) {
               // The wanted text names the closed port and not port 1: a type written "TCP" is
               // passed over, and the lower-case probe is the one that fails the gate.
               auto s = w.ok("r2");
               s.probes = R"([{"type":"TCP","port":1},{"type":"tcp","port":)" + std::to_string(closed) +
                          R"(,"timeout_s":1}])";
               w.deploy(2, s);
           },
           {{"applying|", "failed|health gate timed out: tcp probe :" + std::to_string(closed) + ": dial tcp 127.0.0.1:" +
                              std::to_string(closed) + ": connection refused"},
            "failed|health gate timed out: tcp probe :*",
            "",
            "",
            "web=running"}},
          {"deploy R3 with an HTTP probe answered 503",
           [&failing](World& w) {
               // A status of 503 must fail the probe although the server answers, and the code
               // ends up in the message.
               auto s = w.ok("r3");
               s.probes = R"([{"type":"http","url":")" + failing.url("/health") + R"("}])";
               w.deploy(3, s);
           },
           {{"applying|", "failed|health gate timed out: http probe " + failing.url("/health") + ": 503"},
            "failed|*",
            "",
            "",
            "web=running"}},
          {"deploy R4 listing a service that has no container",
           [](World& w) { w.deploy(4, w.release("r4", service("web", kSleep), {"web", "db"})); },
           {{"applying|", "failed|health gate timed out: db not started"}, "failed|*", "", "", "web=running"}}}},

        {"no release: the application comes down; nothing runs when nothing is applied",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"desired state without release",
           [](World& w) {
               // A deployment id without a release still counts as no release, just like the
               // content "null" used further down.
               ASSERT_TRUE(w.rig.set(2, R"({"deployment_id":"dep-none"})"));
               w.rig.pass();
           },
           {{}, "idle|no release assigned", "", "", ""}},
          {"a failed first release, then no release again: the state stays",
           [](World& w) {
               // R1 is gone by now, so R3 fails as a first release and nothing is applied. The
               // next pass then has nothing to take down: the failed state and the exited
               // container both stay.
               w.deploy(3, w.exits("r3"));
               // Drops the reports of R3's failure, so that the empty list wanted below speaks for
               // the last pass alone.
               w.rig.reports.take();
               ASSERT_TRUE(w.rig.set(4, "null"));
               w.rig.pass();
           },
           {{}, "failed|health gate timed out: web is exited", "", "", "web=exited"}}}},

        {"no release after the applied content was lost: our project still comes down",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"applied.json gone, desired state without release",
           [](World& w) {
               // desired.json still says that r1 is applied, but the content that went with it is
               // gone. The pass must log this and take the project down all the same.
               std::filesystem::remove(w.rig.dir / "state/applied.json");
               ASSERT_TRUE(w.rig.set(2, "null"));
               w.rig.pass();
               EXPECT_NE(w.rig.log.text().find("applied release unknown"), std::string::npos);
           },
           {{}, "idle|no release assigned", "", "", ""}}}},

        {"the rollback fails too: the failure text stays as it was",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2",
           [](World& w) { w.deploy(2, w.ok("r2")); },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r2", "r2", "web=running"}},
          {"the variable file cannot be replaced: R3 and the rollback both fail",
           [](World& w) {
               // A directory in place of the file makes the rename onto it fail, and the entry
               // inside keeps it from being removed as an empty one. R3 and the return to R2 both
               // write this file, so both fail.
               const std::string env = w.rig.dir / ("apps/" + w.slug + "/.env");
               std::filesystem::remove(env);
               std::filesystem::create_directories(env + "/blocked");
               w.deploy(3, w.ok("r3"));
               // The log must show that the rollback was tried, while the message must not claim
               // that it worked.
               EXPECT_NE(w.rig.log.text().find(R"("msg":"rolling back")"), std::string::npos);
               EXPECT_EQ(w.rig.rec->app().message.find("rolled back"), std::string::npos);
           },
           {{"applying|", "failed|rename *: is a directory"}, "failed|rename *", "r2", "r2", "web=running"}}}},

        {"the daemon stops in the middle of a gate, and comes back",
         {{"deploy R1", [](World& w) { w.deploy(1, w.ok("r1")); }, kR1Healthy},
          {"deploy R2",
           [](World& w) { w.deploy(2, w.ok("r2")); },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r2", "r2", "web=running"}},
          {"R3's first check cuts the daemon off; the rollback cannot reach it either",
           [&](World& w) {
               // The minimum of one second forces further checks after the first. Without it the
               // gate could pass on the very check that cuts the daemon off.
               auto s = w.ok("r3");
               s.min_healthy_s = 1;
               s.probes = R"([{"type":"http","url":")" + cutter.url("/") + R"("}])";
               w.deploy(3, s);
               EXPECT_EQ(w.rig.rec->app().message.find("rolled back"), std::string::npos);
           },
           {{"applying|", "failed|health gate timed out: docker: *"}, "failed|*", "r2", "r2", "web=running"}},
          {"the daemon is back: R3 comes up",
           [&](World& w) {
               // No new desired state is set: R3 is still wanted and not yet applied, so an
               // ordinary pass has to try it again.
               w.relay->restore();
               w.rig.pass();
           },
           {{"applying|", "healthy|all services healthy"}, "healthy|", "r3", "r3", "web=running"}}},
         true},

        {"a release without identifier while nothing is applied is only checked",
         {{"empty release id",
           [](World& w) { w.deploy(1, w.ok("")); },
           {{"failed|no containers"}, "degraded|no containers", "", "", ""}}}},

        {"a slug that leaves the application root is refused before anything is written",
         {{"slug ../x",
           [](World& w) {
               auto s = w.ok("r1");
               // Replaces the slug in the release only; w.slug keeps the row's own project, which
               // check() must find empty. Joined to the application root, this slug would lead to
               // "escape" beside "apps", so neither directory may exist.
               s.slug = "../escape";
               w.deploy(1, s);
               EXPECT_FALSE(std::filesystem::exists(w.rig.dir / "apps"));
               EXPECT_FALSE(std::filesystem::exists(w.rig.dir / "escape"));
           },
           {{"applying|", "failed|invalid application slug \"../escape\": not a plain directory name"},
            "failed|invalid application slug*",
            "",
            "",
            ""}}}},
    };

    // Plays one row from an empty state directory to its last step. It runs on several threads at
    // once, so what it shares with other rows is limited to the stubs, the closed port and
    // relay_now.
    auto run = [&](const Row& row) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Rig> rig;
        std::unique_ptr<SocketRelay> relay;
        ravo::test::TempDir relay_dir;
        if (row.relay) {
            relay = std::make_unique<SocketRelay>(relay_dir / "docker.sock", env_or_empty("RAVO_TEST_DOCKER_SOCK"));
            rig = std::make_unique<Rig>(relay->path());
            // One pointer serves the whole table because a single row uses a relay; a second such
            // row running beside it would overwrite this one. Its R1 and R2 have no probe, so the
            // cut waits for R3.
            relay_now = relay.get();
        } else {
            rig = std::make_unique<Rig>();
        }
        World w{*rig, rig->slug("t"), relay.get()};
        for (const auto& step : row.steps) {
            step.act(w);
            check(w, step);
            // The later steps depend on this one, so a fatal failure ends the row. The question
            // covers the whole test: a fatal failure in another lane ends this row too. Failed
            // EXPECTs do not stop it.
            if (::testing::Test::HasFatalFailure()) break;
        }
        // The relay is destroyed when this function returns, and the cutter must not be left with
        // a pointer to it.
        if (row.relay) relay_now = nullptr;
    };
    // Each row has its own project, state and reconciler, so a few run at once; more would
    // crowd the daemon and the rows' gates.
    ravo::test::run_in_lanes(rows.size(), 3, [&](std::size_t i) { run(rows[i]); });
}

// A device moved to another application: what ran comes down before the new application
// comes up (both serve the same host port here), and comes back when the new one fails,
// also when it was the first release on the device.
TEST(DeployTest, AnotherApplicationTakesTheDevice) {
    REQUIRE_DAEMON();
    // Serves the port that the case shares among its applications; exits at once while
    // another container holds it.
    const std::string serves = R"(["httpd", "-f", "-p", "127.0.0.1:PORT", "-h", "/tmp"])";
    // Fails the gate whatever the port's state is, so these moves test the way back and not the
    // clash over the port.
    const std::string exits = R"(["sh", "-c", "exit 3"])";
    struct Move {
        std::string app;  // "a", "b" or "c": three applications
        std::string id;
        std::string command;
        std::string report;   // the last report, "status|message"
        std::string applied;  // the applied release afterwards
        std::string running;  // the containers of a, b and c, "a:...;b:...;c:..."
    };
    struct Case {
        std::string name;
        std::vector<Move> moves;
    };
    // In the second case R1 does come back although it was the first release, unlike a failing R2
    // of the same application in the table above. Its last move sends r2 again with a command that
    // works: an earlier failure must not bar the same release id.
    const std::vector<Case> cases = {
        {"A, then B on the same port, then C failing",
         {{"a", "r1", serves, "healthy|all services healthy", "r1", "a:web=running;b:;c:"},
          {"b", "r2", serves, "healthy|all services healthy", "r2", "a:;b:web=running;c:"},
          {"c", "r3", exits, "failed|health gate timed out: web is exited; rolled back to 2.0", "r2",
           "a:;b:web=running;c:"}}},
        {"the first release on the device comes back when another application fails",
         {{"a", "r1", serves, "healthy|all services healthy", "r1", "a:web=running;b:;c:"},
          {"b", "r2", exits, "failed|health gate timed out: web is exited; rolled back to 1.0", "r1",
           "a:web=running;b:;c:"},
          {"b", "r2", serves, "healthy|all services healthy", "r2", "a:;b:web=running;c:"}}},
    };
    ravo::test::run_in_lanes(cases.size(), 2, [&](std::size_t i) {
        const Case& row = cases[i];
        SCOPED_TRACE(row.name);
        Rig rig;
        // One port per case, shared by its three applications. The containers use the host's
        // network, so if the old application were still up, the new one could not bind the port
        // and its gate would fail.
        const std::string port = std::to_string(ravo::test::closed_port());
        // The slugs are all drawn up front, which also registers the three projects for the rig to
        // take down. The map's sorted keys give the fixed order a, b, c in the text compared
        // below.
        const std::map<std::string, std::string> slugs{{"a", rig.slug("a")}, {"b", rig.slug("b")}, {"c", rig.slug("c")}};
        std::int64_t version = 0;
        for (const auto& step : row.moves) {
            SCOPED_TRACE(step.app + " " + step.id);
            Draft d;
            d.id = step.id;
            d.version = step.id.substr(1) + ".0";
            d.slug = slugs.at(step.app);
            d.compose = compose_file(service("web", text::replace_all(step.command, "PORT", port)));
            d.services = {"web"};
            // A server that cannot bind its port exits at once, but a first check might still see
            // it running; the extra second brings that to light.
            d.min_healthy_s = 1;
            ASSERT_TRUE(rig.set(++version, d.json()));
            rig.pass();
            auto got = rig.reports.take();
            // Ends this case before back() is called on an empty list.
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().status + "|" + got.back().message, step.report) << rig.log.text();
            EXPECT_EQ(rig.rec->app().actual_release, step.applied);
            std::string running;
            // Projects without containers are listed too, as in "a:;b:web=running;c:", so an
            // application left running by mistake shows up as well as a missing one.
            for (const auto& [app, slug] : slugs) running += (running.empty() ? "" : ";") + app + ":" + rig.running(slug);
            EXPECT_EQ(running, step.running) << rig.log.text();
        }
    });
}

}  // namespace
}  // namespace ravo::reconcile::test
