// The real window under the virtual display: commands, events, the navigation rule, the
// policy header, and the refusal of commands from a page of another origin.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "torvi/platform/runtime.h"
#include "torvi/testing/temp_directory.h"
#include "window_harness.h"

namespace torvi::platform::testing {
namespace {

// Builds a page script that settles both ways into text: a resolved promise gives {"value":...}
// and a rejected one {"error":...}, so a test can compare refusals like ordinary answers. The call
// is pasted in as it stands and must be an expression that returns a promise; one that throws at
// once is not turned into an outcome.
std::string invoke_outcome(const std::string& call) {
    return "return JSON.stringify(await " + call +
           ".then((v) => ({ value: v }), (e) => ({ error: e })));";
}

// A call the page makes and what it settles with.
struct Outcome {
    const char* call;
    const char* outcome;
};

// Runs the calls one after another, each settled before the next starts, so a test can count
// handler runs afterwards. Outcomes are compared as exact text, which makes the order of keys in
// the expected JSON matter.
void expect_outcomes(TestWindow& w, std::initializer_list<Outcome> cases) {
    for (const auto& c : cases) EXPECT_EQ(w.js(invoke_outcome(c.call)), c.outcome) << c.call;
}

// Pairs what the page sees with how often the handler ran: an answer alone would not show whether
// a refused command was run first, or a command was run twice.
TEST(DesktopWindow, EachCommandGetsExactlyOneAnswer) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        expect_outcomes(w, {
            {R"(window.__TORVI__.invoke("echo", { a: [1, "x"], b: null }))",
             R"({"value":{"a":[1,"x"],"b":null}})"},
            {R"(window.__TORVI__.invoke("echo"))", R"({"value":{}})"},
            {R"(window.__TORVI__.invoke("fail", {}))", R"({"error":"The test command failed."})"},
            {R"(window.__TORVI__.invoke("throw", {}))",
             R"({"error":"The command could not finish. Try again."})"},
            {R"(window.__TORVI__.invoke("no_such_command", {}))",
             R"({"error":"Command no_such_command not found"})"},
            {R"(window.__TORVI__.invoke("plugin:window|set_title", { title: "x" }))",
             R"({"error":"Command plugin:window|set_title not allowed by ACL"})"},
            {R"(window.__TORVI__.invoke("echo", JSON.parse("[".repeat(65) + "]".repeat(65))))",
             R"({"error":"The command's arguments are nested too deeply."})"},
        });
        // The first two rows. The third echo, nested 65 deep, is answered without reaching the
        // handler and so is not counted.
        EXPECT_EQ(w.calls("echo"), 2);
        EXPECT_EQ(w.calls("fail"), 1);
        EXPECT_EQ(w.calls("throw"), 1);
        // The refusal comes before any handler is called, so a name outside the grants leaves no
        // trace in the counts.
        EXPECT_EQ(w.calls("plugin:window|set_title"), 0);

        // Many calls at once: each promise settles once with its own answer.
        EXPECT_EQ(w.js(R"(
            const replies = await Promise.all(Array.from({ length: 50 }, (_, i) =>
                window.__TORVI__.invoke("echo", { i })));
            return replies.every((r, i) => r.i === i);)"),
                  "true");
        // The two calls from the table plus the fifty made at once.
        EXPECT_EQ(w.calls("echo"), 52);
    });
    EXPECT_EQ(status, 0);
}

// The start value is in place before the page's own script runs, as the caller gave it, and
// the page cannot change it; without one, or with a text that is not JSON, it is null.
TEST(DesktopWindow, ThePageFindsItsStartValueBeforeItsScriptRunsAndCannotChangeIt) {
    // The first row holds U+2028 both as a JSON escape and as its raw bytes; JSON.stringify writes
    // the character raw, so both come back in the same form. The last row is valid JSON followed
    // by a statement: it has to be turned down as a whole, since pasting it into a script would
    // set window.ran.
    const struct {
        const char* given;
        const char* found;
    } cases[] = {
        {R"({"connection":"connecting","names":["a\"b\\c","\u2028</script>",")" "\xe2\x80\xa8" R"(ä"],"n":[1,null]})",
         R"({"connection":"connecting","names":["a\"b\\c",")" "\xe2\x80\xa8" R"(</script>",")" "\xe2\x80\xa8" R"(ä"],"n":[1,null]})"},
        {"", "null"},
        {"{\"a\": 1}; window.ran = true", "null"},
    };
    for (const auto& c : cases) {
        // The start value is an option read for the run, so each row needs a window of its own.
        TestWindow window;
        window.options().page_start = c.given;
        const int status = window.run([&](TestWindow& w) {
            EXPECT_EQ(w.js("return JSON.stringify(window.startAtLoad);"), c.found) << c.given;
            // Each write has its own try, because a refused write may throw or be ignored
            // depending on strict mode, and with a null start value the first two throw in any
            // case. What counts is the comparison afterwards with the copy the page took at load.
            EXPECT_EQ(w.js(R"(
                const start = window.__TORVI__.start;
                try { start.connection = "online"; } catch (e) {}
                try { start.names.push("more"); } catch (e) {}
                try { window.__TORVI__.start = 1; } catch (e) {}
                return JSON.stringify(window.__TORVI__.start) === JSON.stringify(window.startAtLoad) &&
                       window.ran === undefined;)"),
                      "true")
                << c.given;
        });
        EXPECT_EQ(status, 0);
    }
}

// A body goes beside the arguments as bytes, answered like any command; the command path takes
// nothing that does not come from this window's shim.
TEST(DesktopWindow, ACommandWithABodyGetsItsBytesAndOneAnswer) {
    // The reply carries the length and the byte sum of the body, which shows that the bytes
    // arrived without sending them back: 0 + 1 + 2 + 255 is 258, and "ab" with a 3 is 97 + 98 + 3
    // = 198.
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        expect_outcomes(w, {
            {R"(window.__TORVI__.invoke("body", { a: [1, "ä€😀"] }, new Uint8Array([0, 1, 2, 255])))",
             R"({"value":{"arguments":{"a":[1,"ä€😀"]},"body":{"length":4,"sum":258}}})"},
            {R"(window.__TORVI__.invoke("body", null, new Blob(["ab", new Uint8Array([3])])))",
             R"({"value":{"arguments":{},"body":{"length":3,"sum":198}}})"},
            {R"(window.__TORVI__.invoke("body", {}, new Blob([])))",
             R"({"value":{"arguments":{},"body":{"length":0,"sum":0}}})"},
            {R"(window.__TORVI__.invoke("body", {}))", R"({"value":{"arguments":{},"body":null}})"},
            {R"(window.__TORVI__.invoke("fail", {}, new Blob(["x"])))",
             R"({"error":"The test command failed."})"},
            {R"(window.__TORVI__.invoke("throw", {}, new Blob(["x"])))",
             R"({"error":"The command could not finish. Try again."})"},
            {R"(window.__TORVI__.invoke("no_such_command", {}, new Blob(["x"])))",
             R"({"error":"Command no_such_command not found"})"},
            {R"(window.__TORVI__.invoke("plugin:window|set_title", {}, new Blob(["x"])))",
             R"({"error":"Command plugin:window|set_title not allowed by ACL"})"},
            {R"(window.__TORVI__.invoke("plugin:event|listen", {}, new Blob(["x"])))",
             R"({"error":"Command plugin:event|listen not allowed by ACL"})"},
            {R"(window.__TORVI__.invoke("body", JSON.parse("[".repeat(65) + "]".repeat(65)), new Blob(["x"])))",
             R"({"error":"The command's arguments are nested too deeply."})"},
            {R"(window.__TORVI__.invoke("\ud800", {}, new Blob(["x"])))",
             R"({"error":"The command's arguments could not be sent."})"},
        });
        // The first four rows; the fifth "body" call is nested too deeply and does not reach the
        // handler.
        EXPECT_EQ(w.calls("body"), 4);

        // Five MiB of noise arrive whole and in order.
        EXPECT_EQ(w.js(R"(
            const bytes = new Uint8Array(5 * 1024 * 1024);
            let state = 7, sum = 0;
            for (let i = 0; i < bytes.length; i++) {
              state = (state * 1103515245 + 12345) >>> 0;
              bytes[i] = state >>> 24;
              sum += bytes[i];
            }
            const reply = await window.__TORVI__.invoke("body", {}, new Blob([bytes]));
            return reply.body.length === bytes.length && reply.body.sum === sum;)"),
                  "true");

        // The page's own script posting to the command path without the shim's key, with
        // another, or with another method: refused before any command runs.
        EXPECT_EQ(w.js(R"(
            const url = "torvi-app://localhost/.torvi/invoke";
            const headers = { "Torvi-Command": "body", "Torvi-Arguments": "%7B%7D" };
            const outcomes = [];
            for (const init of [{ method: "POST", body: "x", headers },
                                { method: "POST", body: "x", headers: { ...headers, "Torvi-Page-Key": "0".repeat(32) } },
                                { method: "PUT", body: "x", headers },
                                { method: "GET", headers }]) {
              const response = await fetch(url, init);
              outcomes.push(response.status + " " + await response.text());
            }
            return JSON.stringify(outcomes);)"),
                  R"(["400 Command body not allowed by ACL","400 Command body not allowed by ACL",)"
                  R"("400 Command body not allowed by ACL","400 Command body not allowed by ACL"])");
        // The four calls counted above and the large one. The direct posts to the command path
        // added none.
        EXPECT_EQ(w.calls("body"), 5);
    });
    EXPECT_EQ(status, 0);
}

// Three events are sent per round, of which the page should receive one. The other two carry no
// seq, so if either got through, the check of p.seq against the position would fail.
TEST(DesktopWindow, EventsArriveInOrderWithTheirPayloadsIntact) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        constexpr int count = 300;
        const std::string awkward = R"(</script><script>window.injected = 1</script> \u2028 \" ' \\ )";
        const DesktopHandle handle = w.handle();
        // From a thread other than the main one, as the runtime's tasks do.
        std::thread emitter([&] {
            for (int i = 0; i < count; ++i) {
                // Addressed to a window label that is not this one's, under the name the page
                // listens for.
                handle.emit("other", "torvi://test", R"({"lost":true})");
                // Addressed to this window, under a name the page does not listen for.
                handle.emit("main", "torvi://unheard", R"({"lost":true})");
                handle.emit("main", "torvi://test",
                            R"({"seq":)" + std::to_string(i) + R"(,"text":")" + awkward + "\u2028\"}");
            }
        });
        // The main loop does not turn during the join, so emit has to return without waiting for
        // the page; otherwise this would hang. The join also keeps the captured locals alive for
        // as long as the thread uses them.
        emitter.join();
        // Waits in the page until all the expected events have arrived, since delivery only goes
        // on once the loop turns again.
        EXPECT_EQ(w.js("return await window.waitForEvents(" + std::to_string(count) + ");"),
                  std::to_string(count));
        EXPECT_EQ(w.js(R"(
            return window.received.every((p, i) => p.seq === i &&
                p.text === "</script><script>window.injected = 1</script> \u2028 \" ' \\ \u2028");)"),
                  "true");
        // Yields the number of events only if nothing was injected, and "false" otherwise. The
        // exact count also shows that no event arrived twice.
        EXPECT_EQ(w.js("return window.injected === undefined && window.received.length;"),
                  std::to_string(count));
    });
    EXPECT_EQ(status, 0);
}

// A refused navigation must leave the current page running, so each round checks the refusal count
// and then the address the page still reports.
TEST(DesktopWindow, NavigationAwayFromTheAssetOriginIsCancelled) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        // Loopback only: the navigation is refused before anything is sent. (A file: URL never
        // gets this far: WebKit refuses it to a page of another scheme by itself.)
        const char* elsewhere[] = {"http://127.0.0.1:65531/", "http://torvi-app.localhost/",
                                   "https://localhost/", "about:blank",
                                   "torvi-app://elsewhere/index.html"};
        for (const char* url : elsewhere) {
            // The count grows over the whole run, so each round waits for it to pass the value
            // taken just before its own attempt.
            const std::size_t refused = w.refused_navigations();
            // The script only starts the navigation. Its refusal comes later through the main
            // loop, hence the wait on the next line.
            ASSERT_TRUE(w.eval(std::string("location.href = \"") + url + "\"; return null;"));
            EXPECT_TRUE(w.pump_until([&] { return w.refused_navigations() > refused; })) << url;
            EXPECT_EQ(w.js("return location.href;"),
                      "torvi-app://localhost/index.html") << url;
        }
        // Even a URL of the asset origin opens no second window: the page gets null back.
        EXPECT_EQ(w.js(R"(return window.open("torvi-app://localhost/other") === null;)"), "true");

        // A route of the asset origin itself is shown.
        ASSERT_TRUE(w.eval(R"(location.href = "torvi-app://localhost/tasks/42"; return null;)"));
        // The first page_ready came from the initial load. The second shows that the route was
        // loaded as a new page whose script ran.
        EXPECT_TRUE(w.pump_until([&] { return w.calls("page_ready") == 2; }));
        EXPECT_EQ(w.js("return location.href;"), "torvi-app://localhost/tasks/42");
    });
    EXPECT_EQ(status, 0);
}

// The test page holds an inline script that would set window.inlineRan if it were run.
TEST(DesktopWindow, ThePolicyHeaderBlocksInlineScript) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        EXPECT_EQ(w.js("return window.inlineRan === undefined;"), "true");
        // Without this check the one above would also pass on a page that has no inline script;
        // the recorded violation shows that there was one and that the policy stopped it.
        EXPECT_EQ(w.js(R"(return window.violations.includes("script-src-elem");)"), "true");
        // Inline style attributes are allowed by the same policy.
        EXPECT_EQ(w.js(R"(return getComputedStyle(document.getElementById("styled")).color;)"),
                  "rgb(1, 2, 3)");
    });
    EXPECT_EQ(status, 0);
}

// The shim exists on the foreign page too, so what is tested is the refusal behind it and not its
// absence.
TEST(DesktopWindow, APageOfAnotherOriginCannotCallCommands) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        ASSERT_TRUE(w.load_foreign_page("<html><body>elsewhere</body></html>", "http://127.0.0.1:9/"));
        // Confirms the precondition: if the page had kept the asset origin, the outcomes below
        // would say nothing about foreign callers.
        EXPECT_EQ(w.js("return location.origin;"), "http://127.0.0.1:9");
        EXPECT_EQ(w.js(invoke_outcome(R"(window.__TORVI__.invoke("echo", {}))")),
                  R"({"error":"Command echo not allowed by ACL"})");
        // Goes past the shim straight to the message handler. The promise rejects with an object
        // that has no enumerable fields, such as an Error, which JSON.stringify writes as {}.
        EXPECT_EQ(w.js(invoke_outcome(
                      R"(window.webkit.messageHandlers.torvi.postMessage({ name: "echo", arguments: "{}" }))")),
                  R"({"error":{}})");
        // Listening is itself a command, so a foreign page cannot subscribe to events either.
        EXPECT_EQ(w.js(invoke_outcome(R"(window.__TORVI__.listen("torvi://state", () => {}))")),
                  R"({"error":"Command plugin:event|listen not allowed by ACL"})");
        // With a body, through the shim (and so its key) from the other origin: the request
        // never passes the check that precedes it, and no command runs.
        EXPECT_EQ(w.js(invoke_outcome(R"(window.__TORVI__.invoke("echo", {}, new Blob(["x"])))")),
                  R"({"error":"The command could not finish. Try again."})");
        // One count for all the attempts above, through the shim, around it and with a body.
        EXPECT_EQ(w.calls("echo"), 0);
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindow, ACrashedWebProcessReloadsThePage) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        w.crash_web_process();
        // One page_ready from the first load and one from the reload, so the new web process has
        // run the page's script.
        EXPECT_TRUE(w.pump_until([&] { return w.calls("page_ready") == 2; }));
        // The page being back is not enough: commands must also be answered in the new process.
        EXPECT_EQ(w.js(invoke_outcome(R"(window.__TORVI__.invoke("echo", { after: "crash" }))")),
                  R"({"value":{"after":"crash"}})");
    });
    EXPECT_EQ(status, 0);
}

// Reads the facts from the live window and its web view, so it checks what was applied and not
// what was asked for.
TEST(DesktopWindow, TheWindowIsDarkAndSizedAndTheWebProcessSandboxed) {
    TestWindow window;
    const int status = window.run([](TestWindow& w) {
        const WindowFacts facts = w.window_facts();
        EXPECT_EQ(facts.title, "Torvi");
        EXPECT_EQ(facts.default_width, 1440);
        EXPECT_EQ(facts.default_height, 900);
        EXPECT_EQ(facts.minimum_width, 960);
        EXPECT_EQ(facts.minimum_height, 700);
        EXPECT_EQ(facts.background, "rgb(34,36,41)");
        EXPECT_TRUE(facts.prefers_dark);
        // Already when the page's first script runs, not only once the window shows.
        EXPECT_EQ(w.js("return window.darkAtStart;"), "true");
        EXPECT_TRUE(facts.sandboxed);
        // Developer tools are on exactly in builds with test hooks and must be off in others, so
        // the test expects both cases.
        EXPECT_EQ(facts.developer_extras, TORVI_TEST_HOOKS != 0);
    });
    EXPECT_EQ(status, 0);
}

// While it lives, a start-failure dialog writes what it shows to a file and closes itself.
class RecordedDialog {
  public:
    // The folder member is built before this body runs, so the path already exists here. The
    // variable belongs to the whole process: create the object before the run whose dialog it
    // should record, and keep only one alive at a time.
    RecordedDialog() { ::setenv(variable, file().c_str(), 1); }
    // Members are destroyed after this body, so the variable is gone before the folder it points
    // into. Left set, it would make the dialogs of later tests close themselves.
    ~RecordedDialog() { ::unsetenv(variable); }
    // A copy would unset the variable while the other object still relied on it.
    RecordedDialog(const RecordedDialog&) = delete;
    RecordedDialog& operator=(const RecordedDialog&) = delete;

    std::filesystem::path file() const { return folder_.path() / "dialog.json"; }
    // What the dialog showed; empty when none was shown.
    std::string shown() const { return torvi::testing::read_file(file()); }

  private:
    static constexpr const char* variable = "TORVI_TEST_START_FAILURE_DIALOG";
    torvi::testing::TempDirectory folder_;
};

// The message from setup must show up in two places, on stderr and in the dialog, and the body
// given to run must not be called.
TEST(DesktopWindow, AFailedSetupIsShownInADialogAndEndsTheRunWithStatus101) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the dialog records itself only in test builds";
    RecordedDialog dialog;
    TestWindow window;
    // Returning an error instead of an empty result is how setup ends the run.
    window.options().setup = [&dialog](DesktopHandle) -> std::expected<void, std::string> {
        // Not before the window's loop has ended.
        EXPECT_EQ(dialog.shown(), "");
        return std::unexpected("Torvi could not create its local data directory.");
    };
    window.options().start_failure_detail = "Torvi keeps its data in /data.";
    ::testing::internal::CaptureStderr();
    const int status = window.run([](TestWindow&) { ADD_FAILURE() << "the page must not load"; });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_NE(written.find("Torvi could not create its local data directory.\n"), std::string::npos);
    EXPECT_EQ(window.calls("page_ready"), 0);
    // The texts are compared in the order the dialog shows them: heading, the error from setup,
    // the configured detail, then the button.
    EXPECT_EQ(dialog.shown(),
              R"({"title":"Torvi","texts":["Torvi could not start",)"
              R"("Torvi could not create its local data directory.",)"
              R"("Torvi keeps its data in /data.","Close"]})"
              "\n");
    // Beside the JSON the dialog leaves a picture of itself, named by adding ".png" to the full
    // file name: dialog.json.png.
    EXPECT_TRUE(std::filesystem::exists(dialog.file().string() + ".png"));
}

// A start-failure dialog that nobody closes (it closes itself only when it records itself) is
// ended by the run's watchdog, which fails the test rather than waiting for a click.
TEST(DesktopWindow, TheWatchdogEndsADialogThatWaitsForAClick) {
    // With the variable set the dialog would close itself, and the watchdog would have nothing to
    // end.
    ASSERT_EQ(std::getenv("TORVI_TEST_START_FAILURE_DIALOG"), nullptr);
    TestWindow window;
    // Three seconds are all this test has to wait, as nothing else will close the dialog.
    window.watchdog = std::chrono::seconds(3);
    window.options().setup = [](DesktopHandle) -> std::expected<void, std::string> {
        return std::unexpected("Torvi could not create its local data directory.");
    };
    ::testing::TestPartResultArray failures;
    // Declared outside the block so that it can be checked once the normal reporter is back.
    int status = 0;
    {
        // Collects the watchdog's failure in the array instead of failing this test. Only failures
        // raised on the current thread are caught, so the watchdog has to report on the thread
        // that called run. The block ends before the checks below, which would otherwise be
        // swallowed as well.
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        ::testing::internal::CaptureStderr();
        status = window.run([](TestWindow&) {});
        (void)::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(status, 101);
    // Exactly one: a second failure during the run would mean that something besides the watchdog
    // went wrong. It is an ASSERT because the next line reads the first entry.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("did not finish in time"),
              std::string::npos);
}

// A setup hook that turns the main loop until the page's first request has reached it, and
// then succeeds or fails; records whether the asset resolver ran before the hook returned.
struct LoopTurningSetup {
    // Set as the last step of the wait in the hook; the asset wrapper reads it to tell early calls
    // from ordinary ones.
    std::atomic<bool> returned = false;
    // Calls of the asset resolver made before the hook returned. The tests expect zero.
    std::atomic<int> early_assets = 0;
    // Requests that were waiting when the hook stopped turning the loop. Zero means that the page
    // asked for nothing in time and the test showed nothing, so both tests demand at least one.
    std::size_t held_in_setup = 0;

    // Call this before run. The hooks keep references to this object and to the window, so both
    // must stay in place until run has returned.
    void install(TestWindow& window, bool succeed) {
        // The copy is taken before the option is replaced, so the wrapper calls the earlier
        // resolver and not itself.
        auto assets = window.options().assets;
        window.options().assets = [this, assets](std::string_view target) {
            if (!returned) ++early_assets;
            return assets(target);
        };
        window.options().setup = [this, &window, succeed](DesktopHandle) -> std::expected<void, std::string> {
            // Ends as soon as a request is held, or as soon as an asset is resolved too early, so
            // that a broken rule shows at once instead of after the full wait. The result is not
            // needed: if the wait runs out, held_in_setup stays zero and the tests fail on it.
            window.pump_until([&] { return window.held_requests() > 0 || early_assets > 0; });
            // Read before the hook returns, because held requests are settled once the outcome of
            // setup is known.
            held_in_setup = window.held_requests();
            returned = true;
            if (succeed) return {};
            return std::unexpected("Torvi could not create its local data directory.");
        };
    }
};

// Turning the loop inside setup lets the page's request arrive before setup is done. It must be
// held and then answered, not dropped or served early.
TEST(DesktopWindow, ThePageWaitsForASetupThatTurnsTheMainLoop) {
    TestWindow window;
    LoopTurningSetup setup;
    setup.install(window, true);
    const int status = window.run([](TestWindow& w) {
        EXPECT_EQ(w.js(invoke_outcome(R"(window.__TORVI__.invoke("echo", { after: "setup" }))")),
                  R"({"value":{"after":"setup"}})");
    });
    EXPECT_EQ(status, 0);
    // Shows that a request really was held, without which the zero on the next line would prove
    // little.
    EXPECT_GE(setup.held_in_setup, 1u);
    EXPECT_EQ(setup.early_assets, 0);
    // The held request was answered in place: the page became ready once, without a reload.
    EXPECT_EQ(window.calls("page_ready"), 1);
}

// The counterpart with a failing hook: requests held meanwhile must not be served afterwards, so
// the page does not become ready.
TEST(DesktopWindow, AFailedSetupRefusesWhatThePageAskedMeanwhile) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the dialog closes itself only in test builds";
    // Not read here, but needed: without it the dialog would wait for a click until the watchdog
    // steps in.
    const RecordedDialog dialog;
    TestWindow window;
    LoopTurningSetup setup;
    setup.install(window, false);
    ::testing::internal::CaptureStderr();
    const int status = window.run([](TestWindow&) { ADD_FAILURE() << "the page must not load"; });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_NE(written.find("Torvi could not create its local data directory.\n"), std::string::npos)
        << written;
    EXPECT_GE(setup.held_in_setup, 1u);
    EXPECT_EQ(setup.early_assets, 0);
    EXPECT_EQ(window.calls("page_ready"), 0);
}

}  // namespace
}  // namespace torvi::platform::testing

namespace torvi::platform::testing {
namespace {

// The title of each request picks the scripted answer, so one run covers cancelled, chosen paths,
// a choice that is not local, and no answer at all.
TEST(DesktopWindow, AScriptedPickerAnswersEachWayThroughTheOneShotChannel) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "scripted pickers exist only in test builds";
    TestWindow window;
    std::vector<PickerRequest> seen;
    // Copies each request before answering, so the test can check later that title, kind and
    // filters came through unchanged.
    window.options().scripted_picker = [&seen](const PickerRequest& request) -> std::optional<PickerAnswer> {
        seen.push_back(request);
        if (request.title == "cancel") return PickerCancelled{};
        if (request.title == "paths") {
            return std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b b.jpg"};
        }
        if (request.title == "remote") return PickerNotLocal{};
        return std::nullopt;
    };
    const int status = window.run([&seen](TestWindow& w) {
        using Answer = std::optional<PickerAnswer>;
        // The task gets these by reference, so the body must not return before the task has
        // finished; the wait on done sees to that.
        std::vector<Answer> answers;
        bool done = false;
        const DesktopHandle handle = w.handle();
        // Asked from a task of the runtime, as the shell's commands do.
        w.runtime().spawn([](DesktopHandle h, std::vector<Answer>& out, bool& finished) -> Task<void> {
            const PickerFilter images{"PNG or JPEG images", {"png", "jpg", "jpeg"}};
            // Each answer is awaited before the next request is made, so the position in answers
            // matches the position in this list.
            for (const char* title : {"cancel", "paths", "remote", "none"}) {
                PickerRequest request{PickerRequest::Kind::files, title, {images}};
                auto receiver = h.choose(std::move(request));
                auto answer = co_await receiver.receive();
                out.push_back(std::move(answer));
            }
            finished = true;
        }(handle, answers, done));
        ASSERT_TRUE(w.pump_until([&] { return done; }));
        // ASSERT and not EXPECT, since the lines below index into the vector.
        ASSERT_EQ(answers.size(), 4u);
        EXPECT_EQ(answers[0], Answer(PickerCancelled{}));
        EXPECT_EQ(answers[1], Answer(std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b b.jpg"}));
        EXPECT_EQ(answers[2], Answer(PickerNotLocal{}));
        // An empty optional is not the same as PickerCancelled: the picker gave no answer, as
        // opposed to the user closing it.
        EXPECT_EQ(answers[3], std::nullopt);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[1].kind, PickerRequest::Kind::files);
        ASSERT_EQ(seen[1].filters.size(), 1u);
        EXPECT_EQ(seen[1].filters[0].name, "PNG or JPEG images");
        EXPECT_EQ(seen[1].filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));
    });
    EXPECT_EQ(status, 0);
}

// The native dialog, as a user leaves it open: the run ends under it.
TEST(DesktopWindow, QuittingWithANativePickerOpenFreesItAndAnswersNone) {
    // These locals are declared before the window so that they outlive it: the task may still
    // write its answer after run has returned.
    bool finalized = false;
    std::atomic<bool> answered = false;
    // Starts with a value that is not the expected one, so the final check for none can only pass
    // if the task has written it.
    std::optional<PickerAnswer> answer = PickerCancelled{};
    TestWindow window;
    const int status = window.run([&](TestWindow& w) {
        // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in
        // the coroutine's frame, while captures would live in the temporary lambda, which is gone
        // after this statement though the task is still waiting.
        w.runtime().spawn([](DesktopHandle h, std::optional<PickerAnswer>& out,
                             std::atomic<bool>& done) -> Task<void> {
            auto receiver = h.choose(PickerRequest{PickerRequest::Kind::file, "Open", {}});
            out = co_await receiver.receive();
            done = true;
        }(w.handle(), answer, answered));
        // Without this wait the run could end before the dialog exists, and nothing would be
        // tested.
        ASSERT_TRUE(w.pump_until([&w] { return w.open_pickers() == 1; }));
        // Sets the flag when the dialog object is freed. The body then returns with the dialog
        // still open, which ends the run.
        w.watch_first_picker(finalized);
    });
    EXPECT_EQ(status, 0);
    // Already true when run returns, so the dialog is not left behind for the end of the process.
    EXPECT_TRUE(finalized);
    // The run is over and its loop no longer turns, so the test sleeps between looks instead of
    // pumping, for ten seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The task sets this flag after writing the answer, so the answer may only be read once the
    // flag is seen; hence an ASSERT.
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, std::nullopt);
}

// Setup and links write to the same list, which makes their order visible in one comparison.
TEST(DesktopWindow, LinksReachTheCallerAfterSetupInOrder) {
    TestWindow window;
    std::vector<std::string> events;
    window.options().setup = [&events](DesktopHandle) -> std::expected<void, std::string> {
        events.push_back("setup");
        return {};
    };
    // Links arrive in batches and are flattened here, so the test fixes their order but not how
    // many calls deliver them.
    window.options().open_links = [&events](std::vector<std::string> links) {
        for (auto& link : links) events.push_back(std::move(link));
    };
    // These stand for the program's arguments. "--other" is not a link and must be missing from
    // the result, without disturbing the order of the two around it.
    const int status = window.run({"torvi://join?a#invite=1", "--other", "torvi://join?b#invite=2"},
                                  [](TestWindow&) {});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"setup", "torvi://join?a#invite=1",
                                                "torvi://join?b#invite=2"}));
}

}  // namespace
}  // namespace torvi::platform::testing
