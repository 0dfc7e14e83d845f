// The baseline: a bare GTK window with a WebKitGTK view that loads the same page from a custom
// scheme and ends at the page's first script message. With --sandbox its web process runs in
// WebKit's sandbox, as the desktop layer's does: the floor of a sandboxed window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "bench_page.h"

namespace {

bool sandboxed = false;

void answer(WebKitURISchemeRequest* request, gpointer) {
    const bool script = std::strcmp(webkit_uri_scheme_request_get_path(request), "/first.js") == 0;
    const char* body = script ? torvi::bench::bare_script : torvi::bench::page_html;
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
    webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void activate(GtkApplication* application, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    if (sandboxed) webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer app) {
                         g_application_quit(G_APPLICATION(app));
                     }),
                     application);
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
    sandboxed = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
    GtkApplication* application = gtk_application_new("dev.torvi.bench.bare", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}
