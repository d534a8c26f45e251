// Reconcile passes whose `docker` runs fail, hang, or meet a desired state accepted in the
// middle: the pass always ends, and never records a failure as success.
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "fake_docker.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::write_file;

Pacing quick() {
    Pacing p;
    p.gate_pause = 50ms;
    p.up_limit = 500ms;
    p.down_limit = 500ms;
    p.login_limit = 500ms;
    return p;
}

// A release of the application "shop" with a secret and a registry password.
std::string release(const std::string& id, const std::string& slug, const std::string& secret) {
    return R"({"deployment_id":"dep-)" + id + R"(","release":{"id":")" + id + R"(","version":")" + id +
           R"(.0","application":{"slug":")" + slug + R"("},"compose":"services: {}\n"},"secrets":{"TOKEN":")" + secret +
           R"("},"registries":[{"server":"reg.example","username":"u","password":"pw-)" + id + R"("}]})";
}

records::DesiredState desired(std::int64_t version, std::string content) {
    records::DesiredState d;
    d.version = version;
    d.content.bytes = std::move(content);
    return d;
}

// Runs one pass on a thread of its own and waits for it up to `limit`; a pass still
// running then is a failure, and is cancelled so that the test can end.
bool pass_ends(FakeDocker& fd, Reporter& reports, std::chrono::seconds limit = 30s) {
    ScopedCancel ctx(with_cancel(Context::background()));
    auto done = std::async(std::launch::async, [&] { fd.rec->reconcile(ctx.ctx(), reports); });
    if (done.wait_for(limit) == std::future_status::ready) return true;
    ctx.cancel();
    done.wait();
    return false;
}

class Reports : public Reporter {
public:
    void report(records::DeploymentReport r) override {
        std::lock_guard lk(mu_);
        seen_.push_back(r.status + "|" + r.message);
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> seen_;
};

// Release r1 of "shop" applied; the desired state (version 2) has no release. Where
// r1's content is kept: "prev", "applied.json" or nowhere.
void seed_applied_r1(FakeDocker& fd, const std::string& where) {
    std::filesystem::create_directories(fd.dir / "state");
    std::filesystem::create_directories(fd.dir / "apps/shop");
    write_file(fd.dir / "apps/shop/docker-compose.yml", "services: {}\n");
    const std::string r1 = release("r1", "shop", "r1-secret");
    write_file(fd.dir / "state/desired.json", R"({"applied":"r1","content":null,"prev":)" +
                                                  (where == "prev" ? r1 : "null") + R"(,"version":2})");
    if (where == "applied.json") write_file(fd.dir / "state/applied.json", r1);
    fd.restart();
}

std::string downs(const FakeDocker& fd) {
    std::string out;
    std::istringstream calls(std::filesystem::exists(fd.dir / "calls") ? fd.read("calls") : "");
    for (std::string line; std::getline(calls, line);) {
        if (line.ends_with(" down --remove-orphans")) out += line.substr(0, line.find(" --project-directory")) + ";";
    }
    return out;
}

TEST(PassTest, NoReleaseBringsDownTheAppliedProjectAndRecordsOnlyWhatSucceeded) {
    struct Row {
        const char* name;
        std::string where;        // where r1's content is kept
        std::string fault;        // "exit": down fails after printing; "hang": down never ends
        bool accept_meanwhile;    // a release of another application is accepted during the pass
        std::string state;        // "state|message" after the pass; '*' ends a prefix
        std::string downs;        // the projects brought down
        bool retried;             // the fault is mended and the next pass brings it down
    } rows[] = {
        {"down fails", "prev", "exit", false,
         "failed|compose down: l5\nl6\nl7 ***\nl8 ***\nl9\nl10", "compose --project-name ravo-shop;", true},
        {"down hangs", "applied.json", "hang", false, "failed|compose down: ", "compose --project-name ravo-shop;", true},
        {"another release accepted meanwhile, content in prev", "prev", "", true, "idle|no release assigned",
         "compose --project-name ravo-shop;", false},
        {"another release accepted meanwhile, content in applied.json", "applied.json", "", true,
         "idle|no release assigned", "compose --project-name ravo-shop;", false},
        {"applied content unknown and the daemon unreachable", "nowhere", "", false, "failed|compose down: docker: *", "",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDocker fd(quick());
        seed_applied_r1(fd, row.where);
        if (row.fault == "exit") {
            write_file(fd.dir / "out", "l1\nl2\nl3\nl4\nl5\nl6\nl7 r1-secret\nl8 pw-r1\nl9\nl10\n");
            write_file(fd.dir / "exit", "1");
        }
        if (row.fault == "hang") write_file(fd.dir / "hang-down", "");
        if (row.accept_meanwhile) {
            fd.on_log = [&fd](std::string_view line) {
                if (line.find("stopping application\"") != std::string_view::npos) {
                    EXPECT_TRUE(fd.rec->set(desired(3, release("r2", "other", "r2-secret"))));
                }
            };
        }
        Reports reports;
        if (!pass_ends(fd, reports)) {
            ADD_FAILURE() << "the pass did not end";
            continue;
        }
        fd.on_log = nullptr;

        auto app = fd.rec->app();
        const std::string got = app.state + "|" + app.message;
        if (row.state.ends_with('*')) {
            EXPECT_TRUE(got.starts_with(row.state.substr(0, row.state.size() - 1))) << got;
        } else {
            EXPECT_EQ(got, row.state);
        }
        const bool failed = row.state.starts_with("failed");
        // A failure keeps the release applied, in memory and on disk, for the next pass.
        const std::string applied = failed ? "r1" : "";
        EXPECT_EQ(app.actual_release, applied);
        EXPECT_EQ(decode_state(fd.read("state/desired.json")).value().applied, applied);
        EXPECT_EQ(downs(fd), row.downs) << fd.read("calls");
        EXPECT_TRUE(reports.take().empty()) << "bringing down reports nothing";
        EXPECT_EQ(fd.logs().find(R"("level":"WARN","msg":"compose down failed")") != std::string::npos, failed)
            << fd.logs();
        EXPECT_EQ(fd.logs().find("r1-secret"), std::string::npos);
        EXPECT_EQ(fd.logs().find("pw-r1"), std::string::npos);

        if (row.retried) {
            std::filesystem::remove(fd.dir / "exit");
            std::filesystem::remove(fd.dir / "hang-down");
            ASSERT_TRUE(pass_ends(fd, reports)) << "the next pass did not end";
            EXPECT_EQ(downs(fd), row.downs + row.downs) << "the next pass tries again";
            EXPECT_EQ(fd.rec->app().state + "|" + fd.rec->app().message, "idle|no release assigned");
            EXPECT_EQ(fd.rec->app().actual_release, "");
        }
    }
}

TEST(PassTest, EveryChildRunOfAPassHasALimit) {
    // A login to an unreachable registry, and a `compose up` on a stuck daemon.
    for (const std::string word : {"login", "up"}) {
        SCOPED_TRACE(word);
        FakeDocker fd(quick());
        write_file(fd.dir / ("hang-" + word), "");
        ASSERT_TRUE(fd.rec->set(desired(1, release("r1", "shop", "s"))));
        Reports reports;
        const auto start = std::chrono::steady_clock::now();
        if (!pass_ends(fd, reports)) {
            ADD_FAILURE() << "the pass did not end";
            continue;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        auto seen = reports.take();
        ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
        // Without a daemon the gate cannot pass; what matters is that the pass got there.
        EXPECT_TRUE(seen[1].starts_with(word == "up" ? "failed|compose up: " : "failed|health gate timed out: docker: "))
            << seen[1];
        if (word == "login") {
            EXPECT_NE(fd.logs().find(R"("level":"WARN","msg":"registry login","err":"docker login reg.example: timed out")"),
                      std::string::npos)
                << fd.logs();
        }
        // The reconciler is free again: the next pass runs.
        std::filesystem::remove(fd.dir / ("hang-" + word));
        ASSERT_TRUE(pass_ends(fd, reports));
        seen = reports.take();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0], "applying|");
    }
}

}  // namespace
}  // namespace ravo::reconcile::test
