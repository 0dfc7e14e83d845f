/*
 * Builds the connection settings for the client and for enrollment, adding an extra root
 * certificate to each TLS configuration when a test build names one through the environment.
 */
#include "torvi/shell/service_settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace torvi::shell {

namespace {

// The test authority's PEM text, none outside test builds or without the variable.
const std::optional<std::string>& test_authority() {
    // Initialised on first use, so the file is read at most once per process and a later change of
    // the variable has no effect. A file that cannot be opened reads as empty text and counts as
    // no authority.
    static const std::optional<std::string> pem = []() -> std::optional<std::string> {
#if defined(TORVI_TEST_HOOKS) && TORVI_TEST_HOOKS
        const char* file = std::getenv("TORVI_TEST_CA_FILE");
        if (!file || !*file) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) return std::nullopt;
        return text;
#else
        return std::nullopt;
#endif
    }();
    return pem;
}

void add_authority(platform::TlsSettings& tls) {
    if (const auto& pem = test_authority()) tls.extra_roots_pem.push_back(*pem);
}

}  // namespace

torvi_client::OpenOptions open_options() {
    torvi_client::OpenOptions options;
    // Requests and the stream have separate TLS settings, so each needs the root.
    add_authority(options.http.tls);
    add_authority(options.stream.tls);
    return options;
}

platform::HttpClientSettings enrollment_http() {
    platform::HttpClientSettings settings = torvi_client::http_client();
    add_authority(settings.tls);
    return settings;
}

}  // namespace torvi::shell
