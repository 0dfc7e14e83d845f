// The typing benchmark's baseline: a bare GTK window with a WebKitGTK view of the same size as
// the desktop layer's, holding one <textarea> and nothing else; it prints where the text area
// lies on the screen ("field X Y WIDTH HEIGHT") once the pointer has moved over the page, and
// runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bare_window.h"
#include "typing_page.h"

namespace {

const std::string page =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title></head>"
    "<body style=\"margin:40px\"><textarea rows=\"2\" style=\"width:800px\"></textarea><script>"
    "const report = (name, args) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(args));"
    "const field = async () => document.querySelector('textarea');" +
    std::string(torvi::bench::typing_report_script) + "</script></body></html>";

void answer(WebKitURISchemeRequest* request, gpointer) {
    torvi::bench::answer_scheme_request(request, page, "text/html");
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
    torvi::bench::show_bare_window(application, context, manager);
}

}  // namespace

int main(int, char** argv) { return torvi::bench::run_bare_application("dev.torvi.bench.bare-typing", activate, argv); }
