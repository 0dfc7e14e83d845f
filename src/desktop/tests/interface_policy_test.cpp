// The interface's own page in the real window: the policy it is served with is the one in
// force (inline script blocked, inline style and data: images allowed, no request leaves the
// asset origin, no form is sent), and the page reaches exactly the shell's commands, the event
// subscription pair and the window drag of the toolkit's built-in commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/context/application_context.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/shell_session.h"

namespace interface_policy_test {
namespace {

using nlohmann::json;
using torvi::testing::ShellSession;

// Each test opens its own shell session on the interface's page, so elements, listeners and forms
// that one test adds never reach another. The tests ask in two ways: `script` runs code inside the
// page, and `session->invoke` calls a command and compares the whole JSON reply.
class InterfacePolicy : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test touches the null
        // `session`.
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
        torvi::testing::ShellSessionOptions options;
        options.test_page = false;
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        session = std::move(*opened);
        // The interface has rendered its root.
        const auto ready = script(R"(
            const check = () => document.querySelector("#root .native-titlebar")
                ? done(true) : setTimeout(check, 20);
            check();)");
        // The script looks again every 20 ms until the title bar stands under `#root`, so no test
        // meets a page that is still empty. A fatal failure here stops the test body.
        ASSERT_EQ(ready, json(true));
    }

    // Runs `body` in the page with `done` to call with its result.
    json script(const std::string& body) {
        // WebDriver appends its callback as the last argument and runs the text as a function
        // body. Names such as `element` are therefore local to one call and can be declared again
        // in the next.
        auto outcome =
            session->driver().execute_async("const done = arguments[arguments.length - 1];\n" + body);
        EXPECT_TRUE(outcome) << outcome.error();
        // A failed script is recorded without ending the test, and null is returned, so the
        // caller's comparison fails too and an empty outcome is never dereferenced.
        return outcome ? *outcome : json();
    }

    std::unique_ptr<ShellSession> session;
};

// The exact reply to a denied command: for `plugin:dialog|open` it is {"error": "Command
// plugin:dialog|open not allowed by ACL"}.
json refused(const std::string& id) { return json{{"error", "Command " + id + " not allowed by ACL"}}; }

TEST_F(InterfacePolicy, ThePageComesFromTheAssetOriginWithTheEffectivePolicy) {
    EXPECT_EQ(session->driver().current_url(), "torvi-app://localhost/index.html");
    EXPECT_EQ(session->driver().title(), "Torvi");
    const json served = script(R"(
        fetch("/index.html").then(
            (r) => done({ status: r.status, policy: r.headers.get("Content-Security-Policy") }),
            (e) => done({ error: String(e) }));)");
    // The expected policy is computed, not spelled out, so this test compares the served header
    // with the application's own value. What the policy does is tested separately, by behaviour.
    const std::string expected =
        torvi::context::ApplicationContext::embedded().effective_policy("/index.html");
    EXPECT_EQ(served, (json{{"status", 200}, {"policy", expected}}));
}

TEST_F(InterfacePolicy, InlineScriptIsBlockedWhileInlineStyleAndDataImagesWork) {
    // The listener is added before the script element, or the violation would be missed. The 50 ms
    // wait gives the script time to run, so a policy that only reports would show `ran` as true.
    // With no violation at all, `done` is never called.
    const json inline_script = script(R"(
        window.inlineRan = false;
        document.addEventListener("securitypolicyviolation", (e) => {
            if (e.effectiveDirective === "script-src-elem") {
                setTimeout(() => done({ ran: window.inlineRan, directive: e.effectiveDirective }), 50);
            }
        });
        const element = document.createElement("script");
        element.textContent = "window.inlineRan = true;";
        document.body.appendChild(element);)");
    EXPECT_EQ(inline_script, (json{{"ran", false}, {"directive", "script-src-elem"}}));

    // The style is set as an attribute because the policy governs that route, while changes
    // through `element.style` are not subject to it.
    const json styled = script(R"(
        const element = document.createElement("p");
        element.setAttribute("style", 'color: rgb(1, 2, 3)');
        document.body.appendChild(element);
        done(getComputedStyle(element).color);)");
    EXPECT_EQ(styled, "rgb(1, 2, 3)");

    const json image = script(R"(
        const element = new Image();
        element.onload = () => done({ loaded: true, width: element.naturalWidth });
        element.onerror = () => done({ loaded: false });
        element.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAGElEQVR42mOoqW/5"
            + "6hOU8JUBRAQntn8FAErfCIsXw6yNAAAAAElFTkSuQmCC";)");
    EXPECT_EQ(image, (json{{"loaded", true}, {"width", 2}}));
}

TEST_F(InterfacePolicy, NoRequestLeavesTheAssetOriginAndNoFormIsSent) {
    torvi::testing::FakeService service;
    const json fetched = script(R"(
        fetch(")" + service.origin() + R"(/v1/workspaces").then(
            () => done("answered"), (e) => done("refused: " + e.name));)");
    EXPECT_EQ(fetched, "refused: TypeError");
    // `fetch` also rejects with TypeError when a cross-origin answer is withheld after the request
    // was sent. The empty request list shows that nothing reached the service.
    EXPECT_TRUE(service.requests().empty());

    // The action is on the page's own origin, so even a form sent there must be stopped. `done` is
    // called only by the `form-action` violation.
    const json form = script(R"(
        document.addEventListener("securitypolicyviolation", (e) => {
            if (e.effectiveDirective === "form-action") done({ directive: e.effectiveDirective });
        });
        const element = document.createElement("form");
        element.method = "post";
        element.action = "/submitted";
        document.body.appendChild(element);
        element.submit();)");
    EXPECT_EQ(form, (json{{"directive", "form-action"}}));
    EXPECT_EQ(session->driver().current_url(), "torvi-app://localhost/index.html");
}

TEST_F(InterfacePolicy, ThePageReachesOnlyTheGrantedBuiltInCommands) {
    EXPECT_EQ(session->invoke("plugin:window|set_title", {{"title", "Other"}}),
              refused("plugin:window|set_title"));
    // The refused command must also have had no effect on the title.
    EXPECT_EQ(session->driver().title(), "Torvi");
    EXPECT_EQ(session->invoke("plugin:webview|create_webview_window",
                              {{"options", {{"label", "second"}, {"url", "index.html"}}}}),
              refused("plugin:webview|create_webview_window"));
    EXPECT_EQ(session->invoke("plugin:dialog|open", {{"options", json::object()}}),
              refused("plugin:dialog|open"));
    EXPECT_EQ(session->invoke("plugin:window|internal_toggle_maximize", json::object()),
              refused("plugin:window|internal_toggle_maximize"));
    // The page is where it was: no window or dialog took its place.
    EXPECT_EQ(session->driver().current_url(), "torvi-app://localhost/index.html");

    // An unknown plain name gets a different text from `refused`, so the two outcomes cannot be
    // confused.
    EXPECT_EQ(session->invoke("no_such_command", json::object()),
              (json{{"error", "Command no_such_command not found"}}));
    // The names include an arbitrary one and the empty string, since subscribing is not limited to
    // particular events. Success is a null value, so `unlisten` is given a fixed id, not one taken
    // from the reply.
    for (const char* event : {"torvi://state", "any event at all", ""}) {
        EXPECT_EQ(session->invoke("plugin:event|listen",
                                  {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 1}}),
                  (json{{"value", nullptr}}))
            << event;
        EXPECT_EQ(session->invoke("plugin:event|unlisten", {{"event", event}, {"eventId", 1}}),
                  (json{{"value", nullptr}}))
            << event;
    }
}

}  // namespace
}  // namespace interface_policy_test
