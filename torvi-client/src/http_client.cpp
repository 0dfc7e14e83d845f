/*
 * Fills a fresh settings value on each call and returns it by value, so a caller can adjust its
 * copy without affecting other callers.
 */
#include "torvi_client/http_client.h"

#include <chrono>

namespace torvi_client {

torvi::platform::HttpClientSettings http_client() {
    using namespace std::chrono_literals;
    torvi::platform::HttpClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 15s;
    settings.allow_plain_loopback = true;
    settings.tls = torvi::platform::TlsSettings{.builtin_roots = true, .extra_roots_pem = {}};
    return settings;
}

}  // namespace torvi_client
