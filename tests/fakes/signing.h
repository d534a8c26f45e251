// An Ed25519 key pair for signing test executables, and the digests a manifest carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ravo::test {

class SigningKey {
public:
    SigningKey();  // a fresh key pair
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The public key as the configuration holds it: standard Base64 of the 32 raw bytes.
    std::string public_base64() const;
    // The 64-byte signature over `data`, raw or as standard Base64.
    std::string sign(std::string_view data) const;
    std::string sign_base64(std::string_view data) const { return base64(sign(data)); }

    static std::string base64(std::string_view bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view data);

}  // namespace ravo::test
