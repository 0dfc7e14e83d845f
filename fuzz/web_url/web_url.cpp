// Fuzz target for the WHATWG URL parser fed with arbitrary bytes: no crash, and a parsed URL
// is a fixed point of its own serialisation (reading its href again gives the same URL and
// the same href), with a host whenever its scheme is special.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi/platform/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = torvi::platform::parse_web_url(input);
    if (!url) return 0;
    const std::string href = url->serialize();
    const auto again = torvi::platform::parse_web_url(href);
    if (!again || *again != *url || again->serialize() != href) std::abort();
    if (url->special() && !url->host) std::abort();
    if (url->scheme.empty()) std::abort();
    return 0;
}
