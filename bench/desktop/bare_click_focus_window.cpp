// The click benchmark's baseline: a bare GTK window with a WebKitGTK view of the same size as
// the desktop layer's, holding a text field and a text area of about the New task dialog's
// title and brief and nothing else, each with WebKit's own focus ring; it prints where both lie
// on the screen ("fields {…}") once the pointer has moved over the page, and runs until it is
// ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "bare_window.h"
#include "click_focus_page.h"

namespace {

const std::string page = torvi::bench::two_field_page(
    "(name, args) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(args))");

void activate(GtkApplication* application, gpointer) {
    torvi::bench::show_reporting_bare_window(application, page, "fields ");
}

}  // namespace

int main(int, char** argv) {
    return torvi::bench::run_bare_application("dev.torvi.bench.bare-click-focus", activate, argv);
}
