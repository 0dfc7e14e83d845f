// The baseline of the shell's round trip: a bare GTK window with a WebKitGTK view whose page
// sends 2,000 sequential script messages with reply, each answered on the main thread with a
// JSON text of the default view's size; the page's timing is printed as one JSON line. With
// --first-commands the page sends the shell's first two calls instead, "get_state" and then
// "frontend_ready", and the run ends at the second: the baseline of the shell's start.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bare_window.h"
#include "bench_page.h"
#include "shell_bench_pages.h"

namespace {

std::string script;

void answer(WebKitURISchemeRequest* request, gpointer) {
    const bool is_script =
        std::strcmp(webkit_uri_scheme_request_get_path(request), "/first.js") == 0;
    torvi::bench::answer_scheme_request(request, is_script ? std::string_view(script) : torvi::bench::page_html,
                                        is_script ? "text/javascript" : "text/html");
}

gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer app) {
    char* text = jsc_value_to_string(value);
    const bool result = std::strcmp(text, "get_state") != 0;
    if (result) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
    JSCValue* answer_value = jsc_value_new_string(
        jsc_value_get_context(value), result ? "null" : torvi::bench::default_view_text);
    webkit_script_message_reply_return_value(reply, answer_value);
    g_object_unref(answer_value);
    g_free(text);
    if (result) g_application_quit(G_APPLICATION(app));
    return TRUE;
}

void activate(GtkApplication* application, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(message),
                     application);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench",
                                                                           nullptr);
    torvi::bench::show_bare_window(application, context, manager);
}

}  // namespace

int main(int argc, char** argv) {
    const bool first_commands = argc > 1 && std::strcmp(argv[1], "--first-commands") == 0;
    script = first_commands ? std::string(torvi::bench::bare_first_script)
                            : std::string(torvi::bench::bare_round_trip_prefix) +
                                  torvi::bench::round_trip_body + torvi::bench::round_trip_suffix;
    return torvi::bench::run_bare_application("dev.torvi.bench.bareround", activate, argv);
}
