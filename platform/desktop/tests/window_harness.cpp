/*
 * Runs a real application window inside a test process and lets a test body inspect and drive it.
 * Timers are queued before the application starts; the page it loads calls page_ready, which
 * handle_command counts, and the starter timer sees that count and runs the body. The body is thus
 * already inside the main loop, and a method that waits for the page turns that loop again through
 * pump_until. The application pointer is valid only during run, so methods that touch the window
 * must be called from there.
 */
#include "window_harness.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "desktop_test_access.h"

#include "gui_leak_suppressions.h"

namespace torvi::platform::testing {

namespace {

// The test page: its script subscribes to "torvi://test", records policy violations, and
// reports ready. The inline script must never run: the policy header forbids it.
constexpr const char* index_html = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Window test</title>
<script src="/test.js"></script></head>
<body><div id="strip" data-drag-region="true"
 style="position: fixed; top: 0; left: 0; right: 0; height: 42px; background: rgb(35, 37, 43)">
<button id="on-strip" style="position: absolute; top: 6px; left: 600px; width: 80px; height: 30px">b</button></div>
<p style="color: rgb(1, 2, 3); margin-top: 80px" id="styled">page</p>
<script>window.inlineRan = true;</script></body></html>)HTML";

// page_ready is sent after listen has resolved, so the body starts with the subscription in place.
// waitForEvents also counts payloads that came earlier: with two in received, waitForEvents(2)
// resolves at once and waitForEvents(3) waits for one more.
constexpr const char* test_js = R"JS(
window.startAtLoad = window.__TORVI__.start;
window.darkAtStart = matchMedia("(prefers-color-scheme: dark)").matches;
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.effectiveDirective));
window.presses = [];
document.addEventListener("mousedown", (e) => window.presses.push(e.target.id || e.target.tagName));
window.received = [];
window.waiters = [];
window.waitForEvents = (count) => new Promise((resolve) => {
  window.waiters.push({ count, resolve });
  window.checkWaiters();
});
window.checkWaiters = () => {
  window.waiters = window.waiters.filter((w) => {
    if (window.received.length < w.count) return true;
    w.resolve(window.received.length);
    return false;
  });
};
window.__TORVI__.listen("torvi://test", (payload) => {
  window.received.push(payload);
  window.checkWaiters();
}).then(() => window.__TORVI__.invoke("page_ready", {}));
)JS";

// The page's style attributes need 'unsafe-inline' under style-src; script-src must stay without
// it, or the inline script would run.
constexpr const char* policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'; connect-src torvi-app://localhost; object-src 'none'; frame-src "
    "'none'; base-uri 'none'; form-action 'none'";

// The path ends at the first ? or #, so /test.js?v=1 still gets the script; without either, substr
// keeps the whole target. Any other path gets the page with status 200, so a wrong path does not
// show up as a 404.
AssetResponse answer_asset(std::string_view target) {
    const std::string path(target.substr(0, target.find_first_of("?#")));
    if (path == "/test.js") {
        return {200, {{"Content-Type", "text/javascript"}}, test_js};
    }
    return {200,
            {{"Content-Type", "text/html"}, {"Content-Security-Policy", policy},
             {"Access-Control-Allow-Origin", "torvi-app://localhost"}},
            index_html};
}

}  // namespace

// No website data directory: the web processes outlive the window within this process and
// would still write into one after it was removed.
TestWindow::TestWindow() {
    // The process id keeps test processes that run at the same time from sharing an application
    // id.
    options_.application_id = "dev.torvi.test.window" + std::to_string(getpid());
    // The options point back into this object, here and through the captured this, so it must
    // outlive the application that uses them.
    options_.runtime = &runtime_;
    options_.assets = answer_asset;
    options_.commands = [this](CommandCall call) { return handle_command(std::move(call)); };
}

TestWindow::~TestWindow() = default;

Task<CommandResult> TestWindow::handle_command(CommandCall call) {
    {
        // Counting comes before the name is looked at, so unknown, failing and throwing commands
        // count too. The block ends the lock before a body is read.
        std::lock_guard lock(mutex_);
        ++calls_[call.name];
    }
    if (call.name == "page_ready" || call.name == "ping") co_return CommandResult::value("null");
    if (call.name == "echo") co_return CommandResult::value(call.arguments);
    // The arguments and what the body held: its length and the sum of its bytes, read in small
    // steps; a null body for a call without one.
    if (call.name == "body") {
        // The arguments are pasted in unquoted, so they must already be JSON text. A body of the
        // bytes 01 02 ff gives length 3 and sum 258.
        if (!call.body) co_return CommandResult::value(R"({"arguments":)" + call.arguments + R"(,"body":null})");
        std::uint64_t length = 0;
        std::uint64_t sum = 0;
        char chunk[4096];
        for (;;) {
            // No value means a failed read, zero means the end, and anything else is how much of
            // the chunk is filled.
            const std::optional<std::size_t> read = call.body->read(chunk);
            if (!read) co_return CommandResult::failure("The body could not be read.");
            if (*read == 0) break;
            length += *read;
            // Where char is signed, the byte 0xff would otherwise add -1 instead of 255.
            for (std::size_t i = 0; i < *read; ++i) sum += static_cast<unsigned char>(chunk[i]);
        }
        co_return CommandResult::value(R"({"arguments":)" + call.arguments + R"(,"body":{"length":)" +
                                       std::to_string(length) + R"(,"sum":)" + std::to_string(sum) + "}}");
    }
    if (call.name == "fail") co_return CommandResult::failure("The test command failed.");
    if (call.name == "throw") throw std::runtime_error("thrown by the test command");
    co_return CommandResult::not_found();
}

int TestWindow::calls(const std::string& command) const {
    std::lock_guard lock(mutex_);
    // A lookup with find leaves the map unchanged, so asking about a command that was never called
    // adds no entry.
    const auto found = calls_.find(command);
    return found == calls_.end() ? 0 : found->second;
}

int TestWindow::run(std::vector<std::string> extra, std::function<void(TestWindow&)> body) {
    // The application lives in this call's frame and is built from the options as they are now, so
    // tests set them before run.
    DesktopApplication application(options_);
    application_ = &application;
    handle_ = application.handle();

    // Runs the body from the main loop once the page is ready, then ends the run.
    struct Pending {
        TestWindow* window;
        std::function<void(TestWindow&)> body;
        bool started = false;
        bool timed_out = false;
        guint terminator = 0;
    } pending{this, std::move(body)};
    const guint starter = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (p->started || p->window->calls("page_ready") == 0) return G_SOURCE_CONTINUE;
            // GLib does not dispatch a source again while its callback is running, so a body that
            // turns the loop cannot start itself twice. The flag also tells the cleanup below that
            // this source removes itself.
            p->started = true;
            p->body(*p->window);
            p->window->handle_.exit(0);
            return G_SOURCE_REMOVE;
        },
        &pending);
    // A run that never gets ready must still end, and so must a start-failure dialog that
    // waits for a click after the window's loop has ended: its own loop ends on SIGTERM.
    const guint watchdog_source = g_timeout_add_seconds(
        static_cast<guint>(watchdog.count()),
        [](gpointer data) -> gboolean {
            ADD_FAILURE() << "the window test did not finish in time";
            auto* p = static_cast<Pending*>(data);
            p->timed_out = true;
            p->window->handle_.exit(1);
            // The id is kept because this timer repeats every two seconds until run removes it.
            p->terminator = g_timeout_add_seconds(
                2,
                [](gpointer) -> gboolean {
                    ::kill(::getpid(), SIGTERM);
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
            return G_SOURCE_REMOVE;
        },
        &pending);

    // All strings are in place before their addresses are taken, since a growing vector could move
    // them. With one extra argument the count passed is 2, while argv holds three pointers, the
    // last one null.
    std::vector<std::string> arguments{"window-test"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = application.run(static_cast<int>(arguments.size()), argv.data());

    // Sources still queued hold a pointer to pending, which dies with this frame, so they must go
    // now. Those that already returned G_SOURCE_REMOVE are skipped, because GLib complains about
    // an id it no longer knows. A terminator of 0 means the watchdog never fired.
    if (!pending.timed_out) g_source_remove(watchdog_source);
    if (pending.terminator != 0) g_source_remove(pending.terminator);
    if (!pending.started) g_source_remove(starter);
    application_ = nullptr;
    return status;
}

// A condition that already holds returns without turning the loop, and it is asked once more at
// the end, so one met by the last iteration still counts. The condition may itself turn the loop,
// as one that calls js does.
bool TestWindow::pump_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Wakes the loop now and then so that the deadline is seen even when nothing happens.
    const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

std::expected<std::string, std::string> TestWindow::eval(const std::string& body) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> json;
        std::string error;
    } outcome;
    WebKitWebView* view = test_access::web_view(*application_);
    if (!view) return std::unexpected("no web view");
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            // Strings skip the JSON step and so carry no quotes: the text "3" and the number 3
            // both come back as 3.
            if (value && jsc_value_is_string(value)) {
                char* text = jsc_value_to_string(value);
                o->json = text;
                g_free(text);
                g_object_unref(value);
            } else if (value) {
                char* json = jsc_value_to_json(value, 0);
                // JSON has no form for undefined, so a body that returns nothing ends up here with
                // a null pointer.
                o->json = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            if (error) {
                o->error = error->message;
                g_error_free(error);
            }
            o->done = true;
        },
        &outcome);
    if (!pump_until([&] { return outcome.done; })) return std::unexpected("the page did not answer");
    if (outcome.json) return *outcome.json;
    return std::unexpected(outcome.error);
}

std::string TestWindow::js(const std::string& body) {
    const auto result = eval(body);
    return result ? *result : "failure: " + result.error();
}

std::size_t TestWindow::refused_navigations() {
    return test_access::refused_navigations(*application_);
}

bool TestWindow::load_foreign_page(const std::string& html, const std::string& base_uri) {
    WebKitWebView* view = test_access::web_view(*application_);
    bool finished = false;
    // Connected before the load starts so that its end cannot be missed, and disconnected below
    // because the handler writes to a local variable.
    const gulong handler = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &finished);
    // Must come before the load, which is the navigation it lets through.
    test_access::allow_next_navigation(*application_);
    webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
    const bool loaded = pump_until([&] { return finished; });
    g_signal_handler_disconnect(view, handler);
    return loaded;
}

void TestWindow::crash_web_process() {
    webkit_web_view_terminate_web_process(test_access::web_view(*application_));
}

void TestWindow::press(int x, int y, int clicks) {
    WebKitWebView* view = test_access::web_view(*application_);
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int root_x = 0;
    int root_y = 0;
    gdk_window_get_root_coords(target, x, y, &root_x, &root_y);
    // Static, so time keeps rising from one call to the next. Each event adds 20 ms: a first
    // double press has presses at 1020 and 1060 and releases at 1040 and 1080.
    static guint32 time = 1000;
    for (int click = 0; click < clicks; ++click) {
        for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // The event owns a reference to its window, which gdk_event_free gives back.
            event->button.window = GDK_WINDOW(g_object_ref(target));
            event->button.send_event = TRUE;
            event->button.time = time += 20;
            event->button.x = x;
            event->button.y = y;
            event->button.x_root = root_x;
            event->button.y_root = root_y;
            event->button.button = 1;
            // The state describes the buttons just before the event, so only the release shows
            // button 1 as held.
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
            gdk_event_set_device(event, pointer);
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }
}

std::size_t TestWindow::drag_requests() { return test_access::drag_requests(*application_); }

std::size_t TestWindow::held_requests() { return test_access::held_requests(*application_); }

WindowParts TestWindow::window_parts() {
    const auto parts = test_access::window_parts(*application_);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(test_access::main_window(*application_)));
    WindowParts out;
    out.titlebar_visible = parts.titlebar && gtk_widget_get_visible(parts.titlebar);
    out.titlebar_is_own = parts.titlebar &&
                          gtk_window_get_titlebar(test_access::main_window(*application_)) == parts.titlebar;
    for (GtkWidget* button : {parts.close, parts.minimize, parts.maximize}) {
        // GTK stores nothing when it cannot translate the position, so -1 marks a widget that is
        // not realized or not under the content.
        int x = -1;
        int y = -1;
        gtk_widget_translate_coordinates(button, content, 0, 0, &x, &y);
        out.buttons.emplace_back(x, y);
        const char* name = atk_object_get_name(gtk_widget_get_accessible(button));
        out.button_names.emplace_back(name ? name : "");
        // GTK returns a new copy of the tooltip, which is freed below; the accessible name is
        // borrowed and is not. Missing texts become empty strings so that the three lists keep
        // matching indexes.
        gchar* tooltip = gtk_widget_get_has_tooltip(button) ? gtk_widget_get_tooltip_text(button) : nullptr;
        out.button_tooltips.emplace_back(tooltip ? tooltip : "");
        g_free(tooltip);
    }
    int view_x = -1;
    int view_y = -1;
    gtk_widget_translate_coordinates(GTK_WIDGET(test_access::web_view(*application_)), content, 0, 0,
                                     &view_x, &view_y);
    out.page_origin = {view_x, view_y};
    return out;
}

// The index is not checked and must be 0 to 2. The button's clicked signal is emitted directly,
// without any pointer event.
void TestWindow::click_window_button(int index) {
    const auto parts = test_access::window_parts(*application_);
    GtkWidget* buttons[] = {parts.close, parts.minimize, parts.maximize};
    gtk_button_clicked(GTK_BUTTON(buttons[index]));
}

std::size_t TestWindow::open_pickers() {
    return test_access::open_pickers(*application_).size();
}

void TestWindow::watch_first_picker(bool& finalized) {
    const auto dialogs = test_access::open_pickers(*application_);
    // With no picker open nothing is registered and the flag keeps its value.
    if (dialogs.empty()) return;
    // A weak reference does not keep the picker alive, so watching it does not delay its end.
    g_object_weak_ref(
        G_OBJECT(dialogs.front()),
        [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
}

std::pair<int, int> TestWindow::window_size() {
    int width = 0;
    int height = 0;
    gtk_window_get_size(test_access::main_window(*application_), &width, &height);
    return {width, height};
}

WindowFacts TestWindow::window_facts() {
    WindowFacts facts;
    GtkWindow* window = test_access::main_window(*application_);
    WebKitWebView* view = test_access::web_view(*application_);
    facts.title = gtk_window_get_title(window);
    // This is the size the window was set up with; window_size gives the current one.
    gtk_window_get_default_size(window, &facts.default_width, &facts.default_height);
    gtk_widget_get_size_request(GTK_WIDGET(view), &facts.minimum_width, &facts.minimum_height);
    GdkRGBA color;
    webkit_web_view_get_background_color(view, &color);
    char* text = gdk_rgba_to_string(&color);
    facts.background = text;
    g_free(text);
    // g_object_get writes a whole gboolean, which is wider than bool, so it needs this variable
    // and cannot write into the field directly.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    facts.prefers_dark = dark;
    facts.developer_extras =
        webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    facts.sandboxed = webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(view));
    // The icon is borrowed from the window and is not released here.
    if (GdkPixbuf* icon = gtk_window_get_icon(window)) {
        facts.icon_width = gdk_pixbuf_get_width(icon);
        facts.icon_height = gdk_pixbuf_get_height(icon);
        facts.icon_has_alpha = gdk_pixbuf_get_has_alpha(icon);
    }
    return facts;
}

}  // namespace torvi::platform::testing
