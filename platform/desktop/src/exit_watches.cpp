// Exit requests: the signals, Ctrl+Q and the window's close, each put to the caller, who may
// hold one back, and the end of the run. Main thread.
#include "desktop_window.h"

#include <glib-unix.h>

#include <csignal>

namespace torvi::platform {

void DesktopApplication::impl::watch_exit_requests() {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // GLib runs this callback from the main loop, not inside the signal handler, so the
        // caller's hook may lock and allocate.
        signal_sources.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                static_cast<impl*>(self)->raise_exit_request();
                // The watch stays installed, so after the caller holds one request back, a later
                // signal asks again.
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

// Without a caller's hook the exit proceeds; with one, any answer but `proceed` leaves the loop
// running.
void DesktopApplication::impl::raise_exit_request() {
    const ExitDecision decision =
        options.exit_requested ? options.exit_requested() : ExitDecision::proceed;
    if (decision == ExitDecision::proceed) quit();
}

void DesktopApplication::impl::stop_watching_exit_requests() {
    // The callbacks carry a raw `this`, so they must go before the impl does; none removes its own
    // source, which keeps these ids valid.
    for (const guint source : signal_sources) g_source_remove(source);
    signal_sources.clear();
}

void DesktopApplication::impl::quit() {
    if (application) g_application_quit(G_APPLICATION(application));
}

void DesktopHandle::request_exit() const {
    if (!shared_) return;
    // The queued work shares ownership of `shared`, so it can run after the application is gone;
    // `owner` is tested then, on the main thread, not when the call is made.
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

}  // namespace torvi::platform
