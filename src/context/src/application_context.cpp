/*
 * Looks up the embedded interface and builds the policy a page is served with. asset() finds a
 * stored stream by its key and decompresses it; script_hashes() joins the global hashes with those
 * of one page; the member effective_policy() feeds that list to the free function of the same
 * name, which rewrites the configured policy. The lookups are linear searches over tables that
 * stay unchanged, so no call takes a lock.
 */
#include "torvi/context/application_context.h"

#include <brotli/decode.h>

#include <algorithm>

namespace torvi::context {

std::string effective_policy(std::string_view configured, std::span<const std::string> hashes) {
    std::string out;
    std::string_view rest = configured;
    while (!rest.empty()) {
        const std::size_t end = rest.find("; ");
        const std::string_view directive = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (!out.empty()) out += "; ";
        out += directive;
        // The space in the prefix test keeps out a longer word that merely begins with 'self', and
        // the equality covers a directive with no further source.
        if (directive == "script-src 'self'" || directive.starts_with("script-src 'self' ")) {
            // After 'self', before any source already configured.
            const std::size_t at =
                out.size() - directive.size() + std::string_view("script-src 'self'").size();
            // Each hash brings its own leading space, so an empty list inserts nothing and the
            // directive stays as it was.
            std::string added;
            for (const auto& hash : hashes) added += " " + hash;
            out.insert(at, added);
        }
    }
    return out;
}

ApplicationContext::ApplicationContext(ui::EmbeddedAssets assets) : assets_(assets) {}

const ApplicationContext& ApplicationContext::embedded() {
    static const ApplicationContext context(ui::embedded_assets());
    return context;
}

std::optional<std::string> ApplicationContext::asset(std::string_view key) const {
    const auto found = std::ranges::find(assets_.assets, key, &ui::StoredAsset::key);
    if (found == assets_.assets.end()) return std::nullopt;
    // One byte more than recorded, so that a stream holding more than its length fails too.
    std::string content(found->content_length + 1, '\0');
    // Holds the buffer's size going in and the number of bytes written coming out.
    std::size_t decoded = content.size();
    const auto result = BrotliDecoderDecompress(
        found->brotli.size(), reinterpret_cast<const std::uint8_t*>(found->brotli.data()), &decoded,
        reinterpret_cast<std::uint8_t*>(content.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != found->content_length) {
        return std::nullopt;
    }
    content.resize(decoded);
    return content;
}

std::vector<std::string> ApplicationContext::script_hashes(std::string_view key) const {
    std::vector<std::string> hashes(assets_.script_hashes.begin(), assets_.script_hashes.end());
    const auto page = std::ranges::find(assets_.pages, key, &ui::PageHashes::key);
    if (page != assets_.pages.end()) {
        hashes.insert(hashes.end(), page->inline_script_hashes.begin(),
                      page->inline_script_hashes.end());
    }
    return hashes;
}

std::string ApplicationContext::effective_policy(std::string_view key) const {
    return context::effective_policy(content_security_policy, script_hashes(key));
}

}  // namespace torvi::context
