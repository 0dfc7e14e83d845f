/*
 * Turns the part of a URL after the asset origin into a response. The target is first reduced to a
 * path without its query and with one slash dropped at either end, then tried under four keys,
 * from the path itself to the main page. The first key whose content decompresses decides
 * everything else: the body, the media type and whether a policy header is sent. Only when the
 * main page fails as well does a 500 go out.
 */
#include "torvi/context/asset_answer.h"

#include <array>
#include <optional>

#include "torvi/platform/web_url.h"
#include "torvi/unicode/utf8.h"

namespace torvi::context {

namespace {

constexpr std::string_view page_key = "/index.html";

// Invalid UTF-8 becomes U+FFFD, one per byte that does not start a sequence; a path is
// never refused for its bytes.
std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t start = position;
        if (unicode::decode_next(bytes, position)) {
            out.append(bytes.substr(start, position - start));
        } else {
            out += "\xEF\xBF\xBD";
            ++position;
        }
    }
    return out;
}

// The request's path as a key stem: before the first "?" or "#", one trailing "/" dropped,
// percent-decoded, one leading "/" dropped; empty is the page.
std::string requested_path(std::string_view target) {
    // Cut before decoding, so an encoded %3F or %23 stays part of the path.
    // "/tasks/42/?tab=review#thread" becomes "/tasks/42/" here, then "/tasks/42", and finally
    // "tasks/42".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = replace_invalid_utf8(platform::percent_decode(path));
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    return decoded;
}

}  // namespace

std::string_view asset_content_type(std::string_view key, std::string_view content) {
    if (content.starts_with("wOF2")) return "font/woff2";
    if (content.starts_with("wOFF")) return "font/woff";
    // The explicit length is needed: without it the view would end at the first zero byte, be
    // empty and match any content.
    if (content.starts_with(std::string_view("\x00\x01\x00\x00", 4)) ||
        content.starts_with("OTTO") || content.starts_with("true")) {
        return "application/font-sfnt";
    }
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array types{
        Type{".html", "text/html"},    Type{".css", "text/css"},   Type{".js", "text/javascript"},
        Type{".svg", "image/svg+xml"}, Type{".txt", "text/plain"}, Type{".png", "image/png"},
    };
    for (const auto& t : types) {
        if (key.ends_with(t.extension)) return t.type;
    }
    return "application/octet-stream";
}

AssetAnswer answer_asset(const ApplicationContext& context, std::string_view target) {
    const std::string path = requested_path(target);
    const std::string origin(asset_origin);
    // For "docs" the keys are /docs, /docs.html, /docs/index.html and /index.html. The order
    // matters: the main page has to come last, or it would hide the others.
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html",
                                                "/" + path + "/index.html", std::string(page_key)};
    for (const auto& key : candidates) {
        std::optional<std::string> content = context.asset(key);
        if (!content) continue;
        AssetAnswer answer;
        answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
        // Judged by the key that was found, not by the path asked for: /missing.js ends at the
        // page and is sent as text/html.
        answer.headers.emplace_back("Content-Type", std::string(asset_content_type(key, *content)));
        if (key.ends_with(".html")) {
            answer.headers.emplace_back("Content-Security-Policy", context.effective_policy(key));
        }
        answer.body = std::move(*content);
        return answer;
    }
    return {
        500,
        {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/plain; charset=utf-8"}},
        "Torvi could not find the asset \"/" + path + "\" or its page.\n"};
}

}  // namespace torvi::context
