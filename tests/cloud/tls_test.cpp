// The worker's certificate is checked for HTTPS and WSS alike: chain to a trusted CA,
// validity, and the host among the subject alternative names.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cloud_test_util.h"
#include "support.h"

namespace ravo::test {
namespace {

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
};

TEST(TlsTest, CertificatesAcceptedAndRefused) {
    TempDir dir;
    Ca unknown(dir.path(), "unknown ca");
    int n = 0;
    for (const auto& c : kCases) {
        const Ca& ca = c.unknown_ca ? unknown : trusted_ca();
        const auto kp = ca.issue("leaf" + std::to_string(n++), c.opts);
        FakeWorker w(FakeWorker::Options{.cert_file = kp.cert_file, .key_file = kp.key_file});
        w.on_http([](const HttpRequest&) { return HttpReply{202, ""}; });
        auto client = make_client(w.url(c.host));

        auto poll = client.poll_pairing(Context::background(), "t");
        EXPECT_EQ(poll.has_value(), c.accepted) << c.what << ": " << (poll ? "" : poll.error().message());

        auto handler = std::make_shared<RecordingHandler>();
        RunningSession run(client, handler, 1h);
        if (c.accepted) {
            EXPECT_NE(run.session(), nullptr) << c.what;
        } else {
            auto err = run.result();
            ASSERT_TRUE(err) << c.what;
            EXPECT_FALSE(is(*err, cloud::kErrTokenRejected)) << c.what;
            EXPECT_NE(err->message().find("certificate"), std::string::npos) << c.what << ": " << err->message();
            EXPECT_TRUE(w.upgrades().empty()) << c.what;
        }
        EXPECT_EQ(w.requests().size(), c.accepted ? 1u : 0u) << c.what;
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
