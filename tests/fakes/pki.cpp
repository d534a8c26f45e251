/*
 * Makes throwaway certificates for TLS tests with OpenSSL. A Ca signs itself, keeps its key in
 * memory and writes only its certificate to disk; issue() signs a leaf with a fresh key and writes
 * both as PEM files. One shared CA and one server certificate are built on first use, and building
 * the CA also points OpenSSL's default trust settings at it. Failed checks throw
 * std::runtime_error.
 */
#include "fakes/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support.h"

namespace ravo::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation");
    return k;
}

// The context gives OpenSSL both certificates, since values such as "hash" and "keyid" are
// computed from their keys and extensions. X509_add_ext stores a copy, so the original is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, bool expired) {
    X509* c = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within eight bytes when encoded as a signed integer: a
    // first byte of 0x9c becomes 0x1c.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    const long day = 24 * 3600;
    // An expired certificate ran from three days ago to one day ago; a normal one runs from
    // yesterday, which tolerates small clock differences, to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(c), expired ? -3 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(c), expired ? -day : 30 * day);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    return c;
}

// Writes the certificate if `cert` is given, otherwise the private key; the same choice sets the
// file mode.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    // A private key is the owner's alone, whatever the umask and whatever an older file had:
    // the development worker keeps its key in a directory others may read.
    const mode_t mode = cert ? 0644 : 0600;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(fd >= 0 && ::fchmod(fd, mode) == 0, "open file");
    FILE* f = ::fdopen(fd, "w");
    // Once fdopen succeeds the stream owns the descriptor, and fclose closes it; only on failure
    // must it be closed here.
    if (f == nullptr) ::close(fd);
    check(f != nullptr, "open file");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write pem");
}

}  // namespace

// Both free functions accept null, so a constructor that throws halfway still cleans up.
struct Ca::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Keys() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

Ca::Ca(std::string dir, std::string name) : keys_(std::make_unique<Keys>()), dir_(std::move(dir)) {
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key, name, false);
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves copy this identifier through "keyid", so the CA must have it before issue() runs.
    add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing comes last.
    check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "sign ca");
    cert_file_ = dir_ + "/" + name + ".pem";
    for (auto& ch : cert_file_) {
        if (ch == ' ') ch = '-';
    }
    write_pem(cert_file_, keys_->cert, nullptr);
}

// Defined here because the unique_ptr needs the complete Keys type to delete it.
Ca::~Ca() = default;

KeyPair Ca::issue(const std::string& file, const CertOptions& opts) const {
    EVP_PKEY* key = new_key();
    X509* c = new_cert(key, opts.common_name, opts.expired);
    X509_set_issuer_name(c, X509_get_subject_name(keys_->cert));
    add_ext(c, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, keys_->cert, NID_ext_key_usage, "serverAuth");
    add_ext(c, keys_->cert, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& d : opts.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : opts.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) add_ext(c, keys_->cert, NID_subject_alt_name, san);
    check(X509_sign(c, keys_->key, EVP_sha256()) > 0, "sign leaf");
    KeyPair kp{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
    write_pem(kp.cert_file, c, nullptr);
    write_pem(kp.key_file, nullptr, key);
    X509_free(c);
    EVP_PKEY_free(key);
    return kp;
}

const Ca& trusted_ca() {
    // Declared before `ca`, so the directory is destroyed after it.
    static TempDir dir;
    static const std::unique_ptr<Ca> ca = [] {
        auto c = std::make_unique<Ca>(dir.path(), "ravo test ca");
        // The environment affects this process and children started later, so call this before
        // either loads OpenSSL's default trust paths.
        setenv("SSL_CERT_FILE", c->cert_file().c_str(), 1);
        // Only this CA: the machine's own certificate directory stays out of the tests.
        setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
        return c;
    }();
    return *ca;
}

const KeyPair& server_cert() {
    static const KeyPair kp = trusted_ca().issue("server", CertOptions{{"localhost"}, {"127.0.0.1"}});
    return kp;
}

}  // namespace ravo::test
