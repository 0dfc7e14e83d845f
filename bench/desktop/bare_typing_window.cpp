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

void activate(GtkApplication* application, gpointer) {
    torvi::bench::show_reporting_bare_window(application, page, "field ");
}

}  // namespace

int main(int, char** argv) { return torvi::bench::run_bare_application("dev.torvi.bench.bare-typing", activate, argv); }
