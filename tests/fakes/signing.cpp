/*
 * Makes an Ed25519 key through OpenSSL's EVP interface and signs data with it. The constructor
 * generates the key and the const methods only read it through impl_, so one object's public key
 * matches its signatures. sha256_hex needs no key.
 */
#include "fakes/signing.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ravo::test {

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl_->key) throw std::runtime_error("ed25519 key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(impl_->key); }

std::string SigningKey::public_base64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(impl_->key, raw, &len) != 1) throw std::runtime_error("no raw public key");
    return base64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string SigningKey::sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 hashes the message itself, so the digest argument is null and all the data goes in
    // one call. The context is freed before the throw.
    bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->key) == 1 &&
              EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("signing failed");
    sig.resize(len);
    return sig;
}

std::string SigningKey::base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 32 bytes need 44 + 1. The returned count leaves the NUL out, so the resize drops it.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: 0x0a gives "0a".
        out += kHex[d[i] >> 4];
        out += kHex[d[i] & 15];
    }
    return out;
}

}  // namespace ravo::test
