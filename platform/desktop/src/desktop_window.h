#pragma once
// The window's native side, one `DesktopApplication::impl` whose jobs each have a file of their
// own: web_view.cpp (the web context and the view), main_window.cpp (the window and its
// buttons), key_order.cpp (the order of keys and clicks), exit_watches.cpp, held_requests.cpp
// (the page's requests held through start-up), links.cpp, navigation.cpp, assets.cpp,
// commands.cpp (commands and body commands), pickers.cpp and page_events.cpp;
// desktop_application.cpp starts and ends the run. With start_failure.cpp these are the only
// translation units that include GTK, and the only ones that include WebKitGTK. Everything here
// is the main thread's, but for `DesktopHandle::Shared`'s queue and `post_to_main`, which any
// thread may call.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "page_shim.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/web_assets.h"
#include "window_rules.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::platform {

inline constexpr const char* command_unfinished = "The command could not finish. Try again.";

// Queues `work` on the main loop; it runs there later, never inside this call.
void post_to_main(std::move_only_function<void()> work);

struct QueuedEvent {
    std::string window_label;
    std::string event;
    std::string json;
};

// State shared between the application and its handles on other threads.
struct DesktopHandle::Shared {
    std::mutex mutex;
    std::deque<QueuedEvent> events;  // under `mutex`
    DesktopApplication::impl* owner = nullptr;  // main thread only; null once the run is over
};

// Where a command's answer goes: the script message's reply, or the response to the request
// that carried the command with its body.
struct Reply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    WebKitURISchemeRequest* request = nullptr;
    std::string name;
};

struct DesktopApplication::impl {
    DesktopOptions options;
    std::shared_ptr<DesktopHandle::Shared> shared = std::make_shared<DesktopHandle::Shared>();

    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    int exit_status = 0;
    bool started = false;
    bool primary = false;

    std::unordered_map<std::uint64_t, Reply> pending_replies;
    std::uint64_t next_reply = 1;

    // Known only to the shim in this window's top frame: a command with a body must carry it.
    const std::string page_key = new_page_key();

    // The last press of a mouse button on the page, for the window drag.
    std::optional<GdkEventButton> last_press;

    // Keys and clicks reach the page in the order they were made. WebKit hands a view's key
    // events to the page one after another and its mouse events apart from them, so a click
    // made right after fast typing reached the page ahead of the keys still on their way, which
    // then landed wherever the click had put the focus. A press waits until the page has
    // counted back every key handed to it before the press, or until the page has counted
    // none for `key_wait_ms`; keys and clicks made meanwhile wait behind it, in order.
    // Only a key press from the display counts: WebKit emits a key the page leaves unhandled
    // (Shift, Control, Escape) on the view a second time, and that one never reaches the page.
    struct HeldEvent {
        GdkEvent* event;
        bool waits_for_keys;  // a button press: what the page counted must catch up first
    };
    std::uint64_t keys_sent = 0;
    std::uint64_t keys_seen = 0;
    std::deque<HeldEvent> held_events;
    guint held_timer = 0;
    bool replaying = false;

    std::vector<guint> signal_sources;

    GtkWidget* titlebar = nullptr;
    GtkWidget* close_button = nullptr;
    GtkWidget* minimize_button = nullptr;
    GtkWidget* maximize_button = nullptr;
    // How many times the page asked for the window drag.
    std::size_t drag_requests = 0;

    // Links that arrived before the setup hook had succeeded, in order.
    std::vector<std::string> early_links;
    // Asset requests and commands of the page that arrived before then, in order; each is
    // answered (true) or refused (false). Requests reach the main thread only when its loop
    // turns, so only a setup hook that turns it lets one through this early.
    std::vector<std::move_only_function<void(bool)>> held_requests;
    bool setup_failed = false;
    // The sentence of a failed setup and the detail it brought, shown once the loop has ended.
    std::string setup_failure;
    std::optional<std::string> setup_failure_detail;

    bool allow_next_navigation = false;
    std::size_t refused_navigations = 0;

    // A native picker on screen: its dialog (one reference) and the caller's channel.
    struct OpenPicker {
        impl* owner;
        GtkFileChooserNative* dialog;
        OneShotSender<PickerAnswer> sender;
        ~OpenPicker() { g_object_unref(dialog); }
    };
    // Shown and not answered yet, in the order they opened.
    std::vector<std::unique_ptr<OpenPicker>> open_pickers;

    explicit impl(DesktopOptions given) : options(std::move(given)) {}
    ~impl();

    std::string start_url() const { return std::string(asset_origin) + options.start_path; }

    bool page_on_asset_origin() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && window_rules::is_asset_url(uri);
    }

    // The web context, its content manager and the view, with their signals (web_view.cpp)
    WebKitWebContext* make_web_context();
    void automation_started(WebKitAutomationSession* session);
    WebKitUserContentManager* make_content_manager();
    void create_view();

    // The order of keys and clicks (key_order.cpp)
    static constexpr guint key_wait_ms = 500;
    static void watch_display_events();
    bool pass_key(GdkEvent* event, bool press);
    bool hold_click(GdkEvent* event, bool press);
    void wait_for_keys();
    void key_seen();
    void release_held_events();

    // The window, its size, its buttons and its drag (main_window.cpp)
    void create_window();
    void fit_to_work_area();
    static GdkMonitor* opening_monitor(GdkDisplay* display);
    GtkWidget* make_window_buttons();
    void set_window_icon();
    void start_dragging();

    // Exit requests (exit_watches.cpp)
    void watch_exit_requests();
    void raise_exit_request();
    void stop_watching_exit_requests();
    void quit();

    // The page's requests held until the setup has succeeded (held_requests.cpp)
    void hold(std::move_only_function<void(bool answer)> request);
    void release_held(bool answer);

    // Links of this launch and of later ones (links.cpp)
    void command_line(GApplicationCommandLine* line);
    void deliver_links(std::vector<std::string> links);

    // Navigation and the web process (navigation.cpp)
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void reload_after_crash();

    // The asset origin (assets.cpp)
    void answer_asset(WebKitURISchemeRequest* request);
    static void finish_asset(WebKitURISchemeRequest* request,
                             const std::optional<AssetResponse>& answer);

    // The page's commands, with and without a body (commands.cpp)
    static void refuse_request(WebKitURISchemeRequest* request, std::string sentence);
    void receive_body_command(WebKitURISchemeRequest* request);
    static std::optional<std::string> string_property(JSCValue* object, const char* name);
    void receive_command(JSCValue* message, WebKitScriptMessageReply* reply);
    static void return_json(WebKitScriptMessageReply* reply, JSCContext* context, const char* json);
    void answer(std::uint64_t id, const CommandResult& result);

    // Native pickers (pickers.cpp)
    void choose(const PickerRequest& request, OneShotSender<PickerAnswer> sender);
    void forget_picker(OpenPicker* picker);
    void close_pickers();
    static PickerAnswer picker_answer(GtkFileChooser* chooser, gint response);

    // Events to the page (page_events.cpp)
    void deliver_events();

    // Start-up (desktop_application.cpp)
    void startup();
};

}  // namespace torvi::platform
