// Fuzz target for the WHATWG URL parser fed with arbitrary bytes: no crash, and a parsed URL
// is a fixed point of its own serialisation (reading its href again gives the same URL and
// the same href), with a host whenever its scheme is special. An input that the recorded
// reference parser has read (platform/url/tests/data/web_url_reference.jsonl, built in) must
// parse as it did there, to the same href, host and origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "torvi/json/record.h"
#include "torvi/platform/web_url.h"
#include "../fuzz_target.h"

namespace web_url_fuzz {

namespace {

using torvi::platform::WebUrl;

void check(bool property) {
    if (!property) std::abort();
}

// One line of the recorded reference; every field but the input is null where it refused.
struct Reference {
    std::string input;
    std::optional<std::string> href;
    std::optional<std::string> stripped;
    std::optional<std::string> host;  // empty when the URL has none
    std::optional<std::string> origin;
    bool operator==(const Reference&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("input", &Reference::input), json::field("href", &Reference::href),
            json::field("stripped", &Reference::stripped), json::field("host", &Reference::host),
            json::field("origin", &Reference::origin));
    }
};

constexpr unsigned char reference_bytes[] = {
#include "web_url_reference.inc"
};

const std::unordered_map<std::string, Reference>& references() {
    static const auto table = [] {
        std::unordered_map<std::string, Reference> read;
        std::string_view text(reinterpret_cast<const char*>(reference_bytes),
                              sizeof reference_bytes);
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (line.empty()) continue;
            auto reference = torvi::json::read_text<Reference>(line);
            check(reference.has_value());
            read.emplace(reference->input, std::move(*reference));
        }
        check(!read.empty());
        return read;
    }();
    return table;
}

// Where the recorded parser departs from the standard: a label of Arabic-Indic digits alone
// breaks the first rule of RFC 5893, which UTS #46 applies with CheckBidi, so the host fails;
// the reference accepts it.
bool known_difference(std::string_view input) {
    return input == "https://\u0661\u0662\u0663.example/";
}

// The standard's origin, serialised: scheme, host and port for the schemes that have one, the
// origin of the URL in its path for a "blob:" URL of http or https, otherwise opaque.
std::string origin(const WebUrl& url) {
    if (url.scheme == "blob") {
        std::string path = url.opaque_path.value_or("");
        for (const std::string& segment : url.path) path += "/" + segment;
        const auto inner = torvi::platform::parse_web_url(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return origin(*inner);
        return "null";
    }
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" &&
        url.scheme != "wss" && url.scheme != "ftp")
        return "null";
    std::string text = url.scheme + "://" + url.host.value_or("");
    if (url.port) text += ":" + std::to_string(*url.port);
    return text;
}

void check_against_reference(std::string_view input, const std::optional<WebUrl>& url) {
    const auto found = references().find(std::string(input));
    if (found == references().end() || known_difference(input)) return;
    const Reference& reference = found->second;
    check(url.has_value() == reference.href.has_value());
    if (!url) return;
    check(url->serialize() == *reference.href);
    check(url->host.value_or("") == reference.host);
    check(origin(*url) == reference.origin);
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = torvi::platform::parse_web_url(input);
    check_against_reference(input, url);
    if (!url) return 0;
    const std::string href = url->serialize();
    const auto again = torvi::platform::parse_web_url(href);
    if (!again || *again != *url || again->serialize() != href) std::abort();
    if (url->special() && !url->host) std::abort();
    if (url->scheme.empty()) std::abort();
    return 0;
}

}  // namespace web_url_fuzz
