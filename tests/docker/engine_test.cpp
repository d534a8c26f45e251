// The Engine against what the real daemon and CLI cannot be made to show on demand: the
// exact request bytes and argument vectors, hangs, error statuses and broken answers.
#include "docker/engine.h"
#include "docker/transport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/process.h"
#include "fakes/fake_engine.h"
#include "support.h"

namespace ravo::docker {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::FakeEngine;
using test::Reply;

// Takes the head up to its first CRLF. With no CRLF in it, find gives npos and the whole string
// comes back.
std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Percent sign, space, slash, ampersand and question mark pass through untouched, so this is not a
// general URL encoder. The project() requests further down carry %26, %23 and %25 on the wire,
// which therefore need more than this function alone.
TEST(EngineTest, UrlEscapeTouchesOnlyTheFilterCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"{}\"[]:=,", "%7B%7D%22%5B%5D%3A%3D%2C"},
        {"% /&?aZ09-. ", "% /&?aZ09-. "},
        {"", ""},
        {R"({"label":["com.docker.compose.project=ravo-app"]})",
         "%7B%22label%22%3A%5B%22com.docker.compose.project%3Dravo-app%22%5D%7D"},
    };
    // The input is printed on failure because the cases carry no names of their own.
    for (const auto& c : cases) EXPECT_EQ(url_escape(c.in), c.out) << c.in;
}

// The image of each service from the standalone docker-compose's "config" output, as that
// program writes it: quoting where YAML needs it, nested keys that are also called "image".
TEST(EngineTest, ConfigImagesReadsWhatComposeConfigPrints) {
    // The expected images are listed in the order the services appear in the YAML. A service left
    // out of the list, such as "built", must yield no entry at all, not one with an empty image.
    struct Case {
        const char* name;
        std::string yaml;
        std::vector<ServiceImage> images;
    } cases[] = {
        {"plain", "services:\n  web:\n    command:\n    - sleep\n    image: nginx\n  db:\n    image: postgres:15\nversion: '3.9'\n",
         {{"web", "nginx"}, {"db", "postgres:15"}}},
        {"the forms users write, kept as written",
         "services:\n  a:\n    image: docker.io/library/redis:7\n  b:\n    image: library/redis\n  c:\n    image: "
         "localhost/app\n  d:\n    image: ghcr.io/Team/App:V1.2\n",
         {{"a", "docker.io/library/redis:7"}, {"b", "library/redis"}, {"c", "localhost/app"}, {"d", "ghcr.io/Team/App:V1.2"}}},
        {"registry with a port and a digest",
         "services:\n  app:\n    image: registry.local:5000/team/app@sha256:" + std::string(64, 'a') + "\n",
         {{"app", "registry.local:5000/team/app@sha256:" + std::string(64, 'a')}}},
        {"quoted", "services:\n  \"yes\":\n    image: \"no\"\n  web:\n    image: 'busybox:1.36'\n",
         {{"yes", "no"}, {"web", "busybox:1.36"}}},
        {"a quote in a tag ('' and \\\")", "services:\n  a:\n    image: 'x:it''s'\n  b:\n    image: \"x:say\\\"so\"\n",
         {{"a", "x:it's"}, {"b", "x:say\"so"}}},
        {"nested image keys and built services",
         "services:\n  built:\n    build:\n      context: /srv/app\n  web:\n    environment:\n      image: \"y\"\n"
         "    image: busybox\n    labels:\n      image: x\n",
         {{"web", "busybox"}}},
        {"outside services", "networks:\n  default:\n    image: nope\nservices:\n  web:\n    image: ok\nvolumes:\n  data:\n    image: nope\n",
         {{"web", "ok"}}},
        {"CRLF line ends", "services:\r\n  web:\r\n    image: nginx\r\n", {{"web", "nginx"}}},
        {"forms it does not write", "services:\n  a:\n    image: &anchor nginx\n  b:\n    image: 'broken\n  c:\n    image:\n",
         {}},
        {"nothing", "", {}},
    };
    // Whole vectors are compared, so an extra entry, a lost one or a changed order fails. The
    // anchor, the unclosed quote and the empty value must each be dropped: passing on their raw
    // text would give a string that is not an image name.
    for (const auto& c : cases) EXPECT_EQ(config_images(c.yaml), c.images) << c.name;
}

// GoogleTest builds a new fixture object for each test, so each gets its own directory and socket
// path. Nothing listens on the path until a test creates a FakeEngine there.
class EngineFakeTest : public ::testing::Test {
protected:
    // Must stay declared before sock, whose initializer uses it: members are initialized in
    // declaration order.
    ravo::test::TempDir dir;
    std::string sock = dir / "docker.sock";
};

// Without a socket named, a silent Docker socket gives way to Podman's when that answers,
// also when its service first has to start (socket activation), within its own bound.
TEST_F(EngineFakeTest, PodmansSocketIsGivenTimeToStart) {
    // Podman's name appears only in the component entry here; Platform.Name holds just an
    // operating system and architecture. A choice that looked for Podman in the platform name
    // would not recognise this answer.
    const std::string podman_version =
        R"({"Platform":{"Name":"linux/amd64/debian-12"},"Components":[{"Name":"Podman Engine","Version":"4.3.1"}],"Version":"4.3.1","ApiVersion":"1.41"})";
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;  // before Podman's answer; negative: none ever
        // Podman's own bound, passed to choose_socket beside Docker's 1s. The case without an
        // answer lowers it to 500ms, so the test does not sit through the 15s the others allow.
        std::chrono::milliseconds podman_each;
        bool podman;
    } cases[] = {
        {"answers at once", 0ms, 15s, true},
        {"starts for longer than Docker's bound", 3s, 15s, true},
        {"never answers", -1ms, 500ms, false},
    };
    for (const auto& c : cases) {
        const std::string podman = dir / "podman.sock";
        // Only Podman's path gets a listener in this test, so the Docker path in sock stays
        // silent. The fake is rebuilt for each case and ends with the iteration, before the c that
        // its handler refers to changes.
        FakeEngine fake(podman, [&](const std::string&) {
            if (c.delay < 0ms) return Reply{.hang = true};
            std::this_thread::sleep_for(c.delay);
            return answer(200, podman_version);
        });
        // Docker's bound is 1s while the second case delays Podman by 3s. That case passes only if
        // Podman is waited for under its own 15s, not under what is left of Docker's second.
        const auto chosen = choose_socket(Context::background(), sock, false, podman, 1s, c.podman_each);
        // With no answer from either socket the Docker path is still returned, and found being
        // false is what tells the caller that nobody answered.
        EXPECT_EQ(chosen.sock, c.podman ? podman : sock) << c.name;
        EXPECT_EQ(chosen.found, c.podman) << c.name;
    }
}

TEST_F(EngineFakeTest, RequestsCarryExactPathsAndOnlyTheHostHeader) {
    // The last reply serves both /version and the container inspection. The inspection thus gets
    // an object with none of a container's fields and must still succeed, so absent fields are not
    // an error there.
    FakeEngine fake(sock, [](const std::string& head) {
        if (head.starts_with("GET /info ")) return answer(200, R"({"ServerVersion":"27.1.1","NCPU":4})");
        if (head.starts_with("GET /containers/json")) return answer(200, "[]");
        return answer(200, R"({"Version":"27.1.1"})");
    });
    // An empty docker_bin gives an Engine without a command line program, so the machine's own
    // docker plays no part in the tests that speak only HTTP.
    Engine e(sock, {.docker_bin = ""});
    ASSERT_TRUE(e.ping(Context::background()));
    auto info = e.info(Context::background());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->server_version, "27.1.1");
    EXPECT_EQ(info->ncpu, 4);
    ASSERT_TRUE(e.project(Context::background(), "ravo-app"));
    // A name that tries to add filter terms stays one label value.
    ASSERT_TRUE(e.project(Context::background(), "x\"],\"label\":[\"y&all=0#%22"));
    ASSERT_TRUE(e.inspect_container(Context::background(), "abc123"));

    auto reqs = fake.requests();
    // An ASSERT, since the lines below index reqs up to 4 and would read past its end if a request
    // were absent.
    ASSERT_EQ(reqs.size(), 5u);
    // Compared whole, unlike the others: one more header, such as User-Agent or Accept, would fail
    // here. The recorded head stops after the Host line and leaves out the blank line that ends
    // it.
    EXPECT_EQ(reqs[0], "GET /version HTTP/1.1\r\nHost: docker\r\n");
    EXPECT_EQ(request_line(reqs[1]), "GET /info HTTP/1.1");
    EXPECT_EQ(request_line(reqs[2]),
              "GET /containers/json?all=true&filters="
              "%7B%22label%22%3A%5B%22com.docker.compose.project%3Dravo-app%22%5D%7D HTTP/1.1");
    // The name is first written as a JSON string, then escaped for the URL. Its quote becomes
    // backslash and quote, then %5C%22; its & becomes %26, its # becomes %23, and the literal %22
    // becomes %2522, so decoding gives back %22 as text and not a quote that would close the
    // label.
    EXPECT_EQ(request_line(reqs[3]),
              "GET /containers/json?all=true&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%3Dx%5C%22%5D%"
              "2C%5C%22label%5C%22%3A%5B%5C%22y%26all%3D0%23%2522%22%5D%7D HTTP/1.1");
    EXPECT_EQ(request_line(reqs[4]), "GET /containers/abc123/json HTTP/1.1");
    // One connection served every request.
    EXPECT_EQ(fake.connections(), 1);
}

// Three kinds of failure are told apart by their message: a status other than success gives the
// path and the code without the body's text, a body that does not parse gives a message starting
// with "json:", and a transport failure names the URL.
TEST_F(EngineFakeTest, BadAnswersGiveErrors) {
    // 9 << 20 is 9437184 bytes, the same number as the 0x900000 used by the chunked case. The body
    // limit that both cases expect to hit must therefore lie below that.
    const std::string huge(9 << 20, ' ');
    struct Case {
        std::string name;
        Reply reply;
        // The star marks messages whose tail comes from a lower layer, such as the JSON parser, so
        // that its exact wording is not fixed here.
        std::string error;  // the message, or its start when it ends with "*"
    } cases[] = {
        {"error status", answer(500, "{\"message\":\"boom\"}"), "docker /info: 500"},
        {"not found", answer(404, "page not found"), "docker /info: 404"},
        {"not json", answer(200, "<html>"), "json:*"},
        {"wrong shape", answer(200, R"({"NCPU":"four"})"), "json:*"},
        {"empty body", answer(200, ""), "json:*"},
        {"truncated", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Name\":", true}, "get http://docker/info: *"},
        {"garbage", {"SSH-2.0-OpenSSH\r\n\r\n", true}, "get http://docker/info: *"},
        {"closed at once", {"", true}, "get http://docker/info: *"},
        {"huge", answer(200, "\"" + huge + "\""), "get http://docker/info: body limit exceeded"},
        {"huge chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n900000\r\n" + std::string(0x900000, ' ') + "\r\n0\r\n\r\n",
          true},
         "get http://docker/info: body limit exceeded"},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps one fake's socket file out of the way of the next.
        ravo::test::TempDir d;
        FakeEngine fake(d / "s", [&](const std::string&) { return c.reply; });
        Engine e(fake.sock(), {.docker_bin = ""});
        auto got = e.info(Context::background());
        // An ASSERT, because the next line calls error(), which has a meaning only when got holds
        // no value.
        ASSERT_FALSE(got) << c.name;
        const std::string& msg = got.error().message();
        if (c.error.ends_with("*")) {
            // Cuts the star off before comparing, so "json:*" requires a message that starts with
            // "json:".
            EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << msg;
        } else {
            EXPECT_EQ(msg, c.error) << c.name;
        }
    }
}

// The reading of answers alone, on bytes that arrive in pieces of every size: the same
// outcome whichever way they are cut.
TEST(AnswerReadTest, SameAnswerWhateverThePieces) {
    // Every case is read with a body limit of 64 bytes. A Content-Length of 65 is refused though
    // no body follows, and the chunk size fffffffffff though only two bytes do: the announced size
    // decides, before the data arrives. Chunk sizes are hexadecimal, so "10" promises 16 bytes and
    // the "ab" that follows leaves a partial message.
    struct Case {
        std::string name;
        std::string bytes;
        int status;          // 0: an error is wanted
        // For the 404 case this is empty although five body bytes were sent: an error status is a
        // successful read whose body is not handed over.
        std::string result;  // the body, or the error
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", 200, "[]"},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\n[1\r\n1\r\n]\r\n0\r\nT: v\r\n\r\n", 200,
         "[1]"},
        {"until the end", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
        {"error status leaves the body", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", 404, ""},
        {"length beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", 0, "body limit exceeded"},
        {"chunk beyond the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\nab", 0,
         "body limit exceeded"},
        {"chunk shorter than it said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab", 0,
         "partial message"},
        {"chunk-size line without end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2" + std::string(200000, '0'), 0,
         "a line of the answer is too long"},
        {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x'), 0, "header limit exceeded"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0, "bad version"},
        {"nothing", "", 0, "end of stream"},
    };
    for (const auto& c : cases) {
        // A piece of 1 splits each CRLF and each number between reads; 1 << 20 is larger than the
        // longest input, about 200000 bytes, so that one arrives whole. A parser that assumed a
        // line or a chunk comes in one read would pass the last size and fail the first.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            // The second argument is the body limit, the third the most bytes handed over at a
            // time.
            auto got = read_answer(c.bytes, 64, piece);
            if (c.status == 0) {
                // Status 0 in the table means the read itself must fail, so result is then the
                // error message and not a body.
                ASSERT_FALSE(got) << got->body;
                EXPECT_EQ(got.error().message(), c.result);
            } else {
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(got->status, c.status);
                EXPECT_EQ(got->body, c.result);
            }
        }
    }
}

// Two limits can end a request, the Engine's own timeout and the caller's context, and callers
// must be able to tell which one did. The fake accepts each request and leaves it unanswered, so
// nothing else ends the call.
TEST_F(EngineFakeTest, HangingAnswerEndsAtTheClientLimitOrTheCallersContext) {
    FakeEngine fake(sock, [](const std::string&) { return Reply{.hang = true}; });

    Engine limited(sock, {.docker_bin = "", .timeout = 300ms});
    auto start = Clock::now();
    auto st = limited.ping(Context::background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kTimeout));
    EXPECT_EQ(st.error().message(), "get http://docker/version: request timeout exceeded");
    // Far looser than the 300ms limit, so a slow machine does not fail the test, yet a request
    // that ignored the limit and hung on would.
    EXPECT_LT(Clock::now() - start, 10s);

    // Keeps the default timeout, so that the caller's 300ms is the limit that runs out first.
    Engine patient(sock, {.docker_bin = ""});
    ScopedCancel caller(with_timeout(Context::background(), 300ms));
    auto st2 = patient.ping(caller.ctx());
    ASSERT_FALSE(st2);
    EXPECT_TRUE(is(st2.error(), kDeadlineExceeded));
    // The caller's deadline must not also count as the Engine's own timeout, or code that checks
    // for kTimeout would take one for the other.
    EXPECT_FALSE(is(st2.error(), kTimeout));

    ScopedCancel canceled(with_cancel(Context::background()));
    // The context is already canceled when ping starts, so the call has to notice it without
    // waiting for an event on the socket.
    canceled.cancel();
    EXPECT_TRUE(is(patient.ping(canceled.ctx()).error(), kCanceled));
}

TEST_F(EngineFakeTest, CancelFromAnotherThreadEndsARequestOnAKeptConnection) {
    // What the daemon does with each request, in order.
    enum Act { Answer, Hang, HangInBody };
    // One entry per request. The first ping is answered, the second held, the third answered on a
    // new connection, the fourth held inside its body, and the fifth answered on another new one.
    const std::vector<Act> acts = {Answer, Hang, Answer, HangInBody, Answer};
    // Atomic because the handler counts here while the test's own thread is blocked in ping, and
    // that thread reads the total at the end.
    std::atomic<size_t> n{0};
    FakeEngine fake(sock, [&](const std::string&) {
        // at() makes a request beyond the planned five throw instead of reading past the end of
        // the list.
        switch (acts.at(n++)) {
            case Hang: return Reply{.hang = true};
            // Promises 100 body bytes and sends 6, so the reader has a complete head and is left
            // waiting for the rest of the body.
            case HangInBody: return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Vers", .hang = true};
            default: return answer(200, R"({"Version":"1"})");
        }
    });
    Engine e(sock, {.docker_bin = ""});
    ASSERT_TRUE(e.ping(Context::background()));
    // The kept connection takes the next request; the daemon holds it before the head of
    // the answer, then in its body.
    for (size_t held : {2u, 4u}) {
        // A new context for each round: the one canceled in the first round would end the second
        // ping before it reached the daemon.
        ScopedCancel sc(with_cancel(Context::background()));
        // Waits until the fake has recorded the request being held, number 2 or 4, before
        // canceling. Canceling earlier could stop the ping before it sent anything, and the kept
        // connection would not be put to the test.
        std::thread canceller([&] {
            while (fake.requests().size() < held) std::this_thread::yield();
            sc.cancel();
        });
        auto st = e.ping(sc.ctx());
        // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
        // thread that is still joinable terminates the whole program.
        canceller.join();
        ASSERT_FALSE(st) << held;
        EXPECT_TRUE(is(st.error(), kCanceled));
        EXPECT_EQ(st.error().message(), "get http://docker/version: context canceled");
        // The cut connection is not kept: the next request gets a fresh one.
        ASSERT_TRUE(e.ping(Context::background())) << held;
    }
    // Requests 1 and 2 share the first connection, 3 and 4 the second, and 5 has the third. A
    // larger number would mean that an answered connection was not reused.
    EXPECT_EQ(fake.connections(), 3);
    EXPECT_EQ(n.load(), 5u);
}

TEST_F(EngineFakeTest, ConnectionsAreReusedAndReplacedWhenTheDaemonDropsThem) {
    // What the daemon does with each request, in order.
    enum Act { Keep, AnswerAndClose, DropUnanswered };
    // Eight entries for seven pings: the first four run on connection 1, which closes after the
    // fourth answer; the fifth has connection 2, which also closes; the sixth opens connection 3.
    // The seventh is sent on 3, dropped there, and sent again on 4, using up the last two entries.
    const std::vector<Act> acts = {Keep, Keep, Keep, AnswerAndClose, AnswerAndClose, Keep, DropUnanswered, Keep};
    std::atomic<size_t> n{0};
    FakeEngine fake(sock, [&](const std::string&) {
        Act act = acts.at(n++);
        // No bytes at all before closing. The client sees a kept connection end with no part of an
        // answer read, which is the case it retries.
        if (act == DropUnanswered) return Reply{.close = true};
        Reply r = answer(200, R"({"Version":"1"})");
        r.close = act == AnswerAndClose;
        return r;
    });
    Engine e(sock, {.docker_bin = ""});
    std::vector<int> connections;
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(e.ping(Context::background())) << i;
        // The running total after each ping, so the list shows at which ping a new connection was
        // opened and not just how many there were.
        connections.push_back(fake.connections());
    }
    // Kept connections serve the next request; a closed one is noticed before use; one
    // dropped without an answer is retried once on a fresh connection.
    EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 1, 2, 3, 4}));
    // Seven pings but eight requests: the extra one is the single retry. The connections closed
    // after an answer cost no request of their own, since their end was seen before anything was
    // written to them.
    EXPECT_EQ(n.load(), 8u);
}

TEST_F(EngineFakeTest, UnformablePathsAndMissingDaemon) {
    FakeEngine fake(sock, [](const std::string&) { return answer(200, "{}"); });
    Engine e(sock, {.docker_bin = ""});
    // A newline or a space would break up the request line, so such ids have to fail. The length 3
    // is needed for the id with a NUL: without it the string would stop at the NUL and become "a",
    // an ordinary id.
    for (const auto& id : std::vector<std::string>{"a\nb", "a b", std::string("a\0b", 3), "a\x7f"}) {
        EXPECT_FALSE(e.inspect_container(Context::background(), id)) << id;
    }
    // The refusal comes before dialing, so no connection is opened even though a daemon is
    // listening and would answer.
    EXPECT_EQ(fake.connections(), 0);

    Engine none(dir / "absent.sock", {.docker_bin = ""});
    auto st = none.ping(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "get http://docker/version: dial unix " + dir / "absent.sock" + ": no such file or directory");
}

// A `docker` program that records how it was run and answers as told; as one with the
// compose plugin unless told otherwise.
class EngineCliTest : public ::testing::Test {
protected:
    // The script overwrites its record files on each run, so they describe the last run only: a
    // version probe made before a compose run leaves no trace. It calls /bin/cat and /bin/pwd by
    // full path because a test may hand it a PATH where they cannot be found. Files named probe
    // steer the version answer; out and status steer the others.
    void SetUp() override {
        ravo::test::write_file(dir / "docker",
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir / "args" + "\n"
                               "/bin/pwd > " + dir / "cwd" + "\n"
                               "/bin/cat > " + dir / "stdin" + "\n"
                               "printf '%s' \"$PATH\" > " + dir / "path" + "\n"
                               "printf '%s' \"${DOCKER_HOST-unset}\" > " + dir / "host" + "\n"
                               "if [ \"$1 $2\" = 'compose version' ]; then\n"
                               "    /bin/cat " + dir / "probe.out" + "\n"
                               "    exit $(/bin/cat " + dir / "probe.status" + ")\n"
                               "fi\n"
                               "/bin/cat " + dir / "out" + "\n"
                               "echo to-stderr >&2\n"
                               "exit $(/bin/cat " + dir / "status" + ")\n");
        ::chmod((dir / "docker").c_str(), 0755);
        // Defaults for each test: commands print nothing on standard output and succeed, and the
        // plugin is present. A test overrides only what it is about.
        respond("", 0);
        probe("v2.29.1\n", 0);
    }
    // What "compose version" answers: whether there is a plugin.
    void probe(const std::string& out, int status) {
        ravo::test::write_file(dir / "probe.out", out);
        ravo::test::write_file(dir / "probe.status", std::to_string(status));
    }
    // Sets the next answer and also removes the record of the last run, so that an empty ran()
    // afterwards means the program was not started.
    void respond(const std::string& out, int status) {
        ravo::test::write_file(dir / "out", out);
        ravo::test::write_file(dir / "status", std::to_string(status));
        std::remove((dir / "args").c_str());
    }
    // Gives one argument per line, so an argument that itself held a newline would look like two.
    std::string ran() { return ravo::test::read_file(dir / "args"); }

    // Declared before the two Engines, whose initializers build their paths from it.
    ravo::test::TempDir dir;
    ravo::test::TempDir project;
    // Nothing listens on none.sock: the commands must work through the program alone, with no
    // daemon to reach over HTTP.
    Engine e{dir / "none.sock", {.docker_bin = dir / "docker"}};
    Engine without{dir / "none.sock", {.docker_bin = ""}};
};

TEST_F(EngineCliTest, ComposeRunsInTheProjectWithTheMapOverTheEnvironment) {
    respond("some output\n", 0);
    // The map's PATH replaces the inherited one for the child, while the program itself is still
    // found, as docker_bin is a full path.
    auto o = e.compose(Context::background(), project.path(), "ravo-app", {{"PATH", "/from/the/map"}},
                       {"up", "-d", "--remove-orphans"});
    ASSERT_TRUE(o.status);
    // The text holds standard output and standard error together, in the order they were written.
    // It is not trimmed, as the failing run below shows by keeping its leading spaces.
    EXPECT_EQ(o.text, "some output\nto-stderr\n");
    EXPECT_EQ(ran(), "compose\n--project-name\nravo-app\n--project-directory\n" + project.path() + "\n-f\n" +
                         project.path() + "/docker-compose.yml\nup\n-d\n--remove-orphans\n");
    EXPECT_EQ(ravo::test::read_file(dir / "cwd"), project.path() + "\n");
    // The child's standard input is empty, so a command that asks a question reads end of file
    // instead of waiting for an answer.
    EXPECT_EQ(ravo::test::read_file(dir / "stdin"), "");
    EXPECT_EQ(ravo::test::read_file(dir / "path"), "/from/the/map");

    respond("", 0);
    // A directory given with a trailing slash is passed on as written, but the compose file's path
    // is joined with one slash, not two.
    ASSERT_TRUE(e.logs(Context::background(), project.path() + "/", "ravo-app", 50).status);
    EXPECT_EQ(ran(), "compose\n--project-name\nravo-app\n--project-directory\n" + project.path() + "/\n-f\n" +
                         project.path() + "/docker-compose.yml\nlogs\n--no-color\n--tail\n50\n--timestamps\n");

    respond("  partial failure\n", 1);
    auto failed = e.compose(Context::background(), project.path(), "ravo-app", {}, {"stop"});
    EXPECT_EQ(failed.text, "  partial failure\nto-stderr\n");
    EXPECT_EQ(failed.status.error().message(), "exit status 1");

    auto none = without.compose(Context::background(), project.path(), "ravo-app", {}, {"stop"});
    EXPECT_EQ(none.text, "");
    // Without a program the run is reported as an error status with empty text, not by an
    // exception.
    EXPECT_EQ(none.status.error().message(), "docker CLI not found in PATH");
    EXPECT_EQ(without.logs(Context::background(), project.path(), "ravo-app", 5).status.error().message(),
              "docker CLI not found in PATH");
}

// Covers each command that starts the program. The script writes the DOCKER_HOST it saw, or
// "unset" if there was none, so a command that passed no value would show up as well.
TEST_F(EngineCliTest, EveryRunGoesToTheEnginesDaemon) {
    // The agent's own DOCKER_HOST names another daemon; the Engine's socket must win.
    const char* saved = std::getenv("DOCKER_HOST");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable. After that saved serves only to tell whether the variable had been
    // set.
    std::string restore = saved ? saved : "";
    ::setenv("DOCKER_HOST", "unix:///elsewhere.sock", 1);
    const std::string own = "unix://" + dir / "none.sock";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string host;
    } cases[] = {
        {"compose", [&] { (void)e.compose(Context::background(), project.path(), "p", {}, {"ps"}); }, own},
        {"logs", [&] { (void)e.logs(Context::background(), project.path(), "p", 5); }, own},
        // A new Engine: the others' compose runs had the answer kept.
        {"compose_version",
         [&] { (void)Engine(dir / "none.sock", {.docker_bin = dir / "docker"}).compose_version(Context::background()); },
         own},
        {"login", [&] { (void)e.login(Context::background(), "registry.example", "robot", "pw"); }, own},
        {"prune", [&] { (void)e.prune(Context::background()); }, own},
        {"compose with a map naming the daemon",
         [&] {
             (void)e.compose(Context::background(), project.path(), "p", {{"DOCKER_HOST", "tcp://map:2375"}}, {"ps"});
         },
         "tcp://map:2375"},
    };
    for (const auto& c : cases) {
        // Removed before each call, so a command that did not run cannot pass on the value left by
        // the one before it.
        std::remove((dir / "host").c_str());
        c.call();
        // An EXPECT, so the loop goes on after a mismatch and the environment is still restored
        // below for later tests in this process.
        EXPECT_EQ(ravo::test::read_file(dir / "host"), c.host) << c.name;
    }
    // A variable that was not set is removed again: setting it to an empty string would leave a
    // different environment behind.
    if (saved) {
        ::setenv("DOCKER_HOST", restore.c_str(), 1);
    } else {
        ::unsetenv("DOCKER_HOST");
    }
}

TEST_F(EngineCliTest, ComposeVersionText) {
    // Surrounding whitespace goes first, then one lower-case v: " \tv1.2\r\n" becomes "1.2",
    // "V2.0" keeps its capital, and a lone "v" leaves nothing. An exit status other than 0 gives
    // an empty version even when the output looks like one.
    struct Case {
        std::string out;
        int status;
        std::string want;
    } cases[] = {
        {"v2.29.1\n", 0, "2.29.1"}, {"2.29.1", 0, "2.29.1"}, {"v", 0, ""},
        {" \tv1.2\r\n", 0, "1.2"},  {"V2.0", 0, "V2.0"},     {"v2.29.1\n", 1, ""},
    };
    for (const auto& c : cases) {
        probe(c.out, c.status);
        std::remove((dir / "args").c_str());
        // An Engine keeps its answer while the program stays the same: each case asks a
        // new one, on a PATH without a standalone docker-compose to take the plugin's place.
        Engine fresh{dir / "none.sock", {.docker_bin = dir / "docker", .env = std::vector<std::string>{"PATH=" + dir / "none"}}};
        EXPECT_EQ(fresh.compose_version(Context::background()), c.want) << c.out;
        EXPECT_EQ(ran(), "compose\nversion\n--short\n");
    }
    // With no program at all the answer is the same empty string as for a failed probe.
    EXPECT_EQ(without.compose_version(Context::background()), "");
}

// Without the plugin, the docker-compose on the PATH that the `docker` program runs under
// takes its place, with the same arguments but for what it lacks.
TEST_F(EngineCliTest, WithoutThePluginTheStandaloneProgramRunsInItsPlace) {
    // Answers as a docker without the plugin does: a message and status 1. The status is what
    // makes the Engine look for the standalone program.
    probe("docker: 'compose' is not a docker command.\n", 1);
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // Notes each compose run's arguments as a line, its directory and environment, and
    // answers "SUBCOMMAND said" with the status in SUBCOMMAND.status.
    ravo::test::write_file(bin + "/docker-compose",
                           "#!/bin/sh\n"
                           "d=" + bin + "\n"
                           "[ \"$*\" = 'version --short' ] && { echo 1.29.2; exit 0; }\n"
                           "printf '%s\\n' \"$*\" >> \"$d/runs\"\n"
                           "printf '%s' \"$PWD|$DOCKER_HOST|$MARK\" > \"$d/env\"\n"
                           "shift 6\n"
                           "echo \"$1 said\"\n"
                           "exit $(/bin/cat \"$d/$1.status\" 2>/dev/null || echo 0)\n");
    ::chmod((bin + "/docker-compose").c_str(), 0755);
    // The environment given here consists of PATH alone and points at bin, so a docker-compose
    // installed on the machine cannot be found in place of the script. The script's shift 6 skips
    // the three project options with their values, which leaves the subcommand as its first
    // argument.
    Engine alone{dir / "none.sock", {.docker_bin = dir / "docker", .env = std::vector<std::string>{"PATH=" + bin}}};
    EXPECT_EQ(alone.compose_version(Context::background()), "1.29.2");

    const std::vector<std::string> up{"up", "-d", "--remove-orphans", "--pull", "always"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, int> fails;  // subcommand → exit status
        // One line per run, in order. Asking up to pull always becomes a separate pull run before
        // an up without that flag, and --format json is taken off ps. When the pull fails there is
        // no up, hence the single line in that case.
        std::string runs;                  // each run's arguments after the project's
        std::string text;
        std::string error;                 // empty: success
    } cases[] = {
        {"up pulls first", up, {}, "pull\nup -d --remove-orphans\n", "pull said\nup said\n", ""},
        {"the flag as one argument", {"up", "-d", "--pull=always", "--remove-orphans"}, {},
         "pull\nup -d --remove-orphans\n", "pull said\nup said\n", ""},
        {"a failed pull is the answer", up, {{"pull", 1}}, "pull\n", "pull said\n", "exit status 1"},
        {"a failed up after the pull", up, {{"up", 2}}, "pull\nup -d --remove-orphans\n", "pull said\nup said\n",
         "exit status 2"},
        {"up without pulling", {"up", "-d", "--remove-orphans"}, {}, "up -d --remove-orphans\n", "up said\n", ""},
        {"ps as its plain table", {"ps", "--format", "json"}, {}, "ps\n", "ps said\n", ""},
        {"other subcommands as they are", {"logs", "--no-color", "--tail", "5", "--timestamps"}, {{"logs", 1}},
         "logs --no-color --tail 5 --timestamps\n", "logs said\n", "exit status 1"},
        {"a flag of another subcommand stays", {"stop", "--pull", "always"}, {}, "stop --pull always\n",
         "stop said\n", ""},
    };
    // Ends in a space because it is put directly in front of each subcommand in the expected
    // lines.
    const std::string project_args = "--project-name ravo-app --project-directory " + project.path() + " -f " +
                                      project.path() + "/docker-compose.yml ";
    for (const auto& c : cases) {
        // Clears the statuses the previous case may have set; a subcommand without a status file
        // exits with 0.
        for (const char* sub : {"pull", "up", "logs"}) std::remove((bin + "/" + sub + ".status").c_str());
        for (const auto& [sub, status] : c.fails) ravo::test::write_file(bin + "/" + sub + ".status", std::to_string(status));
        // The script appends to this file, since one call may cause two runs. Without removing it
        // the lines of earlier cases would still be there.
        std::remove((bin + "/runs").c_str());
        std::remove((dir / "args").c_str());
        auto o = alone.compose(Context::background(), project.path(), "ravo-app", {{"MARK", "m"}}, c.args);
        EXPECT_EQ(o.text, c.text) << c.name;
        EXPECT_EQ(o.status ? std::string() : o.status.error().message(), c.error) << c.name;
        std::string want;
        // Puts the project's options in front of each line: "pull\nup -d --remove-orphans\n"
        // becomes two full lines, one per run. Each runs string must end in a newline, or find
        // would return npos and end + 1 would wrap to 0 and start the loop over.
        for (size_t b = 0, end; b < c.runs.size(); b = end + 1) {
            end = c.runs.find('\n', b);
            want += project_args + c.runs.substr(b, end - b + 1);
        }
        EXPECT_EQ(ravo::test::read_file(bin + "/runs"), want) << c.name;
        // Shows that the standalone program gets the same treatment as the plugin: it runs in the
        // project's directory, is pointed at the Engine's socket and sees the caller's map.
        EXPECT_EQ(ravo::test::read_file(bin + "/env"), project.path() + "|unix://" + dir / "none.sock" + "|m") << c.name;
        // The `docker` program answered the version question only.
        const std::string docker_ran = ran();
        // Either the version was kept from the call before the loop and docker did not run, or it
        // was asked again. Any other arguments would mean that the compose command itself went to
        // the docker program.
        EXPECT_TRUE(docker_ran.empty() || docker_ran == "compose\nversion\n--short\n") << c.name << ": " << docker_ran;
    }
}

// The standalone program is told the engine's API version, which it would otherwise ask
// for on every run (on Podman, an answer that costs the service a survey of the system).
TEST_F(EngineCliTest, TheStandaloneProgramIsToldTheEnginesApiVersion) {
    probe("docker: 'compose' is not a docker command.\n", 1);
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // Writes the variable, or "unset" when it is absent, before exiting, so a run told to fail
    // also leaves its record.
    ravo::test::write_file(bin + "/docker-compose",
                           "#!/bin/sh\n"
                           "[ \"$*\" = 'version --short' ] && { echo 1.29.2; exit 0; }\n"
                           "printf '%s' \"${COMPOSE_API_VERSION-unset}\" > " + bin + "/api\n"
                           "exit $(/bin/cat " + bin + "/status 2>/dev/null || echo 0)\n");
    ::chmod((bin + "/docker-compose").c_str(), 0755);
    struct Case {
        std::string name;
        std::string api;                      // what "/version" answers as ApiVersion
        std::vector<std::string> agent_env;   // beside PATH
        std::map<std::string, std::string> map;
        std::string seen;                     // by the program, each of two runs
        // Two runs tell a kept version from one asked for each time: 1 means the first answer was
        // reused, 0 that a setting already present made the question needless, and 2 that an
        // unusable answer was not kept.
        int asked;                            // "/version" requests for the two
    } cases[] = {
        {"the engine's version, asked once", "1.41", {}, {}, "1.41", 1},
        {"the agent's own setting wins", "1.41", {"COMPOSE_API_VERSION=1.30"}, {}, "1.30", 0},
        {"so does the release's", "1.41", {}, {{"COMPOSE_API_VERSION", "1.35"}}, "1.35", 0},
        {"no version given", "", {}, {}, "unset", 2},
        {"not a version", "1.41 x", {}, {}, "unset", 2},
        {"a leading dot", ".41", {}, {}, "unset", 2},
    };
    for (const auto& c : cases) {
        const std::string sock = dir / "engine.sock";
        FakeEngine fake(sock, [&](const std::string&) {
            return answer(200, R"({"Components":[{"Name":"Engine","Version":"20.10.24"}],"ApiVersion":")" + c.api +
                                   R"("})");
        });
        auto env = c.agent_env;
        env.push_back("PATH=" + bin);
        Engine alone{sock, {.docker_bin = dir / "docker", .env = env}};
        for (int run = 0; run < 2; ++run) {
            // Removed before each run, so the second cannot pass on what the first one wrote.
            std::remove((bin + "/api").c_str());
            auto o = alone.compose(Context::background(), project.path(), "ravo-app", c.map, {"ps"});
            EXPECT_TRUE(o.status) << c.name << ": " << o.text;
            EXPECT_EQ(ravo::test::read_file(bin + "/api"), c.seen) << c.name << ", run " << run;
        }
        int asked = 0;
        // Adds a bool, 1 for a version request and 0 for anything else, so other requests do not
        // disturb the count.
        for (const auto& r : fake.requests()) asked += r.starts_with("GET /version ");
        EXPECT_EQ(asked, c.asked) << c.name;
    }

    // A failed run forgets the version: an engine replaced by an older one is asked again.
    const std::string sock = dir / "engine.sock";
    // The handler refers to this variable, so assigning to it later changes what the same running
    // engine reports.
    std::string api = "1.43";
    FakeEngine fake(sock, [&](const std::string&) { return answer(200, R"({"ApiVersion":")" + api + R"("})"); });
    Engine alone{sock, {.docker_bin = dir / "docker", .env = std::vector<std::string>{"PATH=" + bin}}};
    // Makes the first run fail after it was told 1.43. The second run must then see 1.41; had the
    // Engine kept the version despite the failure, it would pass 1.43 again.
    ravo::test::write_file(bin + "/status", "1");
    EXPECT_FALSE(alone.compose(Context::background(), project.path(), "ravo-app", {}, {"ps"}).status);
    EXPECT_EQ(ravo::test::read_file(bin + "/api"), "1.43");
    api = "1.41";
    ravo::test::write_file(bin + "/status", "0");
    EXPECT_TRUE(alone.compose(Context::background(), project.path(), "ravo-app", {}, {"ps"}).status);
    EXPECT_EQ(ravo::test::read_file(bin + "/api"), "1.41");

    // No engine to ask: the program runs and asks for itself.
    Engine nowhere{dir / "none.sock", {.docker_bin = dir / "docker", .env = std::vector<std::string>{"PATH=" + bin}}};
    // Failing to learn the version does not fail the run: the variable is simply left out, as the
    // "unset" below shows.
    EXPECT_TRUE(nowhere.compose(Context::background(), project.path(), "ravo-app", {}, {"ps"}).status);
    EXPECT_EQ(ravo::test::read_file(bin + "/api"), "unset");
}

TEST_F(EngineCliTest, LoginFeedsThePasswordOnStandardInputOnly) {
    // The space and the newline show that the password arrives byte for byte, neither split nor
    // trimmed nor ended with an added newline.
    const std::string password = "s3cret pass\nword";
    respond("Login Succeeded\n", 0);
    ASSERT_TRUE(e.login(Context::background(), "registry.example:5000", "robot", password));
    // The full argument list is compared, so a password among the arguments, where other processes
    // could read it, would fail here.
    EXPECT_EQ(ran(), "login\nregistry.example:5000\n-u\nrobot\n--password-stdin\n");
    EXPECT_EQ(ravo::test::read_file(dir / "stdin"), password);

    respond("  Error response from daemon: unauthorized\n", 1);
    auto st = e.login(Context::background(), "registry.example:5000", "robot", password);
    ASSERT_FALSE(st);
    // The message is built from the registry and the command's combined output, trimmed at both
    // ends: the leading spaces and the last newline are gone, the newline between the two streams
    // stays.
    EXPECT_EQ(st.error().message(),
              "docker login registry.example:5000: Error response from daemon: unauthorized\nto-stderr");

    respond("", 0);
    // With no user name, or with no program, login does nothing and reports success, so callers
    // need not check for either first. The respond call above removed the record, and the empty
    // ran() below confirms that docker was not started.
    EXPECT_TRUE(e.login(Context::background(), "registry.example", "", password));
    EXPECT_TRUE(without.login(Context::background(), "registry.example", "robot", password));
    EXPECT_EQ(ran(), "");
}

TEST_F(EngineCliTest, PruneTrimsItsOutput) {
    respond("\nTotal reclaimed space: 0B\n", 0);
    auto o = e.prune(Context::background());
    ASSERT_TRUE(o.status);
    // Unlike compose, prune trims the combined text: the leading newline and the one after
    // to-stderr are gone, and the newline between the streams remains.
    EXPECT_EQ(o.text, "Total reclaimed space: 0B\nto-stderr");
    EXPECT_EQ(ran(), "system\nprune\n-f\n");

    respond("", 2);
    EXPECT_EQ(e.prune(Context::background()).status.error().message(), "exit status 2");

    auto none = without.prune(Context::background());
    EXPECT_EQ(none.text, "");
    // Shorter than the message compose and logs give in the same situation, which ends in "in
    // PATH"; code that compares the text has to allow for both.
    EXPECT_EQ(none.status.error().message(), "docker CLI not found");
}

TEST(EngineLookupTest, FindsDockerOnPathAtConstruction) {
    // No options are given, so the constructor looks the program up itself. The expected value
    // comes from the same lookup, which lets the test hold on machines with and without docker;
    // without it, bin() is empty.
    Engine e("/nonexistent.sock");
    auto found = proc::look_path("docker");
    EXPECT_EQ(e.bin(), found ? *found : "");
}

TEST(EngineConcurrencyTest, OneEngineServesManyThreads) {
    ravo::test::TempDir dir;
    // The handler chooses its answer by path and keeps no state of its own, so the order in which
    // the threads' requests arrive does not matter.
    FakeEngine fake(dir / "s", [](const std::string& head) {
        if (head.starts_with("GET /containers/json")) return answer(200, R"([{"Id":"a","Names":["/a"]}])");
        if (head.starts_with("GET /info")) return answer(200, R"({"NCPU":2})");
        return answer(200, R"({"Version":"1"})");
    });
    Engine e(fake.sock(), {.docker_bin = ""});
    // Worker threads only count failures here, and the test's own thread checks the total once
    // they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop changes t while the threads
        // already started are still running.
        threads.emplace_back([&e, &wrong, t] {
            for (int i = 0; i < 25; ++i) {
                bool ok = false;
                // Adding the thread number shifts the cycle, so neighbouring threads start with
                // different calls. An answer delivered to the wrong caller would then have the
                // wrong shape or lack the expected value, and be counted.
                switch ((t + i) % 3) {
                    case 0: ok = e.ping(Context::background()).has_value(); break;
                    case 1: {
                        auto info = e.info(Context::background());
                        ok = info && info->ncpu == 2;
                        break;
                    }
                    default: {
                        auto list = e.project(Context::background(), "ravo-app");
                        ok = list && list->size() == 1 && list->front().id == "a";
                    }
                }
                if (!ok) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 6 threads with 25 calls each make 150 requests: each call led to exactly one, with none lost
    // and none sent twice.
    EXPECT_EQ(fake.requests().size(), 150u);
}

}  // namespace
}  // namespace ravo::docker
