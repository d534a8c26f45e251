#include "base/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/http.h"
#include "fakes/sockets.h"

namespace ravo::net {
namespace {

using Env = std::map<std::string, std::string>;

Proxies from(const Env& env) {
    return Proxies::from([&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// The proxy `env` gives `url`: its name, "direct", or "error: " and the error's text.
std::string choice(const Env& env, const std::string& url) {
    auto u = http::parse_url(url);
    if (!u) return "bad test url";
    auto p = from(env).proxy_for(*u);
    if (!p) return "error: " + p.error().message();
    return *p ? (*p)->name() : "direct";
}

TEST(ProxyTest, ChoiceFollowsTheVariables) {
    const std::string a = "http://a:3128", b = "http://b:8080";
    const struct {
        Env env;
        std::string url;
        std::string want;
    } cases[] = {
        {{}, "https://w.example/x", "direct"},
        // Each scheme its own variable; ws and wss follow http and https.
        {{{"https_proxy", "a:3128"}}, "https://w.example/x", a},
        {{{"https_proxy", "a:3128"}}, "wss://w.example/x", a},
        {{{"https_proxy", "a:3128"}}, "http://w.example/x", "direct"},
        {{{"http_proxy", "b:8080"}}, "ws://w.example/x", b},
        {{{"http_proxy", "b:8080"}}, "wss://w.example/x", "direct"},
        {{{"HTTPS_PROXY", "a:3128"}}, "https://w.example/x", a},
        {{{"HTTP_PROXY", "b:8080"}}, "http://w.example/x", b},
        // The lower-case form wins; an empty one counts as unset.
        {{{"https_proxy", "a:3128"}, {"HTTPS_PROXY", "b:8080"}}, "https://w.example/x", a},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "b:8080"}}, "https://w.example/x", b},
        {{{"http_proxy", "b:8080"}, {"HTTP_PROXY", "a:3128"}}, "http://w.example/x", b},
        {{{"https_proxy", "a:3128"}, {"no_proxy", "w.example"}, {"NO_PROXY", ""}}, "https://w.example/", "direct"},
        {{{"https_proxy", "a:3128"}, {"no_proxy", "other"}, {"NO_PROXY", "w.example"}}, "https://w.example/", a},
        // Without a port, the scheme's: http's 80.
        {{{"https_proxy", "http://a"}}, "https://w.example/", "http://a:80"},
        {{{"https_proxy", "HTTP://A:3128/"}}, "https://w.example/", "http://A:3128"},
        {{{"https_proxy", "[::1]:3128"}}, "https://w.example/", "http://[::1]:3128"},
        // A variable that names no usable proxy fails the connection instead of going around it.
        {{{"https_proxy", "https://a:3128"}}, "https://w.example/",
         "error: https_proxy: proxy url: https proxies (TLS to the proxy) are not supported; use http://"},
        {{{"HTTPS_PROXY", "socks5://a:1080"}}, "https://w.example/",
         "error: HTTPS_PROXY: proxy url: unsupported scheme \"socks5\""},
        {{{"https_proxy", "a:99999"}}, "https://w.example/", "error: https_proxy: proxy url: bad port"},
        {{{"https_proxy", "u:p%zz@a:3128"}}, "https://w.example/",
         "error: https_proxy: proxy url: bad percent-encoding in the credentials"},
        // ... unless the host is not to be proxied anyway.
        {{{"https_proxy", "https://a:3128"}, {"no_proxy", "w.example"}}, "https://w.example/", "direct"},
    };
    for (const auto& c : cases) {
        std::string env;
        for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
        EXPECT_EQ(choice(c.env, c.url), c.want) << env << c.url;
    }
}

TEST(ProxyTest, NoProxyRules) {
    const struct {
        std::string no_proxy;
        std::string url;
        bool direct;
    } cases[] = {
        {"*", "https://anything.example/", true},
        {"example.com", "https://example.com/", true},
        {"example.com", "https://w.example.com/", true},
        {"example.com", "https://a.b.example.com/", true},
        {"example.com", "https://badexample.com/", false},
        {"example.com", "https://example.com.evil/", false},
        {".example.com", "https://w.example.com/", true},
        {".example.com", "https://example.com/", true},
        {"*.example.com", "https://w.example.com/", true},
        {"EXAMPLE.com", "https://W.Example.COM./", true},
        {"example.com.", "https://w.example.com/", true},
        {"other, example.com", "https://w.example.com/", true},
        {"other example.com", "https://w.example.com/", true},
        {" , ,other", "https://w.example.com/", false},
        // Ports: only that port of the host.
        {"example.com:8443", "https://example.com:8443/", true},
        {"example.com:8443", "https://example.com/", false},
        {"example.com:443", "https://example.com/", true},
        {"example.com:0", "https://example.com/", false},
        // Addresses and blocks of them; names and addresses never match each other.
        {"10.1.2.3", "https://10.1.2.3/", true},
        {"10.1.2.3", "https://10.1.2.4/", false},
        {"10.0.0.0/8", "https://10.200.0.1/", true},
        {"10.0.0.0/8", "https://11.0.0.1/", false},
        {"192.168.1.0/25", "https://192.168.1.127/", true},
        {"192.168.1.0/25", "https://192.168.1.128/", false},
        {"10.0.0.0/33", "https://10.0.0.1/", false},
        {"127.0.0.1:4443", "https://127.0.0.1:4443/", true},
        {"127.0.0.1:4443", "https://127.0.0.1:4444/", false},
        {"::1", "https://[::1]/", true},
        {"[::1]", "https://[::1]/", true},
        {"[::1]:8443", "https://[::1]:8443/", true},
        {"[::1]:8443", "https://[::1]/", false},
        {"fd00::/8", "https://[fd12::1]/", true},
        {"fd00::/8", "https://10.0.0.1/", false},
        {"10.0.0.1", "https://ten.example/", false},
        {"1.example", "https://1.example/", true},
        {"localhost", "https://127.0.0.1/", false},
        {"", "https://example.com/", false},
    };
    for (const auto& c : cases) {
        const Env env{{"https_proxy", "proxy:3128"}, {"no_proxy", c.no_proxy}};
        EXPECT_EQ(choice(env, c.url), c.direct ? "direct" : "http://proxy:3128") << c.no_proxy << " " << c.url;
    }
}

TEST(ProxyTest, CredentialsAreDecodedForTheHeaderAndNeverNamed) {
    const struct {
        std::string url;
        std::string user, password;
        std::string header;  // "" without credentials
    } cases[] = {
        {"http://alice:s3cret@p:3128", "alice", "s3cret", "Basic YWxpY2U6czNjcmV0"},
        // The last "@" ends the credentials; percent-escapes are decoded.
        {"http://al%40ce:p%3Aw@rd@p:3128/", "al@ce", "p:w@rd", "Basic YWxAY2U6cDp3QHJk"},
        {"alice@p:3128", "alice", "", "Basic YWxpY2U6"},
        {"http://p:3128", "", "", ""},
    };
    for (const auto& c : cases) {
        auto p = parse_proxy(c.url);
        ASSERT_TRUE(p) << c.url << ": " << p.error().message();
        EXPECT_EQ(p->name(), "http://p:3128") << c.url;
        EXPECT_EQ(p->user, c.user) << c.url;
        EXPECT_EQ(p->password, c.password) << c.url;
        EXPECT_EQ(p->has_credentials, !c.header.empty()) << c.url;
        if (p->has_credentials) {
            EXPECT_EQ(p->authorization(), c.header) << c.url;
        }
    }
    // No error text from a bad proxy URL repeats its credentials.
    for (const std::string bad : {"http://alice:s3cret@p:0", "ftp://alice:s3cret@p:21", "http://alice:s3cret@/",
                                  "https://alice:s3cret@p:3128", "http://alice:s3cret%@p:1",
                                  "alice:s3cret://x@p:3128"}) {
        auto p = parse_proxy(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().message().find("s3cret"), std::string::npos) << p.error().message();
        EXPECT_EQ(p.error().message().find("alice"), std::string::npos) << p.error().message();
    }
}

// A "/", "?" or "#" ends a URL's host part, so with an "@" after one of them no reading
// is safe: the host would be taken from inside the password ("alice" below, "ss"), or a
// path would be taken for credentials. Such a value is refused in fixed words.
TEST(ProxyTest, AtSignAfterTheHostPartIsRefusedWithoutRepeatingTheValue) {
    const std::string refused =
        "proxy url: \"@\" after \"/\", \"?\" or \"#\"; write those characters in the user and password "
        "percent-encoded (%2F, %3F, %23)";
    const struct {
        std::string value;
        std::string want;  // the proxy's name, or the error
    } cases[] = {
        {"http://alice:12#x@proxy:3128", refused},
        {"http://user:p@ss/w@proxy.corp:3128", refused},
        {"alice:pa?ss@proxy:3128", refused},
        {"http://alice:12/x@proxy:3128/", refused},
        // No credentials at all, but nothing tells it from the rows above.
        {"http://proxy:3128/path@x", refused},
        // Without an "@" after them, "/", "?" and "#" just end the host part.
        {"http://alice:p%2Fw@proxy:3128/", "http://proxy:3128"},
        {"http://alice:p%23w@proxy:3128?x#y", "http://proxy:3128"},
        {"http://proxy:3128/path", "http://proxy:3128"},
    };
    for (const auto& c : cases) {
        auto p = parse_proxy(c.value);
        EXPECT_EQ(p ? p->name() : p.error().message(), c.want) << c.value;
    }
}

// The proxy variables of this whole test program, set before any thread starts: setenv
// while another thread may read the environment (a name lookup does) is undefined.
const std::string kDeadProxy = "http://127.0.0.1:1";
class ProxyVariables : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("http_proxy", kDeadProxy.c_str(), 1);
        ::setenv("HTTP_PROXY", kDeadProxy.c_str(), 1);
    }
};
[[maybe_unused]] auto* const proxy_variables = ::testing::AddGlobalTestEnvironment(new ProxyVariables);

// Requests without proxies in their options (the health probes' requests) go straight to
// their target, whatever the environment names.
TEST(ProxyTest, FetchWithoutProxiesIgnoresTheEnvironment) {
    ASSERT_EQ(std::string(std::getenv("http_proxy")), kDeadProxy);
    test::HttpStub stub([](const std::string&) { return test::HttpStub::reply(204); });
    http::Options opt;
    opt.timeout = std::chrono::seconds(5);
    auto res = http::fetch(Context::background(), http::Tls::system(), http::Request{.url = stub.url("/health")}, opt);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(stub.hits(), 1);

    // The same request with the environment's proxies fails at the dead proxy: the variable
    // was seen, and the direct answer above was no accident.
    opt.proxies = std::make_shared<const Proxies>(Proxies::from_environment());
    res = http::fetch(Context::background(), http::Tls::system(), http::Request{.url = stub.url("/health")}, opt);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("proxy " + kDeadProxy + ": connect"), std::string::npos)
        << res.error().message();
    EXPECT_EQ(stub.hits(), 1);
}

}  // namespace
}  // namespace ravo::net
