// The baseline: a bare GTK window with a WebKitGTK view that loads the same page from a custom
// scheme and ends at the page's first script message. With --sandbox its web process runs in
// WebKit's sandbox, as the desktop layer's does: the floor of a sandboxed window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "bare_window.h"
#include "bench_page.h"

namespace {

bool sandboxed = false;

void answer(WebKitURISchemeRequest* request, gpointer) {
    const bool script = std::strcmp(webkit_uri_scheme_request_get_path(request), "/first.js") == 0;
    torvi::bench::answer_scheme_request(request, script ? torvi::bench::bare_script : torvi::bench::page_html,
                                        script ? "text/javascript" : "text/html");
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
    torvi::bench::show_bare_window(application, context, manager);
}

}  // namespace

int main(int argc, char** argv) {
    sandboxed = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
    return torvi::bench::run_bare_application("dev.torvi.bench.bare", activate, argv);
}
