/*
 * Drives the control-plane client over real sockets against a fake worker on loopback, and covers
 * starting a pairing, polling it, downloading artifacts and how each call fails. A test scripts
 * the worker with a reply handler or a fault at one step, builds a client from the worker's URL,
 * makes a blocking call, then checks both the answer and what the worker recorded. Table tests
 * keep one worker and swap its handler for each row, so the newest recorded request belongs to the
 * current row. The worker has to exist before the client, since its URL holds the port. The name
 * lookup is replaced through a free function, so that override has to be undone when its test
 * ends.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "cloud_test_util.h"
#include "fakes/sockets.h"

namespace ravo::test {
namespace {

using cloud::kErrPairingExpired;

// The JSON is joined by hand so that a row can add or leave out members. The default adds an
// interval of 5; an empty `extra` also drops the comma, which leaves a valid object with no
// poll_interval_s at all.
std::string start_body(std::string_view extra = R"("poll_interval_s":5)") {
    return R"({"code":"ab12cd","poll_token":"t1","expires_at":"2026-01-02T03:04:05Z")" +
           (extra.empty() ? std::string() : "," + std::string(extra)) + "}";
}

TEST(ClientTest, PairingPathFollowsTheBaseUrlWithoutItsTrailingSlashes) {
    FakeWorker w;
    w.on_http([](const HttpRequest&) { return HttpReply{200, start_body()}; });
    // Slashes are stripped only from the end, so a path inside the base URL survives: "/prefix//"
    // becomes "/prefix", and the request goes to "/prefix/agent/v1/pair".
    const struct {
        std::string suffix;
        std::string target;
    } cases[] = {{"", "/agent/v1/pair"}, {"/", "/agent/v1/pair"}, {"///", "/agent/v1/pair"},
                 {"/prefix//", "/prefix/agent/v1/pair"}};
    for (const auto& c : cases) {
        auto client = make_client(w.url() + c.suffix);
        EXPECT_EQ(client.base_url().back() == '/', false) << c.suffix;
        // Default-constructed hardware and inventory are enough here, because only the request's
        // target is checked.
        auto st = client.start_pairing(Context::background(), {}, {});
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(w.requests().back().target, c.target) << c.suffix;
    }
}

TEST(ClientTest, PairingRequestCarriesHardwareAndInventoryWithTheClientsVersionAndNoCredential) {
    FakeWorker w;
    w.on_http([](const HttpRequest&) { return HttpReply{201, start_body()}; });
    auto client = make_client(w.url());
    // Positional initialisation: model, serial, arch, memory_mb and storage, in the order in which
    // the expected body lists them.
    records::Hardware hw{"Pi 4", "abc", "arm64", 1024, "microsd"};
    records::Inventory inv;
    inv.hostname = "dev-box";
    // A stale version on purpose. The expected body holds the version make_client gave the client,
    // which shows that the client overwrites this member instead of passing it on.
    inv.agent_version = "0.0.1-old";
    inv.cpus = 4;
    auto st = client.start_pairing(Context::background(), hw, inv);
    ASSERT_TRUE(st) << st.error().message();

    // A copy of the first request. at(0) throws if nothing arrived, which fails the test instead
    // of reading past the end.
    const auto req = w.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "");
    // Compared as exact text, so the order of the members counts, and so does sending unset
    // strings as "" instead of leaving them out. A new inventory or hardware member has to be
    // added here too.
    EXPECT_EQ(req.body,
              R"({"hardware":{"model":"Pi 4","serial":"abc","arch":"arm64","memory_mb":1024,"storage":"microsd"},)"
              R"("inventory":{"hostname":"dev-box","os":"","os_version":"","kernel":"","arch":"","docker_version":"",)"
              R"("compose_version":"","agent_version":"2026.09.05-local","cpus":4}})");
    EXPECT_EQ(st->code, "ab12cd");
    EXPECT_EQ(st->poll_token, "t1");
    // Formatting the parsed time back must give the text the worker sent, so this covers the
    // parsing of expires_at.
    EXPECT_EQ(format_rfc3339(st->expires_at), "2026-01-02T03:04:05Z");
}

TEST(ClientTest, PairingStartAnswers) {
    // The interval is held to 1..60 seconds, and a missing, zero or negative one becomes 3. Thus 1
    // and 60 stay, 61 becomes 60, -4 becomes 3, and the two 64-bit extremes show that the clamping
    // does not wrap. Only 200 and 201 are accepted: 204 fails although it is a 2xx, and 500 fails
    // although its body is valid. An error of "*" accepts whatever text the failure has.
    const struct {
        int status;
        std::string body;
        std::string error;         // "" for success
        std::int64_t interval = 0;  // expected on success
    } cases[] = {
        {200, start_body(), "", 5},
        {201, start_body(), "", 5},
        {200, start_body(R"("poll_interval_s":1)"), "", 1},
        {200, start_body(""), "", 3},
        {200, start_body(R"("poll_interval_s":0)"), "", 3},
        {200, start_body(R"("poll_interval_s":-4)"), "", 3},
        {200, start_body(R"("poll_interval_s":-9223372036854775808)"), "", 3},
        {200, start_body(R"("poll_interval_s":60)"), "", 60},
        {200, start_body(R"("poll_interval_s":61)"), "", 60},
        {200, start_body(R"("poll_interval_s":86400)"), "", 60},
        {200, start_body(R"("poll_interval_s":9223372036854775807)"), "", 60},
        {200, start_body() + " trailing text is not read", "", 5},
        {204, "", "pair: HTTP 204"},
        {500, start_body(), "pair: HTTP 500"},
        {200, "not json", "*"},
        {200, R"({"code":"x","expires_at":"yesterday"})", "*"},
        {200, R"({"code":7})", "*"},
    };
    FakeWorker w;
    auto client = make_client(w.url());
    for (const auto& c : cases) {
        // The handler refers to the row instead of copying it. The table is declared before the
        // worker and so is destroyed after it, which keeps the reference valid for as long as the
        // handler can run.
        w.on_http([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        auto st = client.start_pairing(Context::background(), {}, {});
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the next check dereferences the result, and that
            // needs a value.
            ASSERT_TRUE(st) << c.status << " " << c.body << ": " << st.error().message();
            EXPECT_EQ(st->poll_interval_s, c.interval) << c.body;
        } else {
            ASSERT_FALSE(st) << c.status << " " << c.body;
            if (c.error != "*") {
                EXPECT_EQ(st.error().message(), c.error);
            }
        }
    }
}

TEST(ClientTest, PollAnswers) {
    // The status decides first and the body is read only for 200: a 202 stays pending even when
    // its body carries credentials. 404 and 410 both mean expired, while 401 is an ordinary error.
    // A 200 must hold a non-empty device_id and device_token, and an empty string counts as
    // missing.
    const struct {
        int status;
        std::string body;
        std::string outcome;  // "complete", "pending", "expired" or an error text ("*": any)
    } cases[] = {
        {200, R"({"device_id":"d1","device_token":"s3cret"})", "complete"},
        {202, R"({"device_id":"d1","device_token":"s3cret"})", "pending"},
        {202, "", "pending"},
        {404, "", "expired"},
        {410, "", "expired"},
        {401, "", "poll: HTTP 401"},
        {500, "", "poll: HTTP 500"},
        {200, "{not json", "*"},
        {200, R"({"device_id":5})", "*"},
        {200, R"({"device_id":"","device_token":"s3cret"})", "poll: answer without device_id"},
        {200, R"({"device_id":"d1"})", "poll: answer without device_token"},
        {200, R"({"device_id":"d1","device_token":""})", "poll: answer without device_token"},
        {200, "{}", "poll: answer without device_id and device_token"},
    };
    FakeWorker w;
    auto client = make_client(w.url());
    for (const auto& c : cases) {
        w.on_http([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        auto st = client.poll_pairing(Context::background(), "t1");
        if (c.outcome == "complete") {
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_TRUE(st->complete);
            EXPECT_EQ(st->device_id, "d1");
            EXPECT_EQ(st->device_token, "s3cret");
        } else if (c.outcome == "pending") {
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_FALSE(st->complete);
            // The credentials in the first 202 row's body must not leak into a pending answer.
            EXPECT_EQ(st->device_id, "");
            EXPECT_EQ(st->device_token, "");
        } else if (c.outcome == "expired") {
            ASSERT_FALSE(st) << c.status;
            // Checked by identity as well as by text, since callers tell an expired code from
            // other failures with is(). The branch for other errors checks the reverse.
            EXPECT_TRUE(is(st.error(), kErrPairingExpired));
            EXPECT_EQ(st.error().message(), "pairing code expired");
        } else {
            ASSERT_FALSE(st) << c.status << " " << c.body;
            EXPECT_FALSE(is(st.error(), kErrPairingExpired));
            if (c.outcome != "*") {
                EXPECT_EQ(st.error().message(), c.outcome);
            }
        }
    }
    // Runs over the requests of every row, so the rules for the request itself hold whatever the
    // worker answered.
    for (const auto& req : w.requests()) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, "/agent/v1/pair/t1");
        EXPECT_EQ(req.body, "");
        EXPECT_EQ(req.header("Authorization"), "");
    }
}

// The token comes from the network; whatever it holds, it names one path segment.
TEST(ClientTest, PollTokenStaysOnePathSegment) {
    // Letters, digits and "-", "_", ".", "~" pass unchanged; the other characters here are
    // percent-encoded. "../../admin" keeps its dots but loses its slashes to %2F, so it stays a
    // single segment and cannot climb. CR and LF become %0D%0A, so the text after them cannot
    // start a header of its own.
    const struct {
        std::string token;
        std::string target;
    } cases[] = {
        {"Ab-1_2.3~", "/agent/v1/pair/Ab-1_2.3~"},
        {"a/b?c", "/agent/v1/pair/a%2Fb%3Fc"},
        {"../../admin", "/agent/v1/pair/..%2F..%2Fadmin"},
        {"x#y z", "/agent/v1/pair/x%23y%20z"},
        {"a\r\nX-Injected: 1", "/agent/v1/pair/a%0D%0AX-Injected%3A%201"},
    };
    FakeWorker w;
    // A 202 makes the poll succeed as pending without a body, so each row reaches the check of its
    // target.
    w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
    auto client = make_client(w.url());
    for (const auto& c : cases) {
        auto st = client.poll_pairing(Context::background(), c.token);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(w.requests().back().target, c.target);
        EXPECT_EQ(w.requests().back().header("X-Injected"), "");
    }
}

// Whoever holds the poll token collects the device token: a poll that fails without an
// answer names the poll path with the token masked, and the error is still the one it was.
TEST(ClientTest, FailedPollErrorHoldsNoPollToken) {
    enum class Fault { refused, stalled, dropped };
    const struct {
        Fault fault;
        const ErrorId* id;  // recognised through the masking, when not null
    } faults[] = {{Fault::refused, nullptr}, {Fault::stalled, &kDeadlineExceeded}, {Fault::dropped, nullptr}};
    // The last two tokens contain characters that change under escaping, so their raw and escaped
    // forms differ: "se/cr?et#7" travels as "se%2Fcr%3Fet%237". Both forms are searched for below.
    const std::string tokens[] = {"secret-poll-7", "se/cr?et#7", "s e%c"};
    for (const auto& f : faults) {
        // Held in an optional so that the refused case can destroy the worker while the test goes
        // on using its URL; nothing listens on that port any more.
        std::optional<FakeWorker> w(std::in_place);
        const std::string url = w->url();
        if (f.fault == Fault::refused) w.reset();
        if (f.fault == Fault::stalled) w->fault(Step::response, Action::stall);
        if (f.fault == Fault::dropped) w->fault(Step::response, Action::drop);
        cloud::Timeouts t = short_timeouts();
        // The stalled worker costs the full time-out once for each of the three tokens, so it is
        // kept short.
        t.pairing = 300ms;
        auto client = make_client(url + "/base", t);
        for (const auto& token : tokens) {
            auto st = client.poll_pairing(Context::background(), token);
            ASSERT_FALSE(st) << token;
            std::string all;
            // Collects the text of the whole chain of inner errors, because a token masked in the
            // outer message could still show in a wrapped one.
            for (const Error* e = &st.error(); e != nullptr; e = e->inner()) all += e->message() + "\n";
            // The base path and the fixed part of the route stay readable; only the last segment
            // is replaced.
            EXPECT_NE(st.error().message().find(url + "/base/agent/v1/pair/***"), std::string::npos) << all;
            EXPECT_EQ(all.find(token), std::string::npos) << all;
            EXPECT_EQ(all.find(http::escape_segment(token)), std::string::npos) << all;
            if (f.id != nullptr) {
                EXPECT_TRUE(is(st.error(), *f.id)) << all;
            }
        }
    }
}

TEST(ClientTest, DownloadKeepsTheBodyUpToTheLimit) {
    const std::string body(1000, 'x');
    // Reaching the limit cuts the body and is not an error: 1000 bytes with a limit of 999 give
    // 999, and a limit of 0 gives an empty body. A limit above the size gives what there is.
    const struct {
        bool until_close;
        std::int64_t limit;
        std::size_t want;
    } cases[] = {
        {false, 1000, 1000}, {false, 999, 999}, {false, 5000, 1000}, {false, 0, 0},
        {true, 1000, 1000},  {true, 999, 999},  {true, 5000, 1000},
    };
    for (bool tls : {true, false}) {
        FakeWorker w(FakeWorker::Options{.tls = tls});
        // A base URL that cannot be reached shows that download takes its full URL as given and
        // does not touch the base.
        auto client = make_client("https://unused.invalid");
        for (const auto& c : cases) {
            w.on_http([&](const HttpRequest&) { return HttpReply{200, body, c.until_close}; });
            auto got = client.download(Context::background(), w.url() + "/files/agent?sig=1", c.limit);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, body.substr(0, c.want)) << "limit " << c.limit << " until_close " << c.until_close;
        }
        const auto req = w.requests().back();
        EXPECT_EQ(req.target, "/files/agent?sig=1");
        // Nothing else may go along, since the host of an artifact need not be the control plane:
        // no credential, no client version. The count is asserted first because the next line
        // indexes the list.
        ASSERT_EQ(req.headers.size(), 1u) << "only the Host header";
        EXPECT_EQ(req.headers[0].first, "Host");
    }
}

TEST(ClientTest, DownloadFailsOnEveryStatusButOk) {
    FakeWorker w;
    auto client = make_client(w.url());
    // 206 is refused even though it carries content, as a partial body would pass for the whole
    // artifact. The 304 is sent without a body because HTTP allows it none.
    for (int status : {206, 304, 404, 500}) {
        w.on_http([&](const HttpRequest&) { return HttpReply{status, status == 304 ? "" : "body"}; });
        auto got = client.download(Context::background(), w.url() + "/m.json", 100);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "download: HTTP " + std::to_string(status));
    }
}

// Artifacts behind redirects: up to ten are followed, whatever form the Location takes,
// with the limit and the time-out over the whole chain; an eleventh, a move from https
// to http and a Location that is no URL fail with a reason. Every URL and Location carries
// a signed link's query, which no error repeats.
TEST(ClientTest, DownloadFollowsRedirects) {
    FakeWorker w;
    FakeWorker plain(FakeWorker::Options{.tls = false});
    plain.on_http([](const HttpRequest&) { return HttpReply{200, "plain"}; });
    const std::string body = "the artifact";
    // "/hop/<n>" redirects to hop n-1, hop 0 being the artifact. The redirect statuses and
    // the forms of the Location take turns along the chain.
    std::atomic<int> delay_ms{0};
    // Runs for every request, the artifact's included, so the delay adds up along a chain.
    w.on_http([&](const HttpRequest& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        if (r.target == "/files/agent?sig=abc") return HttpReply{200, body};
        if (r.target == "/to-plain?sig=p1") {
            return HttpReply{302, "", false, {{"Location", plain.url() + "/x?sig=p2"}}};
        }
        if (r.target == "/to-nowhere?sig=n1") {
            return HttpReply{302, "", false, {{"Location", "https://bad host/?sig=n2"}}};
        }
        // A Location resolved to the wrong path ends here, and the row then fails with HTTP 404
        // instead of passing by chance.
        if (!r.target.starts_with("/hop/")) return HttpReply{404, "not found"};
        // Skips the five characters of "/hop/"; stoi stops at the "?", so "/hop/11?sig=h11" gives
        // 11.
        const int n = std::stoi(r.target.substr(5));
        const int status = std::array{301, 302, 303, 307, 308}[n % 5];
        // Hop 1 leads to the artifact, so "/hop/n" takes exactly n redirects. From hop 11, ten
        // redirects lead to hop 1, and the one it answers with would be the eleventh, which is why
        // the expected error names "/hop/1".
        const std::string next = n == 1 ? std::string("/files/agent?sig=abc")
                                        : "/hop/" + std::to_string(n - 1) + "?sig=h" + std::to_string(n - 1);
        std::string loc;
        switch (n % 5) {
            case 0: loc = next; break;                        // absolute path
            case 1: loc = w.url() + next; break;              // absolute URL
            case 2: loc = "//127.0.0.1:" + std::to_string(w.port()) + next; break;  // same scheme
            // From "/hop/3" this is "./../../../hop/2". The first ".." leaves "/hop/", and the
            // surplus ones are dropped at the root, which gives "/hop/2".
            case 3: loc = "./../../.." + next; break;         // relative, climbing past the root
            // Used by hops 4 and 9: "../hop/3" resolved against "/hop/4" gives "/hop/3". The
            // leading slash is cut off because it would double the one after "..".
            default: loc = "../" + next.substr(1); break;     // relative, up from /hop/
        }
        // The redirect's own body is never part of the download.
        return HttpReply{status, std::string(5000, 'r'), false, {{"Location", loc}}};
    });
    // The time-out covers the whole chain: six hops of 700 ms outlast 3 s, one alone does
    // not. The other rows only need it out of the way, whatever eleven TLS hops take on a
    // loaded machine.
    auto t = short_timeouts();
    t.download = 3s;
    auto tight = make_client(w.url(), t);
    // make_client takes the limits by value, so raising this one leaves the first client at 3 s.
    t.download = 60s;
    auto roomy = make_client(w.url(), t);

    // In the slow row the requests for hops 5 to 1 and the artifact take 6 x 0.7 = 4.2 s against 3
    // s. Which hop is under way at the deadline depends on timing, hence the "*" in its place.
    const struct {
        std::string path;
        std::int64_t limit;
        int delay_ms;
        std::string want;  // the body, or the error's text ('*' stands for anything)
    } cases[] = {
        {"/files/agent?sig=abc", 100, 0, body},
        {"/hop/1", 100, 0, body},
        {"/hop/10", 100, 0, body},
        {"/hop/10", 3, 0, body.substr(0, 3)},
        {"/hop/11?sig=h11", 100, 0, "get " + w.url() + "/hop/1: stopped after 10 redirects"},
        {"/hop/5?sig=h5", 100, 700, "get " + w.url() + "/hop/*: context deadline exceeded"},
        {"/to-plain?sig=p1", 100, 0,
         "get " + w.url() + "/to-plain: redirect to " + plain.url() + "/x refused: it leaves https"},
        {"/to-nowhere?sig=n1", 100, 0, "get " + w.url() + "/to-nowhere: redirect: url: invalid character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        delay_ms = c.delay_ms;
        auto& client = c.delay_ms ? tight : roomy;
        auto got = client.download(Context::background(), w.url() + c.path, c.limit);
        std::string streamed;
        // The same row again through the streaming form, which must give the same bytes or the
        // same error. Returning an empty Status from the sink lets the transfer go on.
        auto st = client.download_to(Context::background(), w.url() + c.path, c.limit, [&](std::string_view b) {
            streamed.append(b);
            return Status{};
        });
        const auto star = c.want.find('*');
        for (const auto& err : {got ? std::optional<Error>() : got.error(), st ? std::optional<Error>() : st.error()}) {
            // Tells success rows from error rows: with a limit of 100 the cut is the whole body,
            // with 3 it is "the". The error texts start with "get " and so match neither.
            if (c.want == body.substr(0, c.limit)) {
                EXPECT_FALSE(err) << err->message();
            } else if (!err) {
                ADD_FAILURE() << "succeeded";
            } else if (star == std::string::npos) {
                // These texts hold no "sig=", so equality already rules out a repeated query; the
                // wildcard branch has to search for it.
                EXPECT_EQ(err->message(), c.want);
            } else {
                EXPECT_TRUE(err->message().starts_with(c.want.substr(0, star)) &&
                            err->message().ends_with(c.want.substr(star + 1)))
                    << err->message();
                EXPECT_EQ(err->message().find("sig="), std::string::npos) << err->message();
            }
        }
        if (got) {
            EXPECT_EQ(*got, c.want);
        }
        if (st) {
            EXPECT_EQ(streamed, c.want);
        }
    }
    // The refusal must come before any request is sent to the http address, not after its answer.
    EXPECT_TRUE(plain.requests().empty()) << "a download left https";
}

// The test's own answers to name lookups, for as long as it lives.
class ScopedLookup {
public:
    // Answers only for "localhost", in the order given, which is the order of addresses the client
    // is offered. Any other name resolves to an empty list.
    explicit ScopedLookup(std::vector<std::string> localhost) {
        http::set_lookup([addresses = std::move(localhost)](const std::string& host) {
            return host == "localhost" ? addresses : std::vector<std::string>{};
        });
    }
    ~ScopedLookup() { http::set_lookup({}); }
    // Not copyable, because a copy's destructor would clear the lookup while the original still
    // relies on it.
    ScopedLookup(const ScopedLookup&) = delete;
    ScopedLookup& operator=(const ScopedLookup&) = delete;
};

// A name whose first addresses swallow every packet (IPv6 offered but its route
// broken): pairing, downloads and sessions all reach the worker on a later address well
// within their time-outs. When none answers, the call ends at its time-out.
TEST(ClientTest, AddressesThatNeverAnswerArePassedOver) {
    const struct {
        const char* what;
        std::vector<std::string> addresses;  // 127.0.0.1 is the worker; the others are dead
    } cases[] = {
        {"a dead IPv6 address first", {"::1", "127.0.0.1"}},
        {"two dead addresses first", {"127.0.0.2", "::1", "127.0.0.1"}},
        {"only dead addresses", {"::1", "127.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker w;
        // POST is the pairing call and anything else is the download, so one handler serves both.
        w.on_http([](const HttpRequest& r) {
            return r.method == "POST" ? HttpReply{200, start_body()} : HttpReply{200, "artifact"};
        });
        std::vector<std::unique_ptr<DeadAddress>> dead;
        bool live = false;
        for (const auto& a : c.addresses) {
            if (a == "127.0.0.1") {
                live = true;
            } else {
                // The dead addresses use the worker's port, since a lookup supplies addresses only
                // and the port comes from the URL. They are kept in the vector so that they last
                // through the calls.
                dead.push_back(std::make_unique<DeadAddress>(a, w.port()));
            }
        }
        ScopedLookup names(c.addresses);
        auto t = short_timeouts();  // 2 s for each call
        // With no live address both calls run to their time-outs, so these are shortened.
        if (!live) t.pairing = t.download = 1s;
        auto client = make_client(w.url("localhost"), t);

        auto began = Clock::now();
        auto start = client.start_pairing(Context::background(), {}, {});
        // Taken before the download starts, so that it measures the pairing call alone.
        const auto took = Clock::now() - began;
        auto got = client.download(Context::background(), w.url("localhost") + "/files/agent", 100);
        if (live) {
            ASSERT_TRUE(start) << start.error().message();
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, "artifact");
            // The one-hour heartbeat keeps periodic reports out of the test. The object refers to
            // the client and joins its thread on destruction, so it has to go before the client
            // does, as it does at the end of this block.
            RunningSession run(client, std::make_shared<RecordingHandler>(), 1h);
            EXPECT_NE(run.session(), nullptr) << run.result(0ms).value_or(Error("")).message();
            EXPECT_EQ(w.sessions(), 1);
        } else {
            ASSERT_FALSE(start);
            EXPECT_TRUE(is(start.error(), kDeadlineExceeded)) << start.error().message();
            // The text names the host and port from the URL, not one of the addresses tried.
            EXPECT_EQ(start.error().message(), "post https://localhost:" + std::to_string(w.port()) +
                                                   "/agent/v1/pair: connect localhost:" + std::to_string(w.port()) +
                                                   ": context deadline exceeded");
            EXPECT_LT(took, t.pairing + 1s);
            EXPECT_FALSE(got);
        }
    }
}

TEST(ClientTest, CallsThatCannotBeFormedFail) {
    FakeWorker w;
    // Building a client from a malformed base does not fail; the error comes from each call that
    // uses the base.
    auto bad_base = make_client("https://work er.example");
    EXPECT_FALSE(bad_base.start_pairing(Context::background(), {}, {}));
    EXPECT_FALSE(bad_base.poll_pairing(Context::background(), "t"));
    auto client = make_client(w.url());
    // In turn: empty, no scheme, a scheme other than http or https, an unclosed IPv6 bracket, a
    // port above 65535, user information, a line break and an empty host.
    for (const char* url : {"", "not a url", "ftp://x/y", "https://[::1/x", "https://x:99999/", "https://u:p@x/",
                            "https://x/a\nb", "https:///path"}) {
        auto got = client.download(Context::background(), url, 10);
        EXPECT_FALSE(got) << url;
    }
    EXPECT_TRUE(w.requests().empty());
}

TEST(ClientTest, UnreachableWorkerIsAnError) {
    std::string url;
    {
        // The inner scope ends the worker and leaves its URL, so the client dials a port that has
        // just been closed.
        FakeWorker w;
        url = w.url();
    }
    auto client = make_client(url);
    auto st = client.start_pairing(Context::background(), {}, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("connect"), std::string::npos) << st.error().message();
}

// A worker that stops answering at any step is given up on at the call's time-out, and
// a cancellation ends the call at once.
TEST(ClientTest, StalledWorkerMeetsTheTimeOutOrTheCancellation) {
    for (Step step : {Step::accept, Step::tls, Step::request, Step::response}) {
        FakeWorker w;
        w.fault(step, Action::stall);
        cloud::Timeouts t = short_timeouts();
        // Only the pairing limit is lowered. The download keeps its 2 s, so ending within 1 s
        // below can only come from the cancellation at 100 ms.
        t.pairing = 300ms;
        auto client = make_client(w.url(), t);

        auto began = Clock::now();
        auto st = client.poll_pairing(Context::background(), "t1");
        ASSERT_FALSE(st);
        EXPECT_TRUE(is(st.error(), kDeadlineExceeded)) << st.error().message();
        EXPECT_LT(Clock::now() - began, 2s);

        auto scope = with_cancel(Context::background());
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            scope.cancel();
        });
        began = Clock::now();
        auto got = client.download(scope.ctx, w.url() + "/x", 10);
        // Joined before the assertion, because a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        canceller.join();
        ASSERT_FALSE(got);
        EXPECT_TRUE(is(got.error(), kCanceled)) << got.error().message();
        EXPECT_LT(Clock::now() - began, 1s);
    }
}

TEST(ClientTest, DroppedConnectionAtAnyStepIsAnError) {
    // The same steps as in the stall test, but the connection is closed. Only failure is asked
    // for, not its text, because that may differ with the step reached.
    for (Step step : {Step::accept, Step::tls, Step::request, Step::response}) {
        FakeWorker w;
        w.fault(step, Action::drop);
        auto client = make_client(w.url());
        auto st = client.start_pairing(Context::background(), {}, {});
        EXPECT_FALSE(st);
    }
}

}  // namespace
}  // namespace ravo::test
