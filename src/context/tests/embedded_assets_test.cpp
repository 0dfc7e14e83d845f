// The interface as this build embeds it, read back through the context and the asset origin.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/context/asset_answer.h"
#include "torvi/version.h"

namespace torvi::context::embedded_assets_test {
namespace {

const ApplicationContext& context() {
    return ApplicationContext::embedded();
}

// The first exact, case-sensitive match wins. A header that is absent reads as "(none)", so a test
// can assert absence with the same comparison it uses for a value, and an empty value stays
// distinct from no header at all.
std::string header(const AssetAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return "(none)";
}

// A page missing from the table reads as an empty string, so the tests fail on their comparisons
// instead of dereferencing an empty optional.
std::string page() {
    auto content = context().asset("/index.html");
    return content ? *content : std::string();
}

// The keys of the table that begin and end so.
std::set<std::string> keys_matching(std::string_view prefix, std::string_view suffix) {
    // Owned strings, sorted and without duplicates, so a result compares directly with a set the
    // test writes out.
    std::set<std::string> keys;
    for (const auto& stored : context().stored_assets()) {
        if (stored.key.starts_with(prefix) && stored.key.ends_with(suffix))
            keys.emplace(stored.key);
    }
    return keys;
}

// Every value of a src or href attribute in the page.
std::set<std::string> references(const std::string& html) {
    std::set<std::string> named;
    // The leading space ties the match to a whole attribute name: ` data-src="` does not count as
    // ` src="`.
    for (const std::string attribute : {" src=\"", " href=\""}) {
        for (std::size_t at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            const std::size_t start = at + attribute.size();
            // Without a closing quote the length becomes very large and `substr` clamps it, so the
            // value runs to the end of the page and the comparison with the expected set fails
            // visibly.
            named.insert(html.substr(start, html.find('"', start) - start));
        }
    }
    return named;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(EmbeddedAssets, EveryKeyDecompressesToItsRecordedLengthAndTextIsStoredSmaller) {
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(context().stored_assets().empty());
    for (const auto& stored : context().stored_assets()) {
        const auto content = context().asset(stored.key);
        // An assertion, not an expectation, because the next line dereferences the content.
        ASSERT_TRUE(content) << stored.key;
        EXPECT_EQ(content->size(), stored.content_length) << stored.key;
        // WOFF2 is already Brotli-compressed inside, so a second pass need not make it smaller;
        // the other entries have to shrink.
        if (!stored.key.ends_with(".woff2")) {
            EXPECT_LT(stored.brotli.size(), stored.content_length) << stored.key;
        }
    }
}

TEST(EmbeddedAssets, ThePageNamesExactlyTheBundleAndStyleSheetOfTheTable) {
    // Only the fixed ends of the name are given, so the part between them may change from build to
    // build without touching the test.
    const std::set<std::string> bundles = keys_matching("/assets/index-", ".js");
    const std::set<std::string> sheets = keys_matching("/assets/index-", ".css");
    // Exactly one of each: none would make `*begin()` below undefined, and two would leave open
    // which one the page should name.
    ASSERT_EQ(bundles.size(), 1u);
    ASSERT_EQ(sheets.size(), 1u);
    const std::string html = page();
    // Set equality fails on a missing reference as well as on an extra one. A reference repeated
    // in the page collapses here and is caught by the full text comparison below.
    EXPECT_EQ(references(html),
              (std::set<std::string>{*bundles.begin(), *sheets.begin(), "/fonts.css",
                                     "/assets/brand/favicon-dark.svg"}));
    // In order: the head's items, then one empty root.
    EXPECT_EQ(
        html,
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "  <head>\n"
        "    <meta charset=\"UTF-8\" />\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "    <meta name=\"theme-color\" content=\"#222429\" />\n"
        "    <link rel=\"icon\" type=\"image/svg+xml\" href=\"/assets/brand/favicon-dark.svg\" />\n"
        "    <link rel=\"stylesheet\" href=\"/fonts.css\" />\n"
        "    <title>Torvi</title>\n"
        "    <script type=\"module\" crossorigin=\"anonymous\" src=\"" +
            *bundles.begin() +
            "\"></script>\n"
            "    <link rel=\"stylesheet\" crossorigin=\"anonymous\" href=\"" +
            *sheets.begin() +
            "\" />\n"
            "  </head>\n"
            "  <body>\n"
            "    <div id=\"root\"></div>\n"
            "  </body>\n"
            "</html>\n");
}

TEST(EmbeddedAssets, ThePolicyHashIsTheDigestOfTheBundleAsServed) {
    const std::string bundle = *keys_matching("/assets/index-", ".js").begin();
    // Taken from the answer and not from the table, so the digest covers the very bytes the web
    // view receives.
    const AssetAnswer script = answer_asset(context(), bundle);
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
    // The policy belongs to the page that loads the script; the script's own answer carries none.
    EXPECT_EQ(header(script, "Content-Security-Policy"), "(none)");
    const auto digest = crypto::sha256(script.body);
    // The raw digest is encoded, not its hexadecimal text: 32 bytes become 44 base64 characters.
    // The single quotes are part of the policy's syntax, which makes the whole source 8 + 44 + 1 =
    // 53 characters.
    const std::string hash =
        "'sha256-" +
        crypto::base64_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";

    // The root path has to carry the page's policy, with the hash placed directly after 'self' in
    // script-src. A bundle whose bytes differ from the hashed ones would be refused by the web
    // view.
    const AssetAnswer root = answer_asset(context(), "/");
    EXPECT_EQ(header(root, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                  "connect-src torvi-app://localhost; object-src 'none'; frame-src 'none'; "
                  "base-uri 'none'; form-action 'none'");
    EXPECT_EQ(context().script_hashes("/index.html"), std::vector<std::string>{hash});
}

TEST(EmbeddedAssets, ThePageHoldsNoInlineScriptOrStyle) {
    const std::string html = page();
    // With a single opening tag, the position found next is the only script there is to examine.
    EXPECT_EQ(count(html, "<script"), 1u);
    const std::size_t script = html.find("<script");
    // The first position after the opening tag; the element is empty when its closing tag starts
    // right there. For `<script src="/a.js"></script>` the '>' is at 19, so `body` is 20 and
    // `</script>` is found at 20.
    const std::size_t body = html.find('>', script) + 1;
    EXPECT_NE(html.substr(script, body - script).find(" src=\"/"), std::string::npos);
    EXPECT_EQ(html.find("</script>", script), body);
    // The policy allows inline styles through 'unsafe-inline', so the web view would not report
    // one; this list is what keeps them out of the page.
    for (const char* inline_form : {"<style", " style=", "nonce", " onload=", "javascript:"}) {
        EXPECT_EQ(html.find(inline_form), std::string::npos) << inline_form;
    }
}

TEST(EmbeddedAssets, TheFontsAreTwoSubsetsOfSixFacesWithTheirLicences) {
    std::set<std::string> expected;
    // Six faces in two subsets give twelve keys, from "/assets/fonts/torvi-font-1-latin.woff2" to
    // "/assets/fonts/torvi-font-6-latin-ext.woff2".
    for (int n = 1; n <= 6; ++n) {
        for (const char* subset : {"latin", "latin-ext"}) {
            expected.insert("/assets/fonts/torvi-font-" + std::to_string(n) + "-" + subset +
                            ".woff2");
        }
    }
    // The prefix "/" takes in the whole table, so a font file stored in another folder fails the
    // comparison too.
    EXPECT_EQ(keys_matching("/", ".woff2"), expected);
    const std::string sheet = *context().asset("/fonts.css");
    for (const auto& key : expected) {
        const AssetAnswer font = answer_asset(context(), key);
        EXPECT_EQ(header(font, "Content-Type"), "font/woff2") << key;
        EXPECT_EQ(header(font, "Content-Security-Policy"), "(none)") << key;
        // Named relative to the sheet, once.
        const std::string source = "url(\"" + key.substr(1) + "\") format(\"woff2\")";
        // The key without its leading slash, as in `url("assets/fonts/torvi-font-1-latin.woff2")`,
        // resolves to the key again because the sheet itself lies at the root.
        EXPECT_NE(sheet.find(source), std::string::npos) << key;
    }
    // One rule per file, each with its subset's range.
    EXPECT_EQ(count(sheet, "@font-face {"), 12u);
    // Counted over the whole sheet, so a rule that lacks one of these brings the total below
    // twelve.
    for (const char* part : {"font-style: normal;", "font-display: swap;", "unicode-range: U+"}) {
        EXPECT_EQ(count(sheet, part), 12u) << part;
    }
    // Two subsets per face: 8 rules are four faces of the first family and 4 rules are two of the
    // second, together the twelve above.
    EXPECT_EQ(count(sheet, "font-family: \"DM Sans\";"), 8u);
    EXPECT_EQ(count(sheet, "font-family: \"IBM Plex Mono\";"), 4u);
    for (const char* licence :
         {"/assets/fonts/dmsans-OFL.txt", "/assets/fonts/ibmplexmono-OFL.txt"}) {
        const AssetAnswer text = answer_asset(context(), licence);
        EXPECT_EQ(header(text, "Content-Type"), "text/plain") << licence;
        EXPECT_NE(text.body.find("SIL Open Font License, Version 1.1"), std::string::npos)
            << licence;
    }
}

TEST(EmbeddedAssets, TheBrandImagesAreTitledAndTheWindowIconIsASquarePng) {
    for (const char* image :
         {"/assets/brand/favicon-dark.svg", "/assets/brand/logo-lockup-dark.svg",
          "/assets/brand/logo-mark-dark.svg"}) {
        const AssetAnswer answer = answer_asset(context(), image);
        EXPECT_EQ(header(answer, "Content-Type"), "image/svg+xml") << image;
        EXPECT_NE(answer.body.find("<title>Torvi</title>"), std::string::npos) << image;
    }
    const std::string_view icon = context().window_icon_png();
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so a file with anything after its header is longer than 33. It also keeps the `substr` at 16
    // below from throwing.
    ASSERT_GT(icon.size(), 33u);
    // The header's data starts at 16, after the signature, the chunk length and its type. Sizes
    // are big-endian, so 00 00 04 00 is 4 * 256 = 1024. The explicit lengths matter there, since a
    // literal with zero bytes would otherwise end at the first one.
    EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 1024 x 1024, 8 bits per channel, RGBA.
    EXPECT_EQ(icon.substr(16, 10), std::string_view("\0\0\x04\0\0\0\x04\0\x08\x06", 10));
}

TEST(ApplicationIdentity, NamesTheProductItsVersionAndItsIdentifier) {
    EXPECT_EQ(context().identity().product_name, "Torvi");
    // Compared with the constant, so a new version needs no edit here.
    EXPECT_EQ(context().identity().version, torvi::version);
    EXPECT_EQ(context().identity().identifier, "dev.torvi.desktop");
    EXPECT_EQ(context().identity().package_name, "torvi-desktop");
    EXPECT_EQ(context().configured_policy(), content_security_policy);
}

}  // namespace
}  // namespace torvi::context::embedded_assets_test
