#include "torvi/platform/detail/tls_client.h"

#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace torvi::platform::detail {

extern const unsigned char builtin_roots_pem[];
extern const std::size_t builtin_roots_pem_size;

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

std::vector<Certificate> read_certificates(std::string_view pem) {
    std::vector<Certificate> certificates;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    ERR_clear_error();  // the loop ends on a "no start line" error
    return certificates;
}

// Parsed once per process: the bundle holds well over a hundred certificates.
const std::vector<Certificate>& builtin_roots() {
    static const std::vector<Certificate> roots = read_certificates(std::string_view(
        reinterpret_cast<const char*>(builtin_roots_pem), builtin_roots_pem_size));
    return roots;
}

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_client_context(
    const TlsSettings& settings) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        return std::unexpected("TLS 1.2 cannot be required");
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected("no certificate store");
    SSL_CTX_set_cert_store(native, store);  // the context owns the store from here
    if (settings.builtin_roots) {
        for (const auto& root : builtin_roots()) X509_STORE_add_cert(store, root.get());
    }
    for (const auto& pem : settings.extra_roots_pem) {
        auto extra = read_certificates(pem);
        if (extra.empty()) return std::unexpected("a root certificate text holds no certificate");
        for (const auto& root : extra) X509_STORE_add_cert(store, root.get());
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

bool prepare_tls_connection(SSL* connection, std::string_view host) {
    const std::string name(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // An address literal is matched against the certificate's IP entries and sends no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return true;
    ERR_clear_error();
    // Only the alternative names count: a certificate that names its host in the subject's
    // common name alone is refused.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(connection, name.c_str()) != 1) return false;
    // SSL_set_tlsext_host_name, without the macro's cast.
    return SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(name.c_str())) == 1;
}

}  // namespace torvi::platform::detail
