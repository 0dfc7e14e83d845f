/*
 * Answers asset requests from three texts compiled into the program. The path, without its query,
 * selects the style sheet or the script; any other path gets the page, which alone carries the
 * security policy.
 */
#include "torvi/desktop/placeholder_assets.h"

#include <string>

namespace torvi::desktop {

namespace {

// Style and script are loaded by path: the policy's script-src 'self' would block an inline
// script.
constexpr std::string_view index_html = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="theme-color" content="#222429">
<title>Torvi</title>
<link rel="stylesheet" href="/placeholder.css">
<script type="module" src="/placeholder.js"></script>
</head>
<body><main id="root"><h1>Torvi</h1><p id="status">The interface is not part of this build yet.</p></main></body>
</html>
)HTML";

constexpr std::string_view placeholder_css = R"CSS(html, body { margin: 0; height: 100%; background: #222429; color: #edf0f5; }
body { font-family: sans-serif; display: flex; align-items: center; justify-content: center; }
main { text-align: center; }
h1 { font-weight: 600; letter-spacing: 0.02em; }
p { color: #9aa0ab; }
)CSS";

// Tells the native side that the page is up, as the interface will.
constexpr std::string_view placeholder_js = R"JS(const native = window.__TORVI__;
if (native) native.invoke("frontend_ready", {}).catch(() => {});
)JS";

}  // namespace

platform::AssetResponse placeholder_asset(std::string_view target) {
    // "/placeholder.js?v=1" becomes "/placeholder.js"; with neither mark present, `npos` keeps the
    // whole target.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    const std::string origin(platform::asset_origin);
    if (path == "/placeholder.css") {
        return {200, {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/css"}},
                std::string(placeholder_css)};
    }
    if (path == "/placeholder.js") {
        return {200, {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/javascript"}},
                std::string(placeholder_js)};
    }
    // Status 200 even for an unknown path, so a route such as "/settings" opens the page. A
    // mistyped asset name therefore also yields HTML, not a 404.
    return {200,
            {{"Access-Control-Allow-Origin", origin},
             {"Content-Type", "text/html"},
             {"Content-Security-Policy", std::string(content_security_policy)}},
            std::string(index_html)};
}

}  // namespace torvi::desktop
