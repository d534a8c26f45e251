// Pairing, downloads and sessions through a real HTTP proxy (Debian's tinyproxy, started
// per test on a loopback port), and what the client says when the proxy is in the way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/proxy.h"
#include "cloud_test_util.h"
#include "fakes/sockets.h"
#include "support.h"

extern char** environ;

namespace ravo::test {
namespace {

const char* tinyproxy_program() {
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy in the foreground on a free loopback port, with a configuration of its own,
// stopped when it goes. Its log shows every CONNECT it was asked for.
class Tinyproxy {
public:
    struct Options {
        std::vector<std::uint16_t> connect_ports;  // the only ports it tunnels to
        std::string user, password;                // BasicAuth when set
    };
    explicit Tinyproxy(const Options& opt) {
        const char* program = tinyproxy_program();
        if (program == nullptr) return;
        port_ = closed_port();
        std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n" +
                           "LogLevel Connect\nLogFile \"" + (dir_ / "tinyproxy.log") + "\"\n";
        for (auto p : opt.connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
        if (!opt.user.empty()) conf += "BasicAuth " + opt.user + " " + opt.password + "\n";
        write_file(dir_ / "tinyproxy.conf", conf);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = dir_ / "stderr";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const std::string confpath = dir_ / "tinyproxy.conf";
        std::vector<char*> argv{const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                                const_cast<char*>(confpath.c_str()), nullptr};
        if (posix_spawn(&pid_, program, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200 && pid_ > 0 && !accepts(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Tinyproxy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // Empty when it could not be started, with the reason in `problem`.
    bool running() const { return pid_ > 0 && accepts(port_); }
    std::string problem() const {
        if (tinyproxy_program() == nullptr) {
            return "tinyproxy is not installed (scripts/install-deps.sh installs tinyproxy-bin): "
                   "the proxy tests cannot run";
        }
        return "tinyproxy did not start: " + read_file(dir_ / "stderr");
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_file(dir_ / "tinyproxy.log"); }
    // How many tunnels to `port` on 127.0.0.1 it was asked for.
    int connects_to(std::uint16_t port) const {
        const std::string line = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1";
        const std::string text = log();
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

net::Proxies proxies(const std::map<std::string, std::string>& env) {
    return net::Proxies::from([&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// Every name looked up while it lives, each answered with no address.
class LookupRecorder {
public:
    LookupRecorder() {
        http::set_lookup([this](const std::string& host) {
            std::lock_guard lk(mu_);
            hosts_.push_back(host);
            return std::vector<std::string>{};
        });
    }
    ~LookupRecorder() { http::set_lookup({}); }
    LookupRecorder(const LookupRecorder&) = delete;
    LookupRecorder& operator=(const LookupRecorder&) = delete;
    std::vector<std::string> hosts() const {
        std::lock_guard lk(mu_);
        return hosts_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> hosts_;
};

cloud::Client client_for(const std::string& url, const std::map<std::string, std::string>& env) {
    trusted_ca();
    return cloud::Client(url, "2026.09.05-local", log::discard(), short_timeouts(), proxies(env));
}

class ProxyTest : public ::testing::Test {
protected:
    // A tinyproxy that tunnels to the worker's port, with the options given.
    std::unique_ptr<Tinyproxy> start_proxy(Tinyproxy::Options opt = {}) {
        if (opt.connect_ports.empty()) opt.connect_ports = {worker.port()};
        auto p = std::make_unique<Tinyproxy>(opt);
        EXPECT_TRUE(p->running()) << p->problem();
        return p;
    }

    FakeWorker worker;
};

TEST_F(ProxyTest, PairingGoesThroughTheProxy) {
    auto tp = start_proxy();
    ASSERT_TRUE(tp->running()) << tp->problem();
    worker.serve_pairing({});
    auto client = client_for(worker.url(), {{"https_proxy", tp->url()}});
    auto start = client.start_pairing(Context::background(), {}, {});
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->code, "ab12cd");
    worker.claim();
    auto poll = client.poll_pairing(Context::background(), start->poll_token);
    ASSERT_TRUE(poll) << poll.error().message();
    EXPECT_TRUE(poll->complete);
    EXPECT_EQ(tp->connects_to(worker.port()), 2) << tp->log();
    // The TLS inside the tunnel is the worker's own, with the name asked for.
    EXPECT_EQ(worker.server_names(), std::vector<std::string>({"", ""}));
}

TEST_F(ProxyTest, SessionWithHeartbeatsAndDesiredStateGoesThroughTheProxy) {
    auto tp = start_proxy();
    ASSERT_TRUE(tp->running()) << tp->problem();
    // By name, so that the server name and the certificate's name are checked in the tunnel.
    auto client = client_for(worker.url("localhost"), {{"https_proxy", tp->url()}, {"http_proxy", "127.0.0.1:1"}});
    auto handler = std::make_shared<RecordingHandler>();
    RunningSession run(client, handler, 300ms);
    ASSERT_NE(run.session(), nullptr) << (run.result(0ms) ? run.result(0ms)->message() : "");
    ASSERT_TRUE(worker.wait_received(3));  // the hello and two heartbeats
    EXPECT_EQ(type_of(worker.received().at(0)), "hello");
    EXPECT_EQ(type_of(worker.received().at(2)), "heartbeat");
    worker.send(R"({"type":"desired_state","state":{"version":4,"content":{}}})");
    ASSERT_TRUE(handler->wait_states(1));
    EXPECT_EQ(handler->states().at(0).version, 4);
    EXPECT_EQ(tp->log().find("CONNECT localhost:" + std::to_string(worker.port()) + " HTTP/1.1") != std::string::npos,
              true)
        << tp->log();
    EXPECT_EQ(worker.server_names(), std::vector<std::string>({"localhost"}));
    EXPECT_EQ(worker.sessions(), 1);
}

// The manifest and the executable, the latter through a redirect to storage that no_proxy
// sends directly: each hop chooses for itself.
TEST_F(ProxyTest, DownloadsGoThroughTheProxyHopByHop) {
    FakeWorker storage;
    auto tp = start_proxy();
    ASSERT_TRUE(tp->running()) << tp->problem();
    const std::string exe(100000, 'x');
    storage.on_http([&](const HttpRequest&) { return HttpReply{200, exe}; });
    const std::string storage_url = storage.url("localhost") + "/blob/agent?sig=1";
    worker.on_http([&](const HttpRequest& r) {
        if (r.target == "/m.json") return HttpReply{200, R"({"version":"2"})"};
        return HttpReply{302, "", false, {{"Location", storage_url}}};
    });
    auto client = client_for(worker.url(), {{"https_proxy", tp->url()}, {"no_proxy", "localhost"}});
    auto manifest = client.download(Context::background(), worker.url() + "/m.json", 1 << 20);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(*manifest, R"({"version":"2"})");
    std::string got;
    auto st = client.download_to(Context::background(), worker.url() + "/files/agent", 1 << 20,
                                 [&](std::string_view b) -> Status {
                                     got.append(b);
                                     return {};
                                 });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, exe);
    EXPECT_EQ(tp->connects_to(worker.port()), 2) << tp->log();
    EXPECT_EQ(tp->log().find(std::to_string(storage.port())), std::string::npos) << tp->log();
    EXPECT_EQ(storage.requests().size(), 1u);
}

// Every printable punctuation character in a password, percent-encoded and as it is: the
// proxy is sent exactly the user and password, and no part of them reaches the worker, an
// error or a name lookup. "/", "?" and "#" end a URL's host part, so a value with an "@"
// after one of them is refused in words that repeat nothing of it; a "%" always starts an
// escape.
TEST_F(ProxyTest, CredentialsGoToTheProxyAndNowhereElse) {
    ConnectProxy proxy;
    worker.serve_pairing({});
    LookupRecorder lookups;
    struct Case {
        std::string userinfo;  // as written in the variable
        std::string sent;      // what the proxy must see, or "" when the value is refused
        std::string error;     // the refusal's text after "https_proxy: proxy url: "
    };
    const std::string at_sign =
        "\"@\" after \"/\", \"?\" or \"#\"; write those characters in the user and password percent-encoded "
        "(%2F, %3F, %23)";
    std::vector<Case> cases;
    for (char c : std::string_view(R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)")) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        const std::string password = std::string("12") + c + "Pw9x";
        cases.push_back({"Usr7:12" + std::string(escaped) + "Pw9x", "Usr7:" + password, ""});
        const bool ends_host = c == '/' || c == '?' || c == '#';
        cases.push_back({"Usr7:" + password, ends_host || c == '%' ? "" : "Usr7:" + password,
                         ends_host ? at_sign : c == '%' ? "bad percent-encoding in the credentials" : ""});
    }
    // Punctuation in the user name, whose end is the first ":".
    cases.push_back({"U%3As%40r7:Pw9x", "U:s@r7:Pw9x", ""});
    cases.push_back({"Usr7@x:Pw9x:y", "Usr7@x:Pw9x:y", ""});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.userinfo);
        const auto before = proxy.credentials().size();
        const auto seen = worker.requests().size();
        auto client = client_for(worker.url(), {{"https_proxy", "http://" + c.userinfo + "@127.0.0.1:" +
                                                                     std::to_string(proxy.port())}});
        auto start = client.start_pairing(Context::background(), {}, {});
        const auto sent = proxy.credentials();
        std::vector<std::string> texts;
        if (c.sent.empty()) {
            ASSERT_FALSE(start);
            EXPECT_EQ(start.error().message(),
                      "post " + worker.url() + "/agent/v1/pair: https_proxy: proxy url: " + c.error);
            EXPECT_EQ(sent.size(), before) << "the proxy was asked";
            texts.push_back(start.error().message());
        } else {
            ASSERT_TRUE(start) << start.error().message();
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back(), c.sent);
            // Nothing of them went on to the worker, in a header or the body.
            const auto reqs = worker.requests();
            ASSERT_EQ(reqs.size(), seen + 1);
            texts.push_back(reqs.back().target + reqs.back().body);
            for (const auto& [k, v] : reqs.back().headers) texts.push_back(k + ": " + v);
        }
        for (const auto& text : texts) {
            for (const std::string part : {"Usr7", "Pw9x", "s@r7"}) EXPECT_EQ(text.find(part), std::string::npos) << text;
        }
    }
    // A session refused the same way says as much, with no credential either.
    auto client = client_for(worker.url(), {{"https_proxy", "http://Usr7:12#Pw9x@127.0.0.1:" +
                                                                std::to_string(proxy.port())}});
    RunningSession run(client, std::make_shared<RecordingHandler>(), 1h);
    auto err = run.result();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("https_proxy: proxy url: " + at_sign), std::string::npos) << err->message();
    for (const std::string part : {"Usr7", "Pw9x"}) EXPECT_EQ(err->message().find(part), std::string::npos);
    EXPECT_EQ(lookups.hosts(), std::vector<std::string>()) << "every host here is an address";
}

// With a real proxy: credentials it takes reach the worker's requests no more than those it
// refuses, and its refusals are reported without them.
TEST_F(ProxyTest, CredentialsTinyproxyRefusesAreReportedWithoutThem) {
    auto tp = start_proxy({{}, "alice", "s3-cr_e.t"});
    ASSERT_TRUE(tp->running()) << tp->problem();
    worker.serve_pairing({});
    const std::string at = "@127.0.0.1:" + std::to_string(tp->port());
    const struct {
        std::string userinfo;
        std::string error;  // "" for success
    } cases[] = {
        {"alice:s3%2Dcr_e.t", ""},  // percent-decoded before it is sent
        {"alice:s3-cr_e.t", ""},
        // tinyproxy's own answer to credentials it does not know.
        {"alice:wr0ng-pa55", "CONNECT answered 401 Unauthorized"},
        {"", "CONNECT answered 407 Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userinfo);
        const std::string proxy = "http://" + c.userinfo + (c.userinfo.empty() ? at.substr(1) : at);
        auto client = client_for(worker.url(), {{"https_proxy", proxy}});
        auto start = client.start_pairing(Context::background(), {}, {});
        std::vector<std::string> texts;
        if (c.error.empty()) {
            ASSERT_TRUE(start) << start.error().message();
            const auto req = worker.requests().back();
            texts.push_back(req.target + req.body);
            for (const auto& [k, v] : req.headers) texts.push_back(k + ": " + v);
        } else {
            ASSERT_FALSE(start);
            EXPECT_EQ(start.error().message(),
                      "post " + worker.url() + "/agent/v1/pair: proxy " + tp->url() + ": " + c.error);
            // And a session refused the same way says as much.
            RunningSession run(client, std::make_shared<RecordingHandler>(), 1h);
            auto err = run.result();
            ASSERT_TRUE(err);
            EXPECT_NE(err->message().find("proxy " + tp->url() + ": " + c.error), std::string::npos)
                << err->message();
            texts = {start.error().message(), err->message()};
        }
        for (const auto& text : texts) {
            for (const std::string secret : {"wr0ng", "s3", "alice"}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
        }
    }
    EXPECT_EQ(worker.requests().size(), 2u);
}

TEST_F(ProxyTest, ProxyInTheWayGivesAClearErrorNamingIt) {
    // A proxy that refuses the worker's port, one that is down, one that answers
    // nonsense, and one that never answers.
    auto refusing = start_proxy({{static_cast<std::uint16_t>(worker.port() == 1 ? 2 : 1)}, "", ""});
    ASSERT_TRUE(refusing->running()) << refusing->problem();
    const std::uint16_t down = closed_port();
    HttpStub garbage([](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); });
    // A tunnel whose first bytes came from the proxy rather than the worker: here an answer
    // of its own, ahead of anything the client sent.
    HttpStub stray([](const std::string&) {
        return std::string("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    SilentPort silent;
    const auto name = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
    const struct {
        std::string proxy;
        std::string error;  // what follows "proxy <name>: "
    } cases[] = {
        {refusing->url(), "CONNECT answered 403 Access violation"},
        {name(down), "connect 127.0.0.1:" + std::to_string(down) + ": connection refused"},
        {name(garbage.port()), "CONNECT answer: bad version"},
        {name(stray.port()), "CONNECT answer followed by unexpected data"},
        {name(silent.port()), "CONNECT answer: context deadline exceeded"},
    };
    worker.serve_pairing({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        auto client = client_for(worker.url(), {{"HTTPS_PROXY", c.proxy}});
        const auto began = Clock::now();
        auto start = client.start_pairing(Context::background(), {}, {});
        ASSERT_FALSE(start);
        EXPECT_EQ(start.error().message(), "post " + worker.url() + "/agent/v1/pair: proxy " + c.proxy + ": " + c.error);
        EXPECT_LT(Clock::now() - began, 10s) << "bounded by the call's own time-out";
    }
    EXPECT_TRUE(worker.requests().empty());
}

// The worker's certificate is checked inside the tunnel as without a proxy.
TEST_F(ProxyTest, CertificateIsVerifiedInsideTheTunnel) {
    const auto other = trusted_ca().issue("proxy-other", {.dns = {"other.example"}});
    FakeWorker::Options wo;
    wo.cert_file = other.cert_file;
    wo.key_file = other.key_file;
    FakeWorker impostor(wo);
    auto tp = std::make_unique<Tinyproxy>(Tinyproxy::Options{{impostor.port()}, "", ""});
    ASSERT_TRUE(tp->running()) << tp->problem();
    auto client = client_for(impostor.url("localhost"), {{"https_proxy", tp->url()}});
    auto start = client.start_pairing(Context::background(), {}, {});
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().message().find("tls handshake with localhost: certificate refused"), std::string::npos)
        << start.error().message();
    EXPECT_EQ(tp->connects_to(impostor.port()), 0) << "asked by name";
    EXPECT_NE(tp->log().find("CONNECT localhost:" + std::to_string(impostor.port())), std::string::npos) << tp->log();
}

// A host in no_proxy is reached directly although the variable names a dead proxy.
TEST_F(ProxyTest, NoProxyGoesDirectly) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    worker.serve_pairing({});
    for (const std::string& no_proxy :
         std::vector<std::string>{"127.0.0.1", "127.0.0.0/8", "127.0.0.1:" + std::to_string(worker.port()), "*"}) {
        SCOPED_TRACE(no_proxy);
        auto client = client_for(worker.url(), {{"https_proxy", dead}, {"NO_PROXY", no_proxy}});
        auto start = client.start_pairing(Context::background(), {}, {});
        ASSERT_TRUE(start) << start.error().message();
        auto handler = std::make_shared<RecordingHandler>();
        RunningSession run(client, handler, 1h);
        ASSERT_NE(run.session(), nullptr) << (run.result(0ms) ? run.result(0ms)->message() : "");
    }
    // And without the bypass the same client fails at the proxy.
    auto client = client_for(worker.url(), {{"https_proxy", dead}, {"NO_PROXY", "127.0.0.2"}});
    auto start = client.start_pairing(Context::background(), {}, {});
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().message().find("proxy " + dead + ": connect"), std::string::npos) << start.error().message();
}

}  // namespace
}  // namespace ravo::test
