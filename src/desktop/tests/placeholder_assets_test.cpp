/*
 * Asks for a table of targets and checks the status and headers of each answer, then searches the
 * page's body for an inline script.
 */
#include "torvi/desktop/placeholder_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace torvi::desktop {
namespace {

// The first header whose name matches exactly, case included; "(none)" stands for a missing one,
// so absence is compared like any value.
std::string header(const platform::AssetResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "(none)";
}

TEST(PlaceholderAssets, EveryRouteEndsAtThePageAndOnlyThePageCarriesThePolicy) {
    // "/missing.js" expects the page with status 200, not a 404; the script's query and fragment
    // must not change which asset answers.
    const struct {
        const char* target;
        const char* type;
        bool policy;
    } cases[] = {
        {"/", "text/html", true},
        {"/index.html", "text/html", true},
        {"/tasks/42", "text/html", true},
        {"/missing.js", "text/html", true},
        {"/placeholder.js?v=1#x", "text/javascript", false},
        {"/placeholder.css", "text/css", false},
    };
    for (const auto& c : cases) {
        const auto response = placeholder_asset(c.target);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.target;
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "torvi-app://localhost") << c.target;
        // A policy sent with "/placeholder.css" fails here, since "(none)" is expected.
        EXPECT_EQ(header(response, "Content-Security-Policy"),
                  c.policy ? std::string(content_security_policy) : "(none)")
            << c.target;
    }
    // The page holds no inline script: the policy would block it.
    EXPECT_EQ(placeholder_asset("/").body.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace torvi::desktop
