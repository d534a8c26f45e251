// The health check and gate, and the application operations, on a project that a real
// compose run brought up on the test daemon; probes against servers of the test.
#include <atomic>
#include <thread>

#include "daemon_rig.h"
#include "docker/reference.h"
#include "fakes/sockets.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::HttpStub;

// The suite shares one project: SetUpTestSuite brings it up once and the static members hold the
// rig, the slug, the decoded content and the outcome of the apply. Tests change copies of the
// content, and call either `healthy` for a single check or `gate` for the repeated check with a
// time limit. Because the containers outlive each test, a test that stopped or altered them would
// break the ones after it.
class GateTest : public ::testing::Test {
protected:
    // Without the daemon's socket this returns early and the pointers stay null, so nothing may
    // dereference them before REQUIRE_DAEMON in SetUp has run.
    static void SetUpTestSuite() {
        if (env_or_empty("RAVO_TEST_DOCKER_SOCK").empty()) return;
        rig_ = new Rig();
        slug_ = rig_->slug("gate");
        Draft s;
        s.id = "g1";
        s.version = "1";
        s.slug = slug_;
        s.compose = compose_file(
            service("web", R"(["sh", "-c", "echo web says hello; exec sleep 3600"])") +
            // `true` fails only when the daemon cannot run it within the check's timeout, which
            // a loaded machine's exec can take a second for; these tests are about probes.
            service("checked", R"(["sleep", "3600"])",
                    "    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s, timeout: 30s, retries: 3}\n"));
        s.services = {"web", "checked"};
        // The draft passes through its JSON and the decoder, which gives the Content type that
        // `apply`, `healthy` and `wait_healthy` take.
        auto k = decode_content(s.json());
        content_ = new Content(*k);
        // The outcome is kept instead of asserted, so that SetUp can report the same message in
        // every test that depends on it.
        up_ = new Status(rig_->rec->apply(Context::background(), *content_));
        // Every test starts from a project whose health check has turned healthy.
        if (*up_) {
            if (Verdict v = gate(*content_); !v.ok) *up_ = fail(v.reason);
        }
    }
    // Deleting a null pointer does nothing, so this also works after a setup that returned early.
    static void TearDownTestSuite() {
        delete rig_;
        delete content_;
        delete up_;
        rig_ = nullptr;
    }
    // The order matters: `up_` is null when there is no daemon, so the daemon is required before
    // the status is read.
    void SetUp() override {
        REQUIRE_DAEMON();
        ASSERT_TRUE(*up_) << up_->error().message();
    }
    // Works on a copy and replaces just the probes and the stable period, so the services stay
    // those of the running project. `probes` must be JSON that parses as a list of probes; "null"
    // is accepted and gives a release without probes. A `min_healthy_s` of 0 lets the first
    // passing check end a gate.
    static Content with_probes(const std::string& probes, std::int64_t min_healthy_s = 0) {
        Content k = *content_;
        auto p = json::from_json<List<Probe>>(probes);
        EXPECT_TRUE(p) << probes;
        k.health.probes = *p;
        k.health.min_healthy_s = min_healthy_s;
        return k;
    }
    // The gate over a content with these probes, on a reconciler with its own pacing.
    static Verdict gate(const Content& k, Pacing pacing = Rig::fast(), std::chrono::nanoseconds timeout = 20s) {
        // A new reconciler for each call lets a test choose its pacing and time limit without
        // touching the rig's own, while the engine and both directories stay shared.
        Reconciler rec(*rig_->eng, log::discard(), rig_->dir / "state", rig_->dir / "apps", timeout, pacing);
        return rec.wait_healthy(Context::background(), k);
    }

    // Plain pointers tie creation and destruction to the suite's setup and teardown instead of to
    // the program's start and exit.
    static inline Rig* rig_ = nullptr;
    static inline std::string slug_;
    static inline Content* content_ = nullptr;
    static inline Status* up_ = nullptr;
};

// Each case makes one call of `healthy`, with no waiting or retrying, so the verdict's text comes
// from that single check.
TEST_F(GateTest, ProbesAndTheirReasons) {
    std::atomic<int> redirects_left{0};
    HttpStub http([&](const std::string& target) {
        if (target == "/ok") return HttpStub::reply(200);
        if (target == "/399") return HttpStub::reply(399);
        if (target == "/400") return HttpStub::reply(400);
        // With a count of 10, `fetch_sub` returns 10 down to 1 for ten redirects and the eleventh
        // request sees 0 and gets the 204. With 11, the eleventh request is still redirected, from
        // /hop to hop2, and the client gives up there. That is why the expected reason leaves room
        // after "/hop".
        if (target.starts_with("/hop")) {
            // Absolute, then relative Location headers, until the count runs out.
            if (redirects_left.fetch_sub(1) > 0) return HttpStub::reply(302, target == "/hop" ? "hop2" : "/hop");
            return HttpStub::reply(204);
        }
        return HttpStub::reply(404);
    });
    const std::string closed = std::to_string(ravo::test::closed_port());
    const std::string open = std::to_string(http.port());
    struct Case {
        std::string name;
        std::string probes;
        int redirects;
        std::string reason;  // empty: passes; a trailing '*' matches a prefix
    } cases[] = {
        {"no probes", "null", 0, ""},
        {"tcp on a listening port", R"([{"type":"tcp","port":)" + open + "}]", 0, ""},
        {"tcp on a closed port", R"([{"type":"tcp","port":)" + closed + R"(,"timeout_s":1}])", 0,
         "tcp probe :" + closed + ": dial tcp 127.0.0.1:" + closed + ": connection refused"},
        {"tcp port out of range", R"([{"type":"tcp","port":70000}])", 0,
         "tcp probe :70000: dial tcp 127.0.0.1:70000: invalid port"},
        {"unknown types are skipped", R"([{"type":"HTTP","url":"http://127.0.0.1:1/"},{"type":"udp","port":1}])", 0,
         ""},
        {"http 200", R"([{"type":"http","url":")" + http.url("/ok") + R"("}])", 0, ""},
        {"http 399 passes", R"([{"type":"http","url":")" + http.url("/399") + R"("}])", 0, ""},
        {"http 400 fails", R"([{"type":"http","url":")" + http.url("/400") + R"("}])", 0,
         "http probe " + http.url("/400") + ": 400"},
        {"ten redirects are followed", R"([{"type":"http","url":")" + http.url("/hop") + R"("}])", 10, ""},
        {"the eleventh is not", R"([{"type":"http","url":")" + http.url("/hop") + R"("}])", 11,
         "http probe " + http.url("/hop") + ": get http://127.0.0.1:" + open + "/hop*: stopped after 10 redirects"},
        {"http without a server", R"([{"type":"http","url":"http://127.0.0.1:)" + closed + R"(/"}])", 0,
         "http probe http://127.0.0.1:" + closed + "/: *connection refused"},
        {"probes in order, the first failure counts",
         R"([{"type":"http","url":")" + http.url("/ok") + R"("},{"type":"tcp","port":)" + closed +
             R"(},{"type":"http","url":")" + http.url("/400") + R"("}])",
         0, "tcp probe :" + closed + ":*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the requests of an earlier redirect case have counted
        // it down, below zero when the chain was followed to its end.
        redirects_left = c.redirects;
        Verdict v = rig_->rec->healthy(Context::background(), with_probes(c.probes));
        if (c.reason.empty()) {
            EXPECT_TRUE(v.ok) << v.reason;
            EXPECT_EQ(v.reason, "");
        } else {
            EXPECT_FALSE(v.ok);
            const auto star = c.reason.find('*');
            if (star == std::string::npos) {
                EXPECT_EQ(v.reason, c.reason);
            } else {
                // The text before the '*' must begin the reason and the text after it must end it.
                // When the '*' comes last, the second part is empty and the suffix check passes by
                // itself.
                EXPECT_TRUE(v.reason.starts_with(c.reason.substr(0, star))) << v.reason;
                EXPECT_TRUE(v.reason.ends_with(c.reason.substr(star + 1))) << v.reason;
            }
        }
    }
}

// Probe targets that answer without end, redirect without end or never answer: each
// probe ends within its own time limit, and what it holds stays small: a body it does
// not need is never read.
TEST_F(GateTest, HostileProbeTargetsAreBoundedInTimeAndMemory) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    // 64 KiB is 65536 bytes, hexadecimal 10000, which is the chunk size announced for
    // /gib-chunked. Changing this length means changing that number too.
    const std::string block(64 << 10, 'x');
    HttpStub fast(
        [](const std::string& target) -> std::string {
            if (target == "/loop") return HttpStub::reply(302, "/loop");
            if (target == "/slow-loop") {
                // Six answers take 900 ms and the seventh would come after 1050 ms, so the probe's
                // one second runs out before the limit of ten redirects can be reached.
                std::this_thread::sleep_for(150ms);
                return HttpStub::reply(307, "slow-loop");
            }
            if (target == "/gib") return "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
            if (target == "/gib-chunked") return "HTTP/1.1 503 X\r\nTransfer-Encoding: chunked\r\n\r\n";
            if (target == "/until-close") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            // The header line is left open and the blocks that follow carry no line end, so the
            // head keeps growing until the client's size limit stops it.
            if (target == "/endless-head") return "HTTP/1.1 200 OK\r\nX-Pad: ";
            return HttpStub::reply(404);
        },
        [&](const std::string& target, std::uint64_t sent) -> std::string {
            // Puts an end to what the stub sends, even to a client that would read everything.
            if (sent >= kGiB) return "";
            if (target == "/gib-chunked") return "10000\r\n" + block + "\r\n";
            return target == "/loop" || target == "/slow-loop" ? "" : block;
        });
    // Every line is complete and arrives after a short pause, so a limit on single reads would not
    // fire. At 11 bytes every 50 ms, about 220 bytes arrive in a second, so it must be the time
    // limit for the whole probe that ends this case.
    HttpStub trickle([](const std::string&) { return "HTTP/1.1 200 OK\r\n"; },
                     [](const std::string&, std::uint64_t) { return std::string("X-Slow: 1\r\n"); }, 50ms);
    ravo::test::SilentPort silent;

    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const struct {
        std::string name;
        std::string url;
        std::string reason;  // empty: passes; a '*' stands for anything
    } cases[] = {
        {"redirects to itself forever", fast.url("/loop"), "http probe " + fast.url("/loop") + ": *stopped after 10 redirects"},
        {"redirects slower than the probe's time", fast.url("/slow-loop"),
         "http probe " + fast.url("/slow-loop") + ": *deadline exceeded"},
        {"a gigabyte of body after a 200 is not read", fast.url("/gib"), ""},
        {"a gigabyte of chunks after a 503 is not read", fast.url("/gib-chunked"),
         "http probe " + fast.url("/gib-chunked") + ": 503"},
        {"an endless body until the connection closes", fast.url("/until-close"), ""},
        {"a head that never ends", fast.url("/endless-head"),
         "http probe " + fast.url("/endless-head") + ": *header limit exceeded"},
        {"a head trickled a line at a time", trickle.url("/"), "http probe " + trickle.url("/") + ": *deadline exceeded"},
        {"taken in and never answered", silent_url, "http probe " + silent_url + ": *deadline exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = with_probes(R"([{"type":"http","url":")" + c.url + R"(","timeout_s":1}])");
        const auto began = Clock::now();
        // Created after the content was built, so that its allocations do not count towards the
        // probe's peak.
        ravo::test::HeapPeak heap;
        const Verdict v = rig_->rec->healthy(Context::background(), k);
        const auto took = Clock::now() - began;
        if (c.reason.empty()) {
            EXPECT_TRUE(v.ok) << v.reason;
        } else {
            EXPECT_FALSE(v.ok);
            // The 503 case has no '*', so `star` is npos: the prefix is then the whole text, and
            // npos + 1 wraps to 0, which makes the suffix the whole text as well.
            const auto star = c.reason.find('*');
            EXPECT_TRUE(v.reason.starts_with(c.reason.substr(0, star))) << v.reason;
            EXPECT_TRUE(v.reason.ends_with(c.reason.substr(star + 1))) << v.reason;
        }
        // Bounds, not speeds: the probe's second with room for a loaded machine, and far
        // less memory than any of these bodies.
        EXPECT_LT(took, 4s);
        // The bound is 2 MiB, 1/512 of the gigabyte that the large bodies offer.
        EXPECT_LT(heap.rise(), 2u << 20) << "the probe held this much at its peak";
    }
}

TEST_F(GateTest, StablePeriodStartsAgainAfterAFailingCheck) {
    // Checks are 200 ms apart; the stable period is 1 s.
    std::atomic<int> n{0};
    // Holds the failure's time as a raw clock count, so that the handler can pass it through an
    // atomic. Zero means that no check has failed yet.
    std::atomic<Clock::rep> failed_at{0};
    HttpStub flaky([&](const std::string&) {
        // Just the third request fails. At 200 ms apart it comes about 400 ms after the first,
        // inside the stable period that the two passing checks had begun.
        if (++n != 3) return HttpStub::reply(200);
        failed_at = Clock::now().time_since_epoch().count();
        return HttpStub::reply(500);
    });
    auto k = with_probes(R"([{"type":"http","url":")" + flaky.url("/") + R"("}])", 1);
    auto t0 = Clock::now();
    Verdict v = gate(k);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(v.ok) << v.reason;
    // Two passing checks, one failing, then a whole second of passing ones counted from
    // after the failure (checks take longer on a loaded machine, so their number varies).
    EXPECT_GE(flaky.hits(), 3 + 2);
    ASSERT_NE(failed_at.load(), 0);
    // This is what shows the restart: a period still counted from the first check would end about
    // 600 ms after the failure, short of the second required here.
    EXPECT_GE(Clock::now() - Clock::time_point(Clock::duration(failed_at.load())), 1s);
    EXPECT_GE(took, 1s);

    HttpStub steady([](const std::string&) { return HttpStub::reply(200); });
    EXPECT_TRUE(gate(with_probes(R"([{"type":"http","url":")" + steady.url("/") + R"("}])", 0)).ok);
    EXPECT_EQ(steady.hits(), 1) << "the first passing check ends a gate without a stable period";
}

TEST_F(GateTest, TimeoutCancellationAndTheLastReason) {
    const std::string closed = std::to_string(ravo::test::closed_port());
    auto failing = with_probes(R"([{"type":"tcp","port":)" + closed + "}]");
    Verdict v = gate(failing, Rig::fast(), 1s);
    EXPECT_EQ(v.reason, "health gate timed out: tcp probe :" + closed + ": dial tcp 127.0.0.1:" + closed +
                            ": connection refused");

    // A passing release whose stable period outlasts the gate: nothing after the colon.
    v = gate(with_probes("null", 3600), Rig::fast(), 1s);
    EXPECT_EQ(v.reason, "health gate timed out: ");

    // With no time at all the gate reports a timeout even for content that passed it during the
    // suite's setup.
    v = gate(*content_, Rig::fast(), 0s);
    EXPECT_EQ(v.reason, "health gate timed out: ");

    // Cancellation ends the wait between checks long before the pause would.
    Pacing slow = Rig::fast();
    // The closed port fails the first check, which sends the gate into an hour's pause under a
    // two-hour limit. Neither can end within the 60 s allowed below, so a quick return must come
    // from the cancellation.
    slow.gate_pause = 1h;
    Reconciler rec(*rig_->eng, log::discard(), rig_->dir / "state", rig_->dir / "apps", 2h, slow);
    auto scope = with_cancel(Context::background());
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        scope.cancel();
    });
    auto t0 = Clock::now();
    v = rec.wait_healthy(scope.ctx, failing);
    // The thread uses `scope` by reference and must finish before the test leaves; a joinable
    // thread that is destroyed ends the program.
    canceller.join();
    EXPECT_EQ(v.reason, "cancelled");
    EXPECT_LT(Clock::now() - t0, 60s);
}

TEST_F(GateTest, ContainerStatesAndListedServices) {
    // Every container runs; "checked" turns healthy within a few seconds.
    EXPECT_TRUE(gate(*content_).ok);

    Content missing = *content_;
    // No service "db" exists in the Compose file, so the release lists something that has no
    // container, and the reason must name it.
    missing.release->images->push_back(Image{"db", "", ""});
    EXPECT_EQ(rig_->rec->healthy(Context::background(), missing).reason, "db not started");

    Content other = *content_;
    // A different slug points the check at a project that was never brought up, which gives a
    // reason of its own instead of naming a service.
    other.release->application.slug = slug_ + "-none";
    EXPECT_EQ(rig_->rec->healthy(Context::background(), other).reason, "no containers");

    docker::Engine dead(rig_->dir / "no-daemon.sock");
    Reconciler rec(dead, log::discard(), rig_->dir / "state", rig_->dir / "apps", 1s);
    EXPECT_TRUE(rec.healthy(Context::background(), *content_).reason.starts_with("docker: "));
}

TEST_F(GateTest, ContainersAndLogsOfTheDesiredProject) {
    Reconciler rec(*rig_->eng, log::discard(), rig_->dir / "state", rig_->dir / "apps", 1s);
    records::DesiredState ds;
    ds.version = 1;
    ds.content.bytes = encode_content(*content_);
    // This reconciler has applied nothing itself. The desired state tells it which project to
    // report on, so it is set before containers, logs and diagnostics are asked for.
    ASSERT_TRUE(rec.set(ds));
    // Waits until "checked" is healthy, since the list below expects that exact health value.
    ASSERT_TRUE(gate(*content_).ok);

    auto list = rec.containers(Context::background());
    ASSERT_EQ(list.size(), 2u);
    // Keyed by service, so the checks do not depend on the order of the list.
    std::map<std::string, records::Container> by;
    for (auto& c : list) by[c.service] = c;
    for (const auto& [svc, health] : {std::pair{"web", "none"}, std::pair{"checked", "healthy"}}) {
        SCOPED_TRACE(svc);
        const auto& c = by[svc];
        // The Engine API gives container names with a leading slash, which must not reach the
        // record.
        EXPECT_EQ(c.name.find('/'), std::string::npos) << c.name;
        EXPECT_NE(c.name.find(svc), std::string::npos) << c.name;
        // As written on Docker, in its normal form on Podman.
        EXPECT_EQ(docker::parse_reference(c.image).value_or(docker::Reference{}).full(), "docker.io/ravo-test/busybox:latest")
            << c.image;
        EXPECT_EQ(c.state, "running");
        EXPECT_EQ(c.health, health);
        EXPECT_EQ(c.restarts, 0);
        EXPECT_TRUE(parse_rfc3339(c.since).has_value()) << c.since;
    }

    auto logs = rec.logs(Context::background(), 10);
    ASSERT_TRUE(logs.status) << logs.text;
    EXPECT_NE(logs.text.find("web says hello"), std::string::npos) << logs.text;

    auto d = rec.diagnostics(Context::background());
    EXPECT_TRUE(d.docker_ok);
    // An absent value becomes an empty string, so one check covers both a missing and an empty
    // field.
    EXPECT_FALSE(d.docker_version.value_or("").empty());
    EXPECT_FALSE(d.os.value_or("").empty());
    EXPECT_NE(d.compose_ps.value_or("").find(slug_), std::string::npos) << d.compose_ps.value_or("");
}

}  // namespace
}  // namespace ravo::reconcile::test
