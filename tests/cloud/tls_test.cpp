// The worker's certificate is checked for HTTPS and WSS alike: chain to a trusted CA,
// validity, and the host among the subject alternative names.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cloud_test_util.h"
#include "support.h"

namespace ravo::test {
namespace {

// A host name with enough labels for a wildcard that still reaches loopback: the C
// library's resolver reads it as 127.0.0.1 in hexadecimal, while the certificate check,
// which does not take it for an address, matches it against the DNS names.
constexpr const char* kNumericName = "0x7f.0.0.1";

struct CertCase {
    const char* what;
    CertOptions opts;
    bool unknown_ca;
    const char* host;
    bool accepted;
};

const CertCase kCases[] = {
    {"name among the alternative names", {{"localhost"}, {}}, false, "localhost", true},
    {"address among the alternative names", {{}, {"127.0.0.1"}}, false, "127.0.0.1", true},
    {"certificate for another name", {{"other.example"}, {"10.0.0.1"}}, false, "localhost", false},
    {"address not among the alternative names", {{"localhost", "127.0.0.1"}, {}}, false, "127.0.0.1", false},
    {"unknown CA", {{"localhost"}, {}}, true, "localhost", false},
    {"expired", {{"localhost"}, {}, "ravo test server", true}, false, "localhost", false},
    {"host named only in the common name", {{}, {}, "localhost"}, false, "localhost", false},
    // The resolver reads kNumericName as 127.0.0.1; the name check takes it as a host name.
    {"wildcard over the whole first label", {{"*.0.0.1"}, {}}, false, kNumericName, true},
    {"partial wildcard", {{"0x*.0.0.1"}, {}}, false, kNumericName, false},
};

// The development worker keeps its key pair in a directory of the user's choosing: the key
// must be the owner's alone, also where it replaces a readable file of an earlier run.
TEST(TlsTest, PrivateKeysAreWrittenForTheOwnerOnly) {
    TempDir dir;
    {
        std::FILE* f = std::fopen((dir / "worker.key").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(::chmod((dir / "worker.key").c_str(), 0644), 0);
    }
    const mode_t old = ::umask(022);
    Ca ca(dir.path(), "dev ca");
    const auto kp = ca.issue("worker", {{"localhost"}, {}});
    ::umask(old);
    struct stat key{}, cert{};
    ASSERT_EQ(::stat(kp.key_file.c_str(), &key), 0);
    ASSERT_EQ(::stat(kp.cert_file.c_str(), &cert), 0);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(cert.st_mode & 07777, 0644u);
}

TEST(TlsTest, CertificatesAcceptedAndRefused) {
    TempDir dir;
    Ca unknown(dir.path(), "unknown ca");
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Ca& ca = c.unknown_ca ? unknown : trusted_ca();
        const auto kp = ca.issue("leaf" + std::to_string(n++), c.opts);
        FakeWorker w(FakeWorker::Options{.cert_file = kp.cert_file, .key_file = kp.key_file});
        w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
        auto client = make_client(w.url(c.host));

        auto poll = client.poll_pairing(Context::background(), "t");
        EXPECT_EQ(poll.has_value(), c.accepted) << (poll ? "" : poll.error().message());

        auto handler = std::make_shared<RecordingHandler>();
        RunningSession run(client, handler, 1h);
        if (c.accepted) {
            EXPECT_NE(run.session(), nullptr);
        } else {
            auto err = run.result();
            EXPECT_TRUE(err) << "connect did not return";
            if (err) {
                EXPECT_FALSE(is(*err, cloud::kErrTokenRejected));
                EXPECT_NE(err->message().find("certificate"), std::string::npos) << err->message();
            }
            EXPECT_TRUE(w.upgrades().empty());
        }
        EXPECT_EQ(w.requests().size(), c.accepted ? 1u : 0u);
    }
}

// The partial wildcard row refuses only because the agent asks for it: OpenSSL on its
// own would take "0x*" to cover "0x7f".
TEST(TlsTest, PartialWildcardIsOneOpenSslAcceptsByDefault) {
    const auto kp = trusted_ca().issue("partial", {{"0x*.0.0.1"}, {}});
    FILE* f = std::fopen(kp.cert_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, kNumericName, 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert, kNumericName, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr), 0);
    X509_free(cert);
}

// The TLS version a plain client limited to `version` agrees on with the server at
// 127.0.0.1:`port`, or 0 when the handshake fails. It checks no certificate: it only
// finds out what the server speaks.
int negotiated_version(std::uint16_t port, int version) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int got = 0;
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
        got = SSL_version(ssl);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return got;
}

// A worker that speaks only one TLS version: before 1.2 the agent refuses, also for the
// session, and nothing reaches the worker's HTTP side.
TEST(TlsTest, OnlyTls12AndNewerAreSpoken) {
    const struct {
        const char* what;
        int version;
        bool accepted;
    } cases[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorker w(FakeWorker::Options{.tls_min = c.version, .tls_max = c.version});
        w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
        // The worker really offers this version and no other.
        EXPECT_EQ(negotiated_version(w.port(), c.version), c.version);
        for (int other : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
            if (other != c.version) {
                EXPECT_EQ(negotiated_version(w.port(), other), 0) << other;
            }
        }

        auto client = make_client(w.url());
        auto poll = client.poll_pairing(Context::background(), "t");
        EXPECT_EQ(poll.has_value(), c.accepted) << (poll ? "" : poll.error().message());
        auto handler = std::make_shared<RecordingHandler>();
        RunningSession run(client, handler, 1h);
        if (c.accepted) {
            EXPECT_NE(run.session(), nullptr);
        } else {
            auto err = run.result();
            EXPECT_TRUE(err) << "connect did not return";
            if (err) {
                EXPECT_TRUE(err->message().starts_with("dial wss://127.0.0.1:" + std::to_string(w.port()) +
                                                       "/agent/v1/connect: tls handshake with 127.0.0.1: "))
                    << err->message();
            }
            EXPECT_TRUE(w.upgrades().empty());
        }
        EXPECT_EQ(w.requests().size(), c.accepted ? 1u : 0u);
    }
}

// Server Name Indication carries host names, never addresses.
TEST(TlsTest, ServerNameSentForHostNamesOnly) {
    FakeWorker w;
    w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
    ASSERT_TRUE(make_client(w.url("localhost")).poll_pairing(Context::background(), "t"));
    ASSERT_TRUE(make_client(w.url("127.0.0.1")).poll_pairing(Context::background(), "t"));
    EXPECT_EQ(w.server_names(), (std::vector<std::string>{"localhost", ""}));
}

// Without SSL_CERT_FILE the store is the directory of hashed certificates, read when a
// chain needs one of them.
TEST(TlsTest, CertificateDirectoryAloneIsTrusted) {
    FakeWorker w;
    w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
    TempDir hashed;
    {
        FILE* f = std::fopen(trusted_ca().cert_file().c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(ca, nullptr);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
        X509_free(ca);
        ASSERT_EQ(symlink(trusted_ca().cert_file().c_str(), (hashed / name).c_str()), 0);
    }
    const std::string file = std::getenv("SSL_CERT_FILE");
    const std::string dir = std::getenv("SSL_CERT_DIR");
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", hashed.path().c_str(), 1);
    cloud::Client client("https://localhost:" + std::to_string(w.port()), "v", log::discard());
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
    auto poll = client.poll_pairing(Context::background(), "t");
    EXPECT_TRUE(poll) << poll.error().message();
}

}  // namespace
}  // namespace ravo::test
