// The typing benchmark's baseline: a bare GTK window with a WebKitGTK view of the same size as
// the desktop layer's, holding one <textarea> and nothing else; it prints where the text area
// lies on the screen ("field X Y WIDTH HEIGHT") once the pointer has moved over the page, and
// runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "typing_page.h"

namespace {

const std::string page =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title></head>"
    "<body style=\"margin:40px\"><textarea rows=\"2\" style=\"width:800px\"></textarea><script>"
    "const report = (name, args) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(args));"
    "const field = async () => document.querySelector('textarea');" +
    std::string(torvi::bench::typing_report_script) + "</script></body></html>";

void answer(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void activate(GtkApplication* application, gpointer) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         char* text = jsc_value_to_string(value);
                         std::printf("field %s\n", text);
                         std::fflush(stdout);
                         g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("dev.torvi.bench.bare-typing", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(application), argc > 0 ? 1 : 0, argv);
    g_object_unref(application);
    return status;
}
