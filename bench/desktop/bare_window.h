#pragma once
// What the bare WebKitGTK baselines share: answering a request of their "bench" scheme with one
// text, a window of the desktop layer's size whose view loads the scheme's page, and the
// application that shows it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace torvi::bench {

// The stream reads `body` in place: it must outlive the request.
inline void answer_scheme_request(WebKitURISchemeRequest* request, std::string_view body, const char* content_type) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

inline void show_bare_window(GtkApplication* application, WebKitWebContext* context,
                             WebKitUserContentManager* manager) {
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
}

// The window of a page on the "bench" scheme whose script messages on "bench" are printed
// each on a line of its own after `prefix`: `page` must outlive the application.
inline void show_reporting_bare_window(GtkApplication* application, const std::string& page, const char* prefix) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(
        context, "bench",
        [](WebKitURISchemeRequest* request, gpointer body) {
            answer_scheme_request(request, *static_cast<const std::string*>(body), "text/html");
        },
        const_cast<std::string*>(&page), nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer line) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         char* text = jsc_value_to_string(value);
                         std::printf("%s%s\n", static_cast<const char*>(line), text);
                         std::fflush(stdout);
                         g_free(text);
                     }),
                     const_cast<char*>(prefix));
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    show_bare_window(application, context, manager);
}

// Runs until the application quits; GTK sees the program's name alone, not its options.
inline int run_bare_application(const char* id, void (*activate)(GtkApplication*, gpointer), char** argv) {
    GtkApplication* application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}

}  // namespace torvi::bench
