// The window's frame under the virtual display: no system title bar, the page under the whole
// window, the three buttons floating over it with their names, the icon, and the page's drag strip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window_harness.h"

namespace torvi::platform::testing {
namespace {

// A 2 x 2 RGBA PNG is enough to show that the icon bytes reach the window.
constexpr unsigned char tiny_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x18, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0xa8, 0xa9, 0x6f, 0xf9, 0xea, 0x13, 0x94, 0xf0, 0x95, 0x01, 0x44, 0x04,
    0x27, 0xb6, 0x7f, 0x05, 0x00, 0x4a, 0xdf, 0x08, 0x8b, 0x17, 0xc3, 0xac, 0x8d, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(DesktopWindowFrame, NoSystemTitleBarAndTheButtonsFloatOverThePage) {
    TestWindow window;
    window.options().window_icon_png =
        std::string_view(reinterpret_cast<const char*>(tiny_png), sizeof tiny_png);
    const int status = window.run([](TestWindow& w) {
        const WindowParts parts = w.window_parts();
        EXPECT_TRUE(parts.titlebar_is_own);
        EXPECT_FALSE(parts.titlebar_visible);
        // The page begins at the window's top-left corner, under the buttons.
        EXPECT_EQ(parts.page_origin, (std::pair<int, int>{0, 0}));
        ASSERT_EQ(parts.buttons.size(), 3u);
        EXPECT_EQ(parts.buttons[0], (std::pair<int, int>{20, 21}));
        EXPECT_EQ(parts.buttons[1].second, 21);
        EXPECT_EQ(parts.buttons[2].second, 21);
        EXPECT_LT(parts.buttons[0].first, parts.buttons[1].first);
        EXPECT_LT(parts.buttons[1].first, parts.buttons[2].first);
        // Drawn without a label, so each carries its name for assistive technology and shows it
        // as its tooltip.
        const std::vector<std::string> names = {"Close", "Minimize", "Maximize"};
        EXPECT_EQ(parts.button_names, names);
        EXPECT_EQ(parts.button_tooltips, names);
        EXPECT_EQ(w.window_facts().title, "Torvi");
        const WindowFacts facts = w.window_facts();
        EXPECT_EQ(facts.icon_width, 2);
        EXPECT_EQ(facts.icon_height, 2);
        EXPECT_TRUE(facts.icon_has_alpha);
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindowFrame, TheCloseButtonRaisesAnExitRequest) {
    TestWindow window;
    int requests = 0;
    // The first request is held back, as the shell holds it during its shutdown.
    window.options().exit_requested = [&requests] {
        return ++requests == 1 ? ExitDecision::hold : ExitDecision::proceed;
    };
    const int status = window.run([&requests](TestWindow& w) {
        w.click_window_button(0);
        EXPECT_EQ(requests, 1);
        // Held back: the page is still there and answers.
        EXPECT_EQ(w.js("return document.readyState;"), "complete");
    });
    EXPECT_EQ(status, 0);
    // The harness's own exit at the end of the body is the second request.
    EXPECT_EQ(requests, 2);
}

TEST(DesktopWindowFrame, OnlyARealPlainPressOnTheStripItselfStartsADrag) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        // Settles the round trip: every earlier call of the page has been handled once this
        // one is answered.
        const auto settle = [&w] {
            const int before = w.calls("ping");
            EXPECT_EQ(w.js(R"(return await window.__TORVI__.invoke("ping", {});)"), "null");
            EXPECT_EQ(w.calls("ping"), before + 1);
        };

        // A script-made press never counts, on the strip or anywhere.
        EXPECT_EQ(w.js(R"(
            const strip = document.getElementById("strip");
            strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
            return window.presses.join(",");)"),
                  "strip");
        settle();
        EXPECT_EQ(w.drag_requests(), 0u);

        // A real press on a button placed on the strip reaches the page, and drags nothing.
        w.press(620, 20);
        EXPECT_TRUE(w.pump_until([&] { return w.js("return window.presses.length;") == "2"; }));
        EXPECT_EQ(w.js("return window.presses[1];"), "on-strip");
        settle();
        EXPECT_EQ(w.drag_requests(), 0u);

        // A real press below the strip is the page's own.
        w.press(300, 200);
        EXPECT_TRUE(w.pump_until([&] { return w.js("return window.presses.length;") == "3"; }));
        settle();
        EXPECT_EQ(w.drag_requests(), 0u);

        // A real press on the strip itself: the drag, and the page never sees the press.
        w.press(300, 20);
        EXPECT_TRUE(w.pump_until([&] { return w.drag_requests() == 1u; }));
        settle();
        EXPECT_EQ(w.js("return window.presses.length;"), "3");
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindowFrame, ADoublePressOnTheStripLeavesTheWindowSizeAlone) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        const auto size = w.window_size();
        w.press(300, 20, 2);
        EXPECT_EQ(w.js(R"(return await window.__TORVI__.invoke("ping", {});)"), "null");
        EXPECT_EQ(w.window_size(), size);
        // The first press starts a drag; the second, a double click, asks for nothing.
        EXPECT_EQ(w.drag_requests(), 1u);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace torvi::platform::testing
