// The desktop layer's window: with start_failure.cpp, the only translation units that include
// GTK, and the only one that includes WebKitGTK.
#include "torvi/platform/desktop_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <csignal>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_test_access.h"
#include "link_arguments.h"
#include "page_shim.h"
#include "torvi/platform/start_failure.h"
#include "window_rules.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::platform {

namespace {

constexpr int default_width = 1440;
constexpr int default_height = 900;
constexpr int minimum_width = 960;
constexpr int minimum_height = 700;
constexpr GdkRGBA background = {34.0 / 255.0, 36.0 / 255.0, 41.0 / 255.0, 1.0};

constexpr const char* command_unfinished = "The command could not finish. Try again.";

// The window buttons float this far from the page's top-left corner.
constexpr int window_buttons_left = 20;
constexpr int window_buttons_top = 21;
constexpr int window_button_size = 14;
constexpr int window_button_spacing = 8;

constexpr const char* window_css = R"CSS(
window.torvi-main { background-color: #222429; }
.torvi-window-button {
  min-width: 0; min-height: 0; padding: 0; border: none; border-radius: 50%;
  box-shadow: none; background-image: none; background-color: #535a67;
}
.torvi-window-button:hover { background-color: #a6afbd; }
.torvi-window-button.torvi-close:hover { background-color: #e7acb7; }
.torvi-window-button.torvi-maximize:hover { background-color: #a5d3bb; }
)CSS";

// Queues `work` on the main loop; it runs there later, never inside this call.
void post_to_main(std::move_only_function<void()> work) {
    using Work = std::move_only_function<void()>;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// Owns one reference of a GVariant, a floating one sunk first.
class VariantRef {
  public:
    explicit VariantRef(GVariant* value) : value_(g_variant_ref_sink(value)) {}
    VariantRef(const VariantRef&) = delete;
    VariantRef& operator=(const VariantRef&) = delete;
    ~VariantRef() { g_variant_unref(value_); }
    GVariant* get() const { return value_; }

  private:
    GVariant* value_;
};

// The event GDK is handing out from the display at this moment: every event the display sends
// passes through here once, while WebKit hands a key the page left unhandled straight to GTK a
// second time.
GdkEvent* display_event = nullptr;

void dispatch_display_event(GdkEvent* event, gpointer) {
    GdkEvent* outer = std::exchange(display_event, event);
    gtk_main_do_event(event);
    display_event = outer;
}

struct QueuedEvent {
    std::string window_label;
    std::string event;
    std::string json;
};

}  // namespace

// State shared between the application and its handles on other threads.
struct DesktopHandle::Shared {
    std::mutex mutex;
    std::deque<QueuedEvent> events;  // under `mutex`
    DesktopApplication::impl* owner = nullptr;  // main thread only; null once the run is over
};

namespace {

// The page's one answer to a command, given from any thread; answers with a fallback when
// dropped unanswered (a handler that threw, a task stopped with the runtime).
class PendingReply {
public:
    PendingReply(std::shared_ptr<DesktopHandle::Shared> shared, std::uint64_t id)
        : shared_(std::move(shared)), id_(id) {}
    PendingReply(PendingReply&& other) noexcept
        : shared_(std::move(other.shared_)), id_(other.id_) {}
    PendingReply& operator=(PendingReply&&) = delete;
    ~PendingReply() {
        if (shared_) answer(CommandResult::failure(command_unfinished));
    }

    void answer(CommandResult result);

private:
    std::shared_ptr<DesktopHandle::Shared> shared_;
    std::uint64_t id_;
};

Task<void> run_command(CommandHandler handler, CommandCall call, PendingReply reply) {
    std::optional<CommandResult> result;
    try {
        auto task = handler(std::move(call));
        result.emplace(co_await std::move(task));
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    reply.answer(result ? std::move(*result) : CommandResult::failure(command_unfinished));
}

// Where a command's answer goes: the script message's reply, or the response to the request
// that carried the command with its body.
struct Reply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    WebKitURISchemeRequest* request = nullptr;
    std::string name;
};

// The body of a command's request. Its stream is read on whichever thread the command reads it
// from, and let go on the main thread, which also holds the request that owns its data.
class StreamBody final : public CommandBody {
public:
    explicit StreamBody(GInputStream* stream) : stream_(stream) {}
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;
    ~StreamBody() override {
        if (!stream_) return;
        if (g_main_context_is_owner(g_main_context_default())) {
            g_object_unref(stream_);
        } else {
            post_to_main([stream = stream_] { g_object_unref(stream); });
        }
    }

    std::optional<std::size_t> read(std::span<char> into) override {
        if (!stream_ || into.empty()) return 0;
        GError* error = nullptr;
        const gssize count = g_input_stream_read(stream_, into.data(), into.size(), nullptr, &error);
        if (count < 0) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        return static_cast<std::size_t>(count);
    }

private:
    GInputStream* stream_;  // owned; none for an empty body
};

std::optional<std::string> header(SoupMessageHeaders* headers, std::string_view name) {
    const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// A request of the page to its own origin carries no "Origin"; another origin's names itself.
bool origin_is_asset_origin(const std::optional<std::string>& origin) {
    return !origin || *origin == asset_origin;
}

// A percent-encoded header's UTF-8 text.
std::optional<std::string> decoded_header(SoupMessageHeaders* headers, std::string_view name) {
    const std::optional<std::string> value = header(headers, name);
    if (!value) return std::nullopt;
    char* text = g_uri_unescape_string(value->c_str(), nullptr);
    if (!text) return std::nullopt;
    std::optional<std::string> decoded;
    if (g_utf8_validate(text, -1, nullptr)) decoded.emplace(text);
    g_free(text);
    return decoded;
}

}  // namespace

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

    explicit impl(DesktopOptions given) : options(std::move(given)) {}

    std::string start_url() const { return std::string(asset_origin) + options.start_path; }

    bool page_on_asset_origin() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && window_rules::is_asset_url(uri);
    }

    // --- start-up -------------------------------------------------------------------------

    WebKitWebContext* make_web_context() {
        WebKitWebsiteDataManager* data_manager = nullptr;
        if (options.website_data_directory.empty()) {
            data_manager = webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string data = (options.website_data_directory / website_data_folder).string();
            const std::string cache = (options.website_data_directory / website_cache_folder).string();
            data_manager = webkit_website_data_manager_new(
                "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        const std::string scheme(asset_scheme);
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<impl*>(self)->answer_asset(request);
            },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        if (TORVI_TEST_HOOKS && options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer self) {
                                 static_cast<impl*>(self)->automation_started(session);
                             }),
                             this);
        }
        return context;
    }

    void automation_started(WebKitAutomationSession* session) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, main_window_title.data());
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             return static_cast<impl*>(self)->view;
                         }),
                         this);
    }

    WebKitUserContentManager* make_content_manager() {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        const std::string shim = page_shim_source(page_key);
        WebKitUserScript* script = webkit_user_script_new(
            shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);

        const std::string channel(command_channel);
        const std::string signal = "script-message-with-reply-received::" + channel;
        g_signal_connect(manager, signal.c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                             static_cast<impl*>(self)->receive_command(message, reply);
                             return TRUE;
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, channel.c_str(), nullptr);

        const std::string keys(key_channel);
        g_signal_connect(manager, ("script-message-received::" + keys).c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
                             static_cast<impl*>(self)->key_seen();
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler(manager, keys.c_str());
        return manager;
    }

    void create_view() {
        WebKitWebContext* context = make_web_context();
        WebKitUserContentManager* manager = make_content_manager();
        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
            "is-controlled-by-automation", (TORVI_TEST_HOOKS && options.automation) ? TRUE : FALSE,
            nullptr));
        g_object_unref(manager);
        g_object_unref(context);

        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, TORVI_TEST_HOOKS ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_web_view_set_background_color(view, &background);

        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                             return static_cast<impl*>(self)->decide_policy(decision, type);
                         }),
                         this);
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer)
                                        -> GtkWidget* { return nullptr; }),
                         nullptr);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self) {
                             static_cast<impl*>(self)->reload_after_crash();
                         }),
                         this);
        g_signal_connect(view, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self)
                                        -> gboolean {
                             auto* me = static_cast<impl*>(self);
                             if (me->hold_click(reinterpret_cast<GdkEvent*>(event), true)) return TRUE;
                             me->last_press = *event;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view, "button-release-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self)
                                        -> gboolean {
                             return static_cast<impl*>(self)->hold_click(reinterpret_cast<GdkEvent*>(event), false);
                         }),
                         this);
        g_signal_connect(view, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                             return static_cast<impl*>(self)->pass_key(reinterpret_cast<GdkEvent*>(event), true);
                         }),
                         this);
        g_signal_connect(view, "key-release-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                             return static_cast<impl*>(self)->pass_key(reinterpret_cast<GdkEvent*>(event), false);
                         }),
                         this);
        // A new page counts its keys afresh.
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             auto* me = static_cast<impl*>(self);
                             if (event != WEBKIT_LOAD_COMMITTED) return;
                             me->keys_seen = me->keys_sent;
                             me->release_held_events();
                         }),
                         this);
    }

    // --- the order of keys and clicks --------------------------------------------------------

    static constexpr guint key_wait_ms = 500;

    // True when the key is held back behind a held click. A key from the display that goes on
    // to the page is counted; WebKit's second emission of a key the page left unhandled, and
    // a key a test's automation made, are neither counted nor held.
    bool pass_key(GdkEvent* event, bool press) {
        const bool from_display = event == display_event;
        if (!replaying && !from_display) return false;
        if (!replaying && !held_events.empty()) {
            held_events.push_back({gdk_event_copy(event), false});
            return true;
        }
        if (press) ++keys_sent;
        return false;
    }

    // True when the press or release is held back: a press while keys handed to the page have
    // not all reached it, and everything after a held one.
    bool hold_click(GdkEvent* event, bool press) {
        if (replaying) return false;
        if (held_events.empty() && (!press || keys_seen >= keys_sent)) return false;
        held_events.push_back({gdk_event_copy(event), press});
        if (held_timer == 0) wait_for_keys();
        return true;
    }

    void wait_for_keys() {
        if (held_timer != 0) g_source_remove(held_timer);
        held_timer = g_timeout_add(key_wait_ms, +[](gpointer self) -> gboolean {
            auto* me = static_cast<impl*>(self);
            me->held_timer = 0;
            // The page counts no more: what it has is all it gets.
            me->keys_seen = me->keys_sent;
            me->release_held_events();
            return G_SOURCE_REMOVE;
        }, this);
    }

    // The page also counts keys that no display sent (a test's automation): never more than
    // were handed to it are waited for.
    void key_seen() {
        keys_seen = std::min(keys_seen + 1, keys_sent);
        if (held_events.empty()) return;
        wait_for_keys();
        release_held_events();
    }

    // Replays, in order, the held events up to a press whose keys the page has not all seen.
    void release_held_events() {
        while (!held_events.empty() &&
               (!held_events.front().waits_for_keys || keys_seen >= keys_sent)) {
            GdkEvent* held = held_events.front().event;
            held_events.pop_front();
            replaying = view != nullptr;
            if (view) gtk_widget_event(GTK_WIDGET(view), held);
            replaying = false;
            gdk_event_free(held);
        }
        if (held_events.empty() && held_timer != 0) {
            g_source_remove(held_timer);
            held_timer = 0;
        }
    }

    void create_window() {
        // Loads the theme's dark variant: tens of milliseconds, so it runs once the web
        // process is on its way. The page still sees the preference before its first style:
        // the view passes the change on in the order of its messages.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);

        window = GTK_WINDOW(gtk_application_window_new(application));
        gtk_window_set_title(window, main_window_title.data());
        gtk_window_set_default_size(window, default_width, default_height);
        gtk_widget_set_size_request(GTK_WIDGET(view), minimum_width, minimum_height);
        set_window_icon();

        // An empty title-bar widget that is never shown: GTK then draws the frame itself
        // (client-side, with its shadow and resize edges) and no system title bar at all, so
        // the page covers the whole window. The page's own top strip drags it.
        titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_no_show_all(titlebar, TRUE);
        gtk_window_set_titlebar(window, titlebar);

        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, window_css, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                                  GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "torvi-main");

        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_window_buttons());
        gtk_container_add(GTK_CONTAINER(window), overlay);
        fit_to_work_area();
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<impl*>(self)->raise_exit_request();
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* me = static_cast<impl*>(self);
                             me->view = nullptr;
                             me->window = nullptr;
                         }),
                         this);
    }

    // A window larger than its screen has its edges cut off: the default size shrinks to the
    // work area of the monitor the window opens on, less the frame GTK draws around the page
    // (its shadow and resize edges), and never below the minimum size, unless the work area is
    // smaller than that (a small screen, or one scaled by 2): the minimum then gives way too.
    // GTK counts all of these in logical pixels.
    void fit_to_work_area() {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkMonitor* monitor = opening_monitor(display);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // Realizing allocates the window at its default size with the frame around it.
        int asked_width = 0;
        int asked_height = 0;
        gtk_window_get_default_size(window, &asked_width, &asked_height);
        gtk_widget_realize(GTK_WIDGET(window));
        GtkAllocation whole;
        gtk_widget_get_allocation(GTK_WIDGET(window), &whole);
        const int frame_width = std::max(0, whole.width - asked_width);
        const int frame_height = std::max(0, whole.height - asked_height);
        const int room_width = std::max(1, area.width - frame_width);
        const int room_height = std::max(1, area.height - frame_height);
        const int least_width = std::min(minimum_width, room_width);
        const int least_height = std::min(minimum_height, room_height);
        gtk_widget_set_size_request(GTK_WIDGET(view), least_width, least_height);
        gtk_window_set_default_size(window, std::clamp(room_width, least_width, default_width),
                                    std::clamp(room_height, least_height, default_height));
    }

    // Window managers commonly place a new window on the monitor under the pointer.
    static GdkMonitor* opening_monitor(GdkDisplay* display) {
        if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
            if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
                int x = 0;
                int y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                if (GdkMonitor* under = gdk_display_get_monitor_at_point(display, x, y)) return under;
            }
        }
        if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
        return gdk_display_get_monitor(display, 0);
    }

    // The close, minimise and maximise buttons, floating over the page's top-left corner.
    GtkWidget* make_window_buttons() {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, window_button_spacing);
        gtk_widget_set_halign(box, GTK_ALIGN_START);
        gtk_widget_set_valign(box, GTK_ALIGN_START);
        gtk_widget_set_margin_start(box, window_buttons_left);
        gtk_widget_set_margin_top(box, window_buttons_top);
        struct Button {
            GtkWidget** slot;
            const char* style;
            const char* name;  // its accessible name and its tooltip
            void (*clicked)(GtkButton*, gpointer);
        };
        const Button buttons[] = {
            {&close_button, "torvi-close", "Close",
             +[](GtkButton*, gpointer self) { static_cast<impl*>(self)->raise_exit_request(); }},
            {&minimize_button, "torvi-minimize", "Minimize",
             +[](GtkButton*, gpointer self) {
                 if (auto* w = static_cast<impl*>(self)->window) gtk_window_iconify(w);
             }},
            {&maximize_button, "torvi-maximize", "Maximize",
             +[](GtkButton*, gpointer self) {
                 auto* w = static_cast<impl*>(self)->window;
                 if (!w) return;
                 if (gtk_window_is_maximized(w)) {
                     gtk_window_unmaximize(w);
                 } else {
                     gtk_window_maximize(w);
                 }
             }},
        };
        for (const auto& b : buttons) {
            GtkWidget* button = gtk_button_new();
            gtk_widget_set_size_request(button, window_button_size, window_button_size);
            gtk_widget_set_can_focus(button, FALSE);
            // Drawn without a label, so assistive technology reads the name set here.
            gtk_widget_set_tooltip_text(button, b.name);
            atk_object_set_name(gtk_widget_get_accessible(button), b.name);
            GtkStyleContext* style = gtk_widget_get_style_context(button);
            gtk_style_context_add_class(style, "torvi-window-button");
            gtk_style_context_add_class(style, b.style);
            g_signal_connect(button, "clicked", G_CALLBACK(b.clicked), this);
            gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
            *b.slot = button;
        }
        return box;
    }

    void set_window_icon() {
        const std::string_view png = options.window_icon_png;
        if (png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return;
        const bool read =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
        if (read) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    void watch_exit_requests() {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(
                signal_number,
                [](gpointer self) -> gboolean {
                    static_cast<impl*>(self)->raise_exit_request();
                    return G_SOURCE_CONTINUE;
                },
                this));
        }
        GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit_action, "activate",
                         G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             static_cast<impl*>(self)->raise_exit_request();
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit_action));
        g_object_unref(quit_action);
        const char* quit_keys[] = {"<Control>q", nullptr};
        gtk_application_set_accels_for_action(application, "app.quit", quit_keys);
    }

    void raise_exit_request() {
        const ExitDecision decision =
            options.exit_requested ? options.exit_requested() : ExitDecision::proceed;
        if (decision == ExitDecision::proceed) quit();
    }

    void stop_watching_exit_requests() {
        for (const guint source : signal_sources) g_source_remove(source);
        signal_sources.clear();
    }

    // The web process's start is most of the wait for the page, so its load begins first;
    // the window, the exit watches and the caller's setup are built while it starts. Nothing
    // of the page is answered before the setup has succeeded (`held_requests`).
    void startup() {
        primary = true;
        create_view();
        webkit_web_view_load_uri(view, start_url().c_str());
        watch_exit_requests();
        create_window();
        if (options.setup) {
            auto outcome = options.setup(DesktopHandle(shared));
            if (!outcome) {
                std::fprintf(stderr, "%s\n", outcome.error().sentence.c_str());
                exit_status = desktop_start_failure_status;
                setup_failed = true;
                setup_failure = outcome.error().sentence;
                if (!outcome.error().detail.empty()) setup_failure_detail = outcome.error().detail;
                release_held(false);
                quit();
                return;
            }
        }
        started = true;
        deliver_links({});
        release_held(true);
        gtk_widget_show_all(GTK_WIDGET(window));
    }

    // Keeps a request of the page until the setup hook has succeeded; refuses it at once
    // after a failed one.
    void hold(std::move_only_function<void(bool answer)> request) {
        if (setup_failed) {
            request(false);
        } else {
            held_requests.push_back(std::move(request));
        }
    }

    // Answers the kept requests in arrival order, or refuses them when the setup failed.
    void release_held(bool answer) {
        for (auto& request : std::exchange(held_requests, {})) request(answer);
    }

    void command_line(GApplicationCommandLine* line) {
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> arguments(argv, argv + argc);
        g_strfreev(argv);
        deliver_links(link_arguments::links_in(arguments));
        if (started && window) gtk_window_present(window);
    }

    // Hands links to the caller in arrival order; until the setup hook has succeeded they wait.
    void deliver_links(std::vector<std::string> links) {
        early_links.insert(early_links.end(), std::make_move_iterator(links.begin()),
                           std::make_move_iterator(links.end()));
        if (!started || early_links.empty() || !options.open_links) return;
        options.open_links(std::exchange(early_links, {}));
    }

    void quit() {
        if (application) g_application_quit(G_APPLICATION(application));
    }

    // --- navigation and the web process ---------------------------------------------------

    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            ++refused_navigations;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if ((uri && window_rules::is_asset_url(uri)) || std::exchange(allow_next_navigation, false)) {
            webkit_policy_decision_use(decision);
        } else {
            ++refused_navigations;
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    void reload_after_crash() {
        if (!view) return;
        const char* uri = webkit_web_view_get_uri(view);
        const std::string target =
            uri && window_rules::is_asset_url(uri) ? std::string(uri) : start_url();
        webkit_web_view_load_uri(view, target.c_str());
    }

    // --- assets -----------------------------------------------------------------------------

    void answer_asset(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (path && std::string_view(path) == command_body_path) {
            receive_body_command(request);
            return;
        }
        g_object_ref(request);
        if (!started) {
            hold([this, request](bool answer) {
                if (answer) {
                    answer_asset(request);
                } else {
                    finish_asset(request, std::nullopt);
                }
                g_object_unref(request);
            });
            return;
        }
        auto response = std::make_shared<std::optional<AssetResponse>>();
        const std::string target = window_rules::asset_target(webkit_uri_scheme_request_get_uri(request));
        auto resolver = options.assets;
        auto finish = [request, response](bool) {
            post_to_main([request, response] {
                finish_asset(request, *response);
                g_object_unref(request);
            });
        };
        if (!resolver || !options.runtime) {
            finish(false);
            return;
        }
        options.runtime->post_blocking(
            [response, target, resolver = std::move(resolver)] { response->emplace(resolver(target)); },
            std::move(finish));
    }

    static void finish_asset(WebKitURISchemeRequest* request,
                             const std::optional<AssetResponse>& answer) {
        if (!answer) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                "The asset could not be read.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(answer->body);
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer->headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            }
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- commands ---------------------------------------------------------------------------

    // Answers a request on the command path that never reaches the caller.
    static void refuse_request(WebKitURISchemeRequest* request, std::string sentence) {
        finish_asset(request, AssetResponse{400,
                                            {{"Content-Type", "text/plain; charset=utf-8"},
                                             {"Cache-Control", "no-store"}},
                                            std::move(sentence)});
    }

    // A command with its body, posted by the shim. The same checks as a script message's, and
    // the sender's: this window's view, a POST from the asset origin (WebKit names no origin on
    // a request of the page's own), and the page key, which only the top frame's shim knows.
    void receive_body_command(WebKitURISchemeRequest* request) {
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        std::optional<std::string> name = decoded_header(headers, command_name_header);
        std::optional<std::string> arguments = decoded_header(headers, command_arguments_header);
        if (!name || !arguments) return refuse_request(request, "The command could not be read.");
        if (auto refusal = window_rules::name_refusal(*name)) return refuse_request(request, *refusal);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        const bool from_page =
            !page_key.empty() && view && webkit_uri_scheme_request_get_web_view(request) == view &&
            page_on_asset_origin() && method && std::string_view(method) == "POST" &&
            origin_is_asset_origin(header(headers, "Origin")) &&
            header(headers, page_key_header) == page_key;
        const auto route = window_rules::route_command(*name, from_page);
        if (route.kind == window_rules::CommandRoute::Kind::refused)
            return refuse_request(request, route.refusal);
        // The layer's own commands have no body.
        if (route.kind != window_rules::CommandRoute::Kind::application)
            return refuse_request(request, "Command " + *name + " not allowed by ACL");
        if (auto refusal = window_rules::arguments_refusal(*arguments))
            return refuse_request(request, *refusal);
        if (!options.commands || !options.runtime)
            return refuse_request(request, "Command " + *name + " not found");
        const std::uint64_t id = next_reply++;
        pending_replies.emplace(id, Reply{nullptr, nullptr, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), *name});
        CommandCall call{std::string(main_window_label), std::move(*name), std::move(*arguments),
                         std::make_shared<StreamBody>(webkit_uri_scheme_request_get_http_body(request))};
        options.runtime->spawn(
            run_command(options.commands, std::move(call), PendingReply(shared, id)));
    }

    static std::optional<std::string> string_property(JSCValue* object, const char* name) {
        JSCValue* value = jsc_value_object_get_property(object, name);
        std::optional<std::string> text;
        if (value && jsc_value_is_string(value)) {
            char* utf8 = jsc_value_to_string(value);
            text.emplace(utf8);
            g_free(utf8);
        }
        if (value) g_object_unref(value);
        return text;
    }

    void receive_command(JSCValue* message, WebKitScriptMessageReply* reply) {
        if (!started) {
            g_object_ref(message);
            webkit_script_message_reply_ref(reply);
            hold([this, message, reply](bool answer) {
                if (answer) {
                    receive_command(message, reply);
                } else {
                    webkit_script_message_reply_return_error_message(reply, command_unfinished);
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(message);
            });
            return;
        }
        std::optional<std::string> name;
        std::optional<std::string> arguments;
        if (jsc_value_is_object(message)) {
            name = string_property(message, "name");
            arguments = string_property(message, "arguments");
        }
        if (!name || !arguments) {
            webkit_script_message_reply_return_error_message(reply, "The command could not be read.");
            return;
        }
        if (auto refusal = window_rules::name_refusal(*name)) {
            webkit_script_message_reply_return_error_message(reply, refusal->c_str());
            return;
        }
        const auto route = window_rules::route_command(*name, page_on_asset_origin());
        switch (route.kind) {
        case window_rules::CommandRoute::Kind::refused:
            webkit_script_message_reply_return_error_message(reply, route.refusal.c_str());
            return;
        case window_rules::CommandRoute::Kind::event_listen:
        case window_rules::CommandRoute::Kind::event_unlisten:
            return_json(reply, jsc_value_get_context(message), "null");
            return;
        case window_rules::CommandRoute::Kind::start_dragging:
            start_dragging();
            return_json(reply, jsc_value_get_context(message), "null");
            return;
        case window_rules::CommandRoute::Kind::application:
            break;
        }
        if (auto refusal = window_rules::arguments_refusal(*arguments)) {
            webkit_script_message_reply_return_error_message(reply, refusal->c_str());
            return;
        }
        if (!options.commands || !options.runtime) {
            const std::string text = "Command " + *name + " not found";
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            return;
        }
        const std::uint64_t id = next_reply++;
        JSCContext* context = jsc_value_get_context(message);
        pending_replies.emplace(
            id, Reply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                      nullptr, *name});
        CommandCall call{std::string(main_window_label), std::move(*name), std::move(*arguments)};
        options.runtime->spawn(
            run_command(options.commands, std::move(call), PendingReply(shared, id)));
    }

    static void return_json(WebKitScriptMessageReply* reply, JSCContext* context, const char* json) {
        JSCValue* value = jsc_value_new_string(context, json);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    void answer(std::uint64_t id, const CommandResult& result) {
        const auto found = pending_replies.find(id);
        if (found == pending_replies.end()) return;
        Reply pending = std::move(found->second);
        pending_replies.erase(found);
        if (pending.request) {
            if (result.kind() == CommandResult::Kind::value) {
                finish_asset(pending.request,
                             AssetResponse{200,
                                           {{"Content-Type", "application/json"},
                                            {"Cache-Control", "no-store"}},
                                           result.text()});
            } else {
                refuse_request(pending.request, result.kind() == CommandResult::Kind::failure
                                                    ? result.text()
                                                    : "Command " + pending.name + " not found");
            }
            g_object_unref(pending.request);
            return;
        }
        switch (result.kind()) {
        case CommandResult::Kind::value:
            return_json(pending.reply, pending.context, result.text().c_str());
            break;
        case CommandResult::Kind::failure:
            webkit_script_message_reply_return_error_message(pending.reply, result.text().c_str());
            break;
        case CommandResult::Kind::not_found: {
            const std::string text = "Command " + pending.name + " not found";
            webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
            break;
        }
        }
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }

    void start_dragging() {
        ++drag_requests;
        if (!window || !last_press) return;
        gtk_window_begin_move_drag(window, static_cast<gint>(last_press->button),
                                   static_cast<gint>(last_press->x_root),
                                   static_cast<gint>(last_press->y_root), last_press->time);
    }

    // --- pickers ----------------------------------------------------------------------------

    // A native picker on screen: its dialog (one reference) and the caller's channel.
    struct OpenPicker {
        impl* owner;
        GtkFileChooserNative* dialog;
        OneShotSender<PickerAnswer> sender;
        ~OpenPicker() { g_object_unref(dialog); }
    };
    // Shown and not answered yet, in the order they opened.
    std::vector<std::unique_ptr<OpenPicker>> open_pickers;

    void choose(const PickerRequest& request, OneShotSender<PickerAnswer> sender) {
        if (TORVI_TEST_HOOKS && options.scripted_picker) {
            if (auto answer = options.scripted_picker(request)) sender.send(std::move(*answer));
            return;
        }
        if (!window) return;
        const bool folder = request.kind == PickerRequest::Kind::folder;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), window,
            folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, request.kind == PickerRequest::Kind::files);
        for (const auto& filter : request.filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions) {
                // Patterns match case-sensitively; "PNG" and "png" are the same kind of file.
                for (const bool upper : {false, true}) {
                    std::string pattern = "*." + extension;
                    for (auto& c : pattern) {
                        c = static_cast<char>(upper ? g_ascii_toupper(c) : g_ascii_tolower(c));
                    }
                    gtk_file_filter_add_pattern(file_filter, pattern.c_str());
                }
            }
            gtk_file_chooser_add_filter(chooser, file_filter);
        }
        auto* open = open_pickers
                         .emplace_back(std::unique_ptr<OpenPicker>(
                             new OpenPicker{this, dialog, std::move(sender)}))
                         .get();
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                             auto* picker = static_cast<OpenPicker*>(data);
                             picker->sender.send(picker_answer(GTK_FILE_CHOOSER(native), response));
                             picker->owner->forget_picker(picker);
                         }),
                         open);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void forget_picker(OpenPicker* picker) {
        std::erase_if(open_pickers, [picker](const auto& open) { return open.get() == picker; });
    }

    // At the end of the run a picker still open is closed unanswered: its caller gets none, and
    // no late choice reaches a page that is gone. GTK would keep the dialog for good otherwise.
    void close_pickers() {
        for (const auto& picker : open_pickers) {
            g_signal_handlers_disconnect_by_data(picker->dialog, picker.get());
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(picker->dialog));
        }
        open_pickers.clear();
    }

    static PickerAnswer picker_answer(GtkFileChooser* chooser, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) return PickerCancelled{};
        std::vector<std::filesystem::path> paths;
        bool all_local = true;
        std::size_t chosen = 0;
        GSList* files = gtk_file_chooser_get_files(chooser);
        for (GSList* item = files; item; item = item->next) {
            ++chosen;
            char* path = g_file_get_path(G_FILE(item->data));
            if (path) {
                paths.emplace_back(path);
                g_free(path);
            } else {
                all_local = false;
            }
        }
        g_slist_free_full(files, g_object_unref);
        if (!all_local) return PickerNotLocal{chosen};
        if (paths.empty()) return PickerCancelled{};
        return paths;
    }

    // --- events -----------------------------------------------------------------------------

    void deliver_events() {
        std::deque<QueuedEvent> events;
        {
            std::lock_guard lock(shared->mutex);
            events.swap(shared->events);
        }
        for (auto& queued : events) {
            if (queued.window_label != main_window_label || !view || !page_on_asset_origin()) continue;
            if (!g_utf8_validate(queued.json.data(), static_cast<gssize>(queued.json.size()), nullptr) ||
                !g_utf8_validate(queued.event.data(), static_cast<gssize>(queued.event.size()), nullptr)) {
                continue;
            }
            GVariantDict dictionary;
            g_variant_dict_init(&dictionary, nullptr);
            g_variant_dict_insert_value(&dictionary, "event",
                                        g_variant_new_string(queued.event.c_str()));
            g_variant_dict_insert_value(&dictionary, "payload",
                                        g_variant_new_string(queued.json.c_str()));
            // WebKit only borrows the arguments and never sinks them: a floating value handed
            // over would stay alive for good, with its copy of the payload.
            const VariantRef arguments(g_variant_dict_end(&dictionary));
            const std::string body(event_delivery_body());
            webkit_web_view_call_async_javascript_function(
                view, body.c_str(), static_cast<gssize>(body.size()), arguments.get(), nullptr,
                nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (value) g_object_unref(value);
                    if (error) g_error_free(error);
                },
                nullptr);
        }
    }

    ~impl() {
        if (held_timer != 0) g_source_remove(held_timer);
        for (const HeldEvent& held : held_events) gdk_event_free(held.event);
        for (auto& [id, pending] : pending_replies) {
            if (pending.request) {
                refuse_request(pending.request, command_unfinished);
                g_object_unref(pending.request);
                continue;
            }
            webkit_script_message_reply_return_error_message(pending.reply, command_unfinished);
            webkit_script_message_reply_unref(pending.reply);
            g_object_unref(pending.context);
        }
    }
};

void PendingReply::answer(CommandResult result) {
    auto shared = std::move(shared_);
    if (!shared) return;
    post_to_main([shared, id = id_, result = std::move(result)] {
        if (shared->owner) shared->owner->answer(id, result);
    });
}

void DesktopHandle::emit(std::string_view window_label, std::string_view event,
                         std::string json) const {
    if (!shared_) return;
    bool first = false;
    {
        std::lock_guard lock(shared_->mutex);
        first = shared_->events.empty();
        shared_->events.push_back(
            QueuedEvent{std::string(window_label), std::string(event), std::move(json)});
    }
    if (first) {
        post_to_main([shared = shared_] {
            if (shared->owner) {
                shared->owner->deliver_events();
            } else {
                std::lock_guard lock(shared->mutex);
                shared->events.clear();
            }
        });
    }
}

void DesktopHandle::present() const {
    if (!shared_) return;
    post_to_main([shared = shared_] {
        if (shared->owner && shared->owner->window) gtk_window_present(shared->owner->window);
    });
}

void DesktopHandle::request_exit() const {
    if (!shared_) return;
    post_to_main([shared = shared_] {
        if (shared->owner) shared->owner->raise_exit_request();
    });
}

void DesktopHandle::exit(int status) const {
    if (!shared_) return;
    post_to_main([shared = shared_, status] {
        if (!shared->owner) return;
        shared->owner->exit_status = status;
        shared->owner->raise_exit_request();
    });
}

OneShotReceiver<PickerAnswer> DesktopHandle::choose(PickerRequest request) const {
    auto [sender, receiver] = make_oneshot<PickerAnswer>();
    if (shared_) {
        post_to_main([shared = shared_, request = std::move(request),
                      answer = std::move(sender)]() mutable {
            if (shared->owner) shared->owner->choose(request, std::move(answer));
        });
    }
    return std::move(receiver);
}

DesktopApplication::DesktopApplication(DesktopOptions options)
    : impl_(std::make_unique<impl>(std::move(options))) {}

DesktopApplication::~DesktopApplication() {
    impl_->shared->owner = nullptr;
    impl_->close_pickers();
    if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
    if (impl_->application) g_object_unref(impl_->application);
}

DesktopHandle DesktopApplication::handle() const { return DesktopHandle(impl_->shared); }

int DesktopApplication::run(int argc, char** argv) {
    // GLib gets copies; the process's own vector keeps no link (they carry secret codes).
    std::vector<std::string> arguments(argv, argv + argc);
    link_arguments::wipe_links(argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Torvi could not initialize its native shell: no display could be opened.\n");
        return desktop_start_failure_status;
    }
    gdk_event_handler_set(dispatch_display_event, nullptr, nullptr);
    impl& self = *impl_;
    self.shared->owner = &self;

    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
    if (TORVI_TEST_HOOKS && self.options.automation && !self.options.automation_single_instance) {
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }
    self.application = gtk_application_new(self.options.application_id.c_str(), flags);
    g_signal_connect(self.application, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer me) { static_cast<impl*>(me)->startup(); }),
                     &self);
    g_signal_connect(self.application, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer me) -> int {
                         static_cast<impl*>(me)->command_line(line);
                         return 0;
                     }),
                     &self);

    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int remote_status =
        g_application_run(G_APPLICATION(self.application), argc, pointers.data());

    // Only the primary instance starts up; a remote one handed its command line over.
    const bool remote = !self.primary;
    self.stop_watching_exit_requests();
    self.shared->owner = nullptr;
    self.close_pickers();
    if (self.window) gtk_widget_destroy(GTK_WIDGET(self.window));
    // A launch meanwhile hands its links over and ends; they go with this instance.
    if (!remote && self.setup_failed)
        show_start_failure(self.setup_failure,
                           self.setup_failure_detail.value_or(self.options.start_failure_detail));
    return remote ? remote_status : self.exit_status;
}

struct DesktopTestAccess {
    static DesktopApplication::impl& of(DesktopApplication& application) {
        return *application.impl_;
    }
};

namespace test_access {

GtkWindow* main_window(DesktopApplication& application) {
    return DesktopTestAccess::of(application).window;
}

WebKitWebView* web_view(DesktopApplication& application) {
    return DesktopTestAccess::of(application).view;
}

void allow_next_navigation(DesktopApplication& application) {
    DesktopTestAccess::of(application).allow_next_navigation = true;
}

std::size_t refused_navigations(DesktopApplication& application) {
    return DesktopTestAccess::of(application).refused_navigations;
}

WindowParts window_parts(DesktopApplication& application) {
    auto& self = DesktopTestAccess::of(application);
    return {self.titlebar, self.close_button, self.minimize_button, self.maximize_button};
}

std::size_t drag_requests(DesktopApplication& application) {
    return DesktopTestAccess::of(application).drag_requests;
}

std::size_t held_requests(DesktopApplication& application) {
    return DesktopTestAccess::of(application).held_requests.size();
}

std::vector<GtkFileChooserNative*> open_pickers(DesktopApplication& application) {
    std::vector<GtkFileChooserNative*> dialogs;
    for (const auto& picker : DesktopTestAccess::of(application).open_pickers) {
        dialogs.push_back(picker->dialog);
    }
    return dialogs;
}

}  // namespace test_access

}  // namespace torvi::platform
