// The web context (its data folders, the asset scheme, the automation of test builds), the
// content manager with the shim and its two channels, and the view with its settings and
// signals, each handed to the job it belongs to. Main thread.
#include "desktop_window.h"

namespace torvi::platform {

namespace {

// GDK wants fractions from 0 to 1, so 8-bit channels are divided by 255: 34 becomes about 0.133.
// The last value makes it opaque.
constexpr GdkRGBA background = {34.0 / 255.0, 36.0 / 255.0, 41.0 / 255.0, 1.0};

}  // namespace

// Returns a reference that the caller must release. The scheme and automation callbacks keep a
// bare pointer to this object, so it has to outlive the context.
WebKitWebContext* DesktopApplication::impl::make_web_context() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    // No directory means an ephemeral store: cookies, local storage and the like stay in memory
    // and are gone with the context.
    if (options.website_data_directory.empty()) {
        data_manager = webkit_website_data_manager_new_ephemeral();
    } else {
        const std::string data = (options.website_data_directory / website_data_folder).string();
        const std::string cache = (options.website_data_directory / website_cache_folder).string();
        data_manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    // The context holds its own reference to the data manager.
    g_object_unref(data_manager);
    // Has to be set before the context starts its first web process, so it is done here, before a
    // view exists.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    // The constant is a view; the copy gives the C calls below a terminated string.
    const std::string scheme(asset_scheme);
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<impl*>(self)->answer_asset(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure makes the page count as a secure context, as https would; CORS enabled lets
    // cross-origin requests be made to the scheme at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Takes both a test build and the option. create_view repeats this condition for the view, and
    // the two must agree: WebKit drives only a view marked as controlled by automation.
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

// Runs when an automation client opens a session. The client is given the application's one
// existing view, read at the time it asks, rather than a new one.
void DesktopApplication::impl::automation_started(WebKitAutomationSession* session) {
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

// Returns a reference that the caller must release. Each channel's signal is connected before its
// handler is registered, so that no message can arrive without a receiver.
WebKitUserContentManager* DesktopApplication::impl::make_content_manager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string shim = page_shim_source(page_key, options.page_start);
    // Document start puts the shim in place before the page's own scripts run. Frames inside the
    // page do not get it, and the two null lists mean that no URL is filtered.
    WebKitUserScript* script = webkit_user_script_new(
        shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    const std::string channel(command_channel);
    // The part after "::" is the signal's detail, so this handler sees the messages of the command
    // channel alone.
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(manager, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<impl*>(self)->receive_command(message, reply);
                         // TRUE ends the emission: the reply belongs to receive_command and no
                         // other handler answers it.
                         return TRUE;
                     }),
                     this);
    // The null world name is the page's own script world, where the shim runs too.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, channel.c_str(), nullptr);

    const std::string keys(key_channel);
    // The message's content is ignored; its arrival alone is the report passed to key_seen.
    g_signal_connect(manager, ("script-message-received::" + keys).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
                         static_cast<impl*>(self)->key_seen();
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(manager, keys.c_str());
    return manager;
}

void DesktopApplication::impl::create_view() {
    WebKitWebContext* context = make_web_context();
    WebKitUserContentManager* manager = make_content_manager();
    // The context, the manager and the automation flag can be given only at construction, hence
    // g_object_new. The new view has a floating reference, which the container it is put into
    // takes over.
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
        "is-controlled-by-automation", (TORVI_TEST_HOOKS && options.automation) ? TRUE : FALSE,
        nullptr));
    // The view holds its own references to both, so the ones returned by the two makers are
    // dropped.
    g_object_unref(manager);
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TORVI_TEST_HOOKS ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Shows until the page paints, where the view would otherwise be white.
    webkit_web_view_set_background_color(view, &background);

    // The result tells WebKit whether the decision was dealt with; FALSE leaves it to the default
    // policy.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                         return static_cast<impl*>(self)->decide_policy(decision, type);
                     }),
                     this);
    // A null view refuses the request, so window.open and links with a new target open no second
    // window.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer)
                                    -> GtkWidget* { return nullptr; }),
                     nullptr);
    // The reason is not looked at: a crash, an exceeded memory limit and a requested termination
    // all lead to a reload.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer self) {
                         static_cast<impl*>(self)->reload_after_crash();
                     }),
                     this);
    // This runs before the view's own handler, so TRUE keeps the press from the page. Only a press
    // that goes through is remembered, as a copy, because GDK frees the event after the handler.
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self)
                                    -> gboolean {
                         auto* me = static_cast<impl*>(self);
                         if (me->hold_click(reinterpret_cast<GdkEvent*>(event), true)) return TRUE;
                         me->last_press = *event;
                         return FALSE;
                     }),
                     this);
    // A release goes through the same check as its press, with false for the direction.
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self)
                                    -> gboolean {
                         return static_cast<impl*>(self)->hold_click(reinterpret_cast<GdkEvent*>(event), false);
                     }),
                     this);
    // TRUE from pass_key keeps the key from the view, FALSE lets it through.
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
                         // Commit is the moment the new document replaces the old one; at the
                         // earlier load events the old page is still there.
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         // With 5 keys sent and 3 seen, both become 5, so none of the old page's
                         // keys is still awaited when the held events are released.
                         me->keys_seen = me->keys_sent;
                         me->release_held_events();
                     }),
                     this);
}

}  // namespace torvi::platform
