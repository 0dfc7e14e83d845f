/*
 * Builds the certificates for TLS tests in memory with OpenSSL: an authority, a server certificate
 * that matches the loopback names, variants that each differ in one respect, and a second
 * authority with its own server. Each certificate gets a fresh key, is signed by its authority or
 * by itself, and is then turned into PEM text. The set is generated on first use and shared for
 * the rest of the process.
 */
#include "torvi/testing/test_pki.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torvi::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed OpenSSL call into an exception that names the step.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    // There is no configuration database behind the context, so each value must be complete in
    // itself. The context still needs both certificates, because key identifiers are worked out
    // from them.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null), valid from an
// hour ago for `valid_seconds` (a negative span ended before now); no subject alternative
// names when `alt_names` is empty.
Certificate new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                            EVP_PKEY* issuer_key, const char* alt_names,
                            long valid_seconds = 60L * 60 * 24 * 30) {
    // Shared by both authorities, so no two certificates of a run have the same serial number.
    static long serial = 1;
    Certificate certificate(X509_new(), &X509_free);
    check(certificate != nullptr, "certificate");
    X509* c = certificate.get();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // A negative span needs an earlier start: -3600 gives a certificate valid from two hours ago
    // until one hour ago. Starting at the usual hour would make both ends coincide.
    X509_gmtime_adj(X509_getm_notBefore(c), valid_seconds < 0 ? 2 * valid_seconds : -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), valid_seconds);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : c;
    // For a self-signed certificate this copies its own subject, so the name must be filled in
    // first.
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    // Hashes the public key, which must be set by now. The authority's copy of this identifier is
    // what "keyid:always" refers to in the certificates it signs.
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(c, signer, NID_ext_key_usage, "serverAuth");
        if (*alt_names) add_extension(c, signer, NID_subject_alt_name, alt_names);
    } else {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers every field and extension above. X509_sign
    // returns the signature's size, or 0 on failure.
    check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "signature");
    return certificate;
}

std::string pem_of(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate text");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key text");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TestCertificate server_certificate(X509* ca, EVP_PKEY* ca_key, const char* alt_names,
                                   const char* common_name = "torvi test server",
                                   long valid_seconds = 60L * 60 * 24 * 30) {
    Key key = new_key();
    Certificate certificate =
        new_certificate(key.get(), common_name, ca, ca_key, alt_names, valid_seconds);
    return {pem_of(certificate.get()), pem_of(key.get())};
}

TestPki generate() {
    TestPki pki;
    Key ca_key = new_key();
    Certificate ca = new_certificate(ca_key.get(), "torvi test authority", nullptr, ca_key.get(), "");
    pki.ca_pem = pem_of(ca.get());
    pki.server = server_certificate(ca.get(), ca_key.get(), "IP:127.0.0.1,IP:::1,DNS:localhost");
    // Signed by the same authority and in date; only the host name fails to match.
    pki.wrong_host = server_certificate(ca.get(), ca_key.get(), "DNS:wrong-host.invalid");
    // "localhost" stands only in the common name, so a client that checks alternative names alone
    // must reject it.
    pki.common_name_only = server_certificate(ca.get(), ca_key.get(), "", "localhost");
    // Has the names of the good certificate but ended an hour before it was made.
    pki.expired = server_certificate(ca.get(), ca_key.get(), "IP:127.0.0.1,IP:::1,DNS:localhost",
                                     "torvi test server", -3600);

    Key other_key = new_key();
    Certificate other =
        new_certificate(other_key.get(), "torvi untrusted authority", nullptr, other_key.get(), "");
    pki.untrusted_ca_pem = pem_of(other.get());
    pki.untrusted_server = server_certificate(other.get(), other_key.get(), "IP:127.0.0.1");
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    // The language runs this initialiser once even if several threads arrive together; after an
    // exception the next call tries again.
    static const TestPki pki = generate();
    return pki;
}

}  // namespace torvi::testing
