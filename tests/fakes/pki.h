// Certificates made at test time: a CA and the leaf certificates it issues.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ravo::test {

struct CertOptions {
    std::vector<std::string> dns;  // subject alternative names
    std::vector<std::string> ips;
    std::string common_name = "ravo test server";
    bool expired = false;
};

struct KeyPair {
    std::string cert_file;
    std::string key_file;
};

// A certificate authority whose files live in `dir`.
class Ca {
public:
    Ca(std::string dir, std::string name);
    ~Ca();
    Ca(const Ca&) = delete;
    Ca& operator=(const Ca&) = delete;

    const std::string& cert_file() const { return cert_file_; }
    // Issues a leaf certificate and writes it with its key as dir/<file>.pem and .key.
    KeyPair issue(const std::string& file, const CertOptions& opts) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string dir_;
    std::string cert_file_;
};

// The CA this test process trusts: SSL_CERT_FILE points at it from the first call on.
const Ca& trusted_ca();
// A certificate of the trusted CA for localhost and 127.0.0.1.
const KeyPair& server_cert();

}  // namespace ravo::test
