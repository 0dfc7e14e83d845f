/*
 * Checks, without opening a window, the rules that decide which URLs count as the app's own page,
 * which asset a URL asks for, which commands a caller may run, and how large a command may be. The
 * rules are plain functions from text to a verdict, so the tests feed them rows or limit values
 * and compare the result exactly. A refusal is given as the message for the caller, and an empty
 * optional means that the rule has no objection.
 */
#include "window_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "torvi/platform/web_commands.h"

namespace torvi::platform::window_rules {
namespace {

// The rows with ".example", ":8080" and "@elsewhere" all begin with the text of the allowed
// origin, so a plain prefix comparison would accept them. In the accepted rows the host is
// followed by nothing, by '/' or by '?'.
TEST(WindowRules, OnlyTheAssetOriginIsShown) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"torvi-app://localhost", true},
        {"torvi-app://localhost/", true},
        {"torvi-app://localhost/index.html", true},
        {"torvi-app://localhost/tasks/42?x=1#y", true},
        {"torvi-app://localhost?x", true},
        {"torvi-app://localhost.example/", false},
        {"torvi-app://localhost:8080/", false},
        {"torvi-app://localhost@elsewhere/", false},
        {"torvi-app://other/", false},
        {"torvi-app:///index.html", false},
        {"http://torvi-app.localhost/", false},
        {"https://localhost/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"torvi://join?server=x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_asset_url(c.url), c.allowed) << c.url;
}

// A target starts with '/', so one is put in when the URL has no path: "?q" becomes "/?q". A URL
// of another origin gives "/" and not its own path, so "/secret" is not looked up.
TEST(WindowRules, AssetTargetIsWhatFollowsTheOrigin) {
    EXPECT_EQ(asset_target("torvi-app://localhost/fonts.css?v=1#x"), "/fonts.css?v=1#x");
    EXPECT_EQ(asset_target("torvi-app://localhost"), "/");
    EXPECT_EQ(asset_target("torvi-app://localhost?q"), "/?q");
    EXPECT_EQ(asset_target("torvi-app://elsewhere/secret"), "/");
}

// The flag says whether the caller is the local page; get_state turns from granted to refused when
// only the flag changes. Names with the "plugin:" prefix are granted one by one, so an unlisted
// one is refused even to the local page.
TEST(WindowRules, GrantsFollowTheCallersOrigin) {
    using Kind = CommandRoute::Kind;
    const struct {
        const char* name;
        bool local;
        Kind kind;
        const char* refusal;
    } cases[] = {
        {"get_state", true, Kind::application, ""},
        {"get_state", false, Kind::refused, "Command get_state not allowed by ACL"},
        {"plugin:event|listen", true, Kind::event_listen, ""},
        {"plugin:event|unlisten", true, Kind::event_unlisten, ""},
        {"plugin:window|start_dragging", true, Kind::start_dragging, ""},
        {"plugin:event|listen", false, Kind::refused, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:window|set_title", true, Kind::refused, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:webview|create_webview_window", true, Kind::refused,
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"plugin:dialog|open", true, Kind::refused, "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:window|internal_toggle_maximize", true, Kind::refused,
         "Command plugin:window|internal_toggle_maximize not allowed by ACL"},
    };
    for (const auto& c : cases) {
        const auto route = route_command(c.name, c.local);
        EXPECT_EQ(route.kind, c.kind) << c.name;
        EXPECT_EQ(route.refusal, c.refusal) << c.name;
    }
}

TEST(WindowRules, ArgumentsAreBoundedBeforeParsing) {
    // As many closing as opening brackets, so the nesting peaks exactly at the limit, which still
    // passes; the pair added below goes one over.
    const std::string deepest = std::string(max_command_arguments_depth, '[') +
                                std::string(max_command_arguments_depth, ']');
    EXPECT_FALSE(arguments_refusal(deepest));
    EXPECT_EQ(arguments_refusal("[" + deepest + "]"),
              "The command's arguments are nested too deeply.");
    // Brackets inside strings, also after escaped quotes, do not count.
    const std::string quoted = "{\"a\":\"\\\"" + std::string(200, '[') + "\"}";
    EXPECT_FALSE(arguments_refusal(quoted));
    // Spaces hold no brackets, so only the size counts here: the limit itself passes and one byte
    // more is refused. Spaces alone are not JSON either, yet this check leaves that to the parser.
    EXPECT_FALSE(arguments_refusal(std::string(max_command_arguments_bytes, ' ')));
    EXPECT_EQ(arguments_refusal(std::string(max_command_arguments_bytes + 1, ' ')),
              "The command's arguments are too large.");
    EXPECT_FALSE(name_refusal("get_state"));
    // An empty name reaches the handler, which answers it as not found.
    EXPECT_FALSE(name_refusal(""));
    EXPECT_TRUE(name_refusal(std::string(max_command_name_bytes + 1, 'a')));
}

}  // namespace
}  // namespace torvi::platform::window_rules
