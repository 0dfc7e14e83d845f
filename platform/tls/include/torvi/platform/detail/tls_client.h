#pragma once
// For the platform layers' sources only (it includes Asio's TLS and OpenSSL): builds the client
// TLS context of a `TlsSettings` and prepares one connection for a host name. Any thread.

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "torvi/platform/tls_settings.h"

namespace torvi::platform::detail {

// A context that verifies peers against the chosen roots and refuses anything below TLS 1.2.
// Fails with a short reason when a PEM text holds no usable certificate.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_client_context(
    const TlsSettings& settings);

// Sets SNI (for names, not address literals) and the name or address that the server's
// certificate must match. False when OpenSSL refuses the host text.
bool prepare_tls_connection(SSL* connection, std::string_view host);

}  // namespace torvi::platform::detail
