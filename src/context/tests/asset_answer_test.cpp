// The asset origin's answers over a small table compressed here with Brotli's own encoder.
#include "torvi/context/asset_answer.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace torvi::context::asset_answer_test {
namespace {

constexpr std::string_view script_hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view page = "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>";
constexpr std::string_view font = "wOF2\x00\x01\x00\x00 font bytes";
constexpr std::string_view sheet = "@font-face { font-family: \"DM Sans\"; }";

std::string compressed(std::string_view content) {
    // The encoder's upper bound for this input, so the one-shot call has room; size then goes in
    // as the capacity and comes back as the length used.
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    const bool ok =
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              content.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

// A table of the interface's shape; `damaged` keys hold a stream that does not decompress.
class FixtureTable {
  public:
    explicit FixtureTable(std::vector<std::string> damaged = {}) {
        add("/index.html", page, damaged);
        add("/fonts.css", sheet, damaged);
        add("/assets/index-B1.js", "console.log(1);", damaged);
        add("/assets/index-B1.css", "body{}", damaged);
        add("/assets/brand/favicon-dark.svg", "<svg><title>Torvi</title></svg>", damaged);
        add("/assets/fonts/torvi-font-1-latin.woff2", font, damaged);
        add("/assets/fonts/dmsans-OFL.txt", "SIL OPEN FONT LICENSE", damaged);
        add("/about.html", "<p>about</p>", damaged);
        add("/docs/index.html", "<p>docs</p>", damaged);
        // The key holds U+FFFD, the character that replaces an invalid byte, so /caf%FF.txt can
        // only be found here after the replacement.
        add("/caf\xEF\xBF\xBD.txt", "replaced", damaged);
        hashes_.push_back(script_hash);
        // Only this page has hashes of its own; /docs/index.html and /index.html go out with the
        // global hash alone.
        pages_.push_back({"/about.html", page_hashes_});
    }

    // The context looks at this table's entries without copying them, so the table has to outlive
    // it. The tests therefore keep the table in a named variable declared first.
    ApplicationContext context() const {
        return ApplicationContext({assets_, hashes_, pages_, {}});
    }

  private:
    void add(std::string key, std::string_view content, const std::vector<std::string>& damaged) {
        std::string stream = compressed(content);
        // Half a stream cannot decompress completely, while the recorded length below stays that
        // of the whole content.
        if (std::ranges::find(damaged, key) != damaged.end())
            stream = stream.substr(0, stream.size() / 2);
        keys_.push_back(std::move(key));
        streams_.push_back(std::move(stream));
        assets_.push_back({keys_.back(), streams_.back(), content.size()});
    }

    // Deques, because push_back leaves their existing elements where they are. A growing vector
    // would move its strings, and views taken from earlier ones could be left pointing at freed
    // memory.
    std::deque<std::string> keys_;
    std::deque<std::string> streams_;
    std::vector<ui::StoredAsset> assets_;
    std::vector<std::string_view> hashes_;
    std::vector<std::string_view> page_hashes_{"'sha256-about'"};
    std::vector<ui::PageHashes> pages_;
};

// Writes out the whole policy by hand instead of calling the code under test. A space follows
// 'self' whatever is passed, so an empty argument would not give the configured policy.
std::string policy_with(std::string_view hashes) {
    return "default-src 'self'; script-src 'self' " + std::string(hashes) +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
           "connect-src torvi-app://localhost; object-src 'none'; frame-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers are compared as a list, so their order and number count: an unexpected policy header
// on a stylesheet fails as surely as a missing one on a page.
Headers headers_for(std::string type, bool page_policy) {
    Headers headers{{"Access-Control-Allow-Origin", "torvi-app://localhost"},
                    {"Content-Type", type}};
    if (page_policy) headers.emplace_back("Content-Security-Policy", policy_with(script_hash));
    return headers;
}

TEST(AssetAnswer, EachRouteEndsAtItsAssetOrThePage) {
    const FixtureTable table;
    const ApplicationContext context = table.context();
    // Paths such as /tasks/42 and /missing.js match no key and fall through to the last candidate,
    // the page. "//index.html" gets there the same way: one leading slash is dropped and one is
    // put back, giving the key "//index.html", which the table lacks.
    const struct {
        const char* target;
        std::string_view body;
        const char* type;
        bool policy;
    } cases[] = {
        {"", page, "text/html", true},
        {"/", page, "text/html", true},
        {"/index.html", page, "text/html", true},
        {"/tasks/42", page, "text/html", true},
        {"/tasks/42/?tab=review#thread", page, "text/html", true},
        {"/missing.js", page, "text/html", true},
        {"/fonts.css?v=1#x", sheet, "text/css", false},
        {"/assets/brand/favicon-dark.svg/", "<svg><title>Torvi</title></svg>", "image/svg+xml",
         false},
        {"/assets%2Ffonts%2Ftorvi-font-1-latin.woff2", font, "font/woff2", false},
        {"/assets/index-B1.js", "console.log(1);", "text/javascript", false},
        {"/assets/index-B1.css", "body{}", "text/css", false},
        {"/assets/fonts/dmsans-OFL.txt", "SIL OPEN FONT LICENSE", "text/plain", false},
        // Invalid UTF-8 is replaced before the lookup, never refused.
        {"/caf%FF.txt", "replaced", "text/plain", false},
        {"/caf%C3.txt", "replaced", "text/plain", false},
        {"/%", page, "text/html", true},
        {"/%00", page, "text/html", true},
        // Only one slash is dropped at either end.
        {"//index.html", page, "text/html", true},
    };
    for (const auto& c : cases) {
        const AssetAnswer answer = answer_asset(context, c.target);
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.headers, headers_for(c.type, c.policy)) << c.target;
    }
}

TEST(AssetAnswer, APathIsTriedAsItIsThenAsAPageThenAsAFolderPage) {
    const FixtureTable table;
    const ApplicationContext context = table.context();
    // A page's own inline hashes follow the global one.
    const Headers about{
        {"Access-Control-Allow-Origin", "torvi-app://localhost"},
        {"Content-Type", "text/html"},
        {"Content-Security-Policy", policy_with(std::string(script_hash) + " 'sha256-about'")}};
    // Without an extension the second candidate, /about.html, matches; with it the first one does,
    // and /about.html.html is not reached.
    for (const char* target : {"/about", "/about/", "/about.html"}) {
        const AssetAnswer answer = answer_asset(context, target);
        EXPECT_EQ(answer.body, "<p>about</p>") << target;
        EXPECT_EQ(answer.headers, about) << target;
    }
    // Found by the third candidate, /docs/index.html.
    EXPECT_EQ(answer_asset(context, "/docs").body, "<p>docs</p>");
    EXPECT_EQ(answer_asset(context, "/docs").headers, headers_for("text/html", true));
}

TEST(AssetAnswer, ADamagedStreamCountsAsMissing) {
    // Damages the font and the stylesheet but leaves the page whole, so the fallback still has
    // something to serve.
    const FixtureTable table({"/assets/fonts/torvi-font-1-latin.woff2", "/fonts.css"});
    const ApplicationContext context = table.context();
    EXPECT_EQ(context.asset("/fonts.css"), std::nullopt);
    for (const char* target : {"/assets/fonts/torvi-font-1-latin.woff2", "/fonts.css"}) {
        const AssetAnswer answer = answer_asset(context, target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body, page) << target;
        EXPECT_EQ(answer.headers, headers_for("text/html", true)) << target;
    }
}

TEST(AssetAnswer, WithoutAPageTheAnswerIs500NamingThePath) {
    // The page is the last candidate for every path, so with its stream damaged a route without an
    // asset has nowhere left to go.
    const FixtureTable table({"/index.html"});
    const ApplicationContext context = table.context();
    const Headers plain{{"Access-Control-Allow-Origin", "torvi-app://localhost"},
                        {"Content-Type", "text/plain; charset=utf-8"}};
    // The message names the cleaned path: "/" has become /index.html, and the query of the second
    // target is gone.
    const struct {
        const char* target;
        const char* body;
    } cases[] = {
        {"/", "Torvi could not find the asset \"/index.html\" or its page.\n"},
        {"/tasks/42?x", "Torvi could not find the asset \"/tasks/42\" or its page.\n"},
    };
    for (const auto& c : cases) {
        const AssetAnswer answer = answer_asset(context, c.target);
        EXPECT_EQ(answer.status, 500) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.headers, plain) << c.target;
    }
    // The other assets are still served.
    EXPECT_EQ(answer_asset(context, "/fonts.css").status, 200);
}

TEST(AssetAnswer, AStreamLongerOrShorterThanItsRecordedLengthIsMissing) {
    const std::string stream = compressed("twelve bytes");
    // The content is 12 bytes and the buffer is one larger than the recorded length. With 11 all
    // 12 bytes fit, but 12 is not 11; with 13 the buffer holds 14, yet only 12 arrive; with 0 the
    // single byte of room is too little and decoding itself fails.
    for (const std::size_t recorded : {std::size_t{11}, std::size_t{13}, std::size_t{0}}) {
        const ui::StoredAsset assets[] = {{"/a.txt", stream, recorded}};
        const ApplicationContext context({assets, {}, {}, {}});
        EXPECT_EQ(context.asset("/a.txt"), std::nullopt) << recorded;
    }
    const ui::StoredAsset exact[] = {{"/a.txt", stream, 12}};
    EXPECT_EQ(ApplicationContext({exact, {}, {}, {}}).asset("/a.txt"), "twelve bytes");
    // An empty asset is a valid one.
    const std::string empty_stream = compressed("");
    const ui::StoredAsset empty[] = {{"/e.txt", empty_stream, 0}};
    EXPECT_EQ(ApplicationContext({empty, {}, {}, {}}).asset("/e.txt"), "");
}

TEST(EffectivePolicy, TheHashesFollowSelfInScriptSrcAndNothingElseChanges) {
    const std::vector<std::string> one{"'sha256-x'"};
    const std::vector<std::string> two{"'sha256-x'", "'sha256-y'"};
    EXPECT_EQ(effective_policy(content_security_policy, one), policy_with("'sha256-x'"));
    EXPECT_EQ(effective_policy(content_security_policy, two), policy_with("'sha256-x' 'sha256-y'"));
    // An empty list must give back the configured text byte for byte; policy_with would leave an
    // extra space.
    EXPECT_EQ(effective_policy(content_security_policy, {}), content_security_policy);
    // Here script-src has a second source, so the directive is matched by its prefix and not by
    // equality; the hash must land between the two sources.
    EXPECT_EQ(effective_policy("script-src 'self' 'wasm-unsafe-eval'; img-src 'self'", one),
              "script-src 'self' 'sha256-x' 'wasm-unsafe-eval'; img-src 'self'");
}

}  // namespace
}  // namespace torvi::context::asset_answer_test
