// The order of keys and clicks: key presses counted as the display sends them, against the
// page's count of the keys it received; a press on the page held until the page has them all,
// and the keys and clicks made meanwhile held behind it. Main thread.
#include "desktop_window.h"

#include <algorithm>
#include <utility>

namespace torvi::platform {

namespace {

// The event GDK is handing out from the display at this moment: every event the display sends
// passes through here once, while WebKit hands a key the page left unhandled straight to GTK a
// second time.
GdkEvent* display_event = nullptr;

void dispatch_display_event(GdkEvent* event, gpointer) {
    GdkEvent* outer = std::exchange(display_event, event);
    gtk_main_do_event(event);
    display_event = outer;
}

}  // namespace

void DesktopApplication::impl::watch_display_events() {
    gdk_event_handler_set(dispatch_display_event, nullptr, nullptr);
}

// True when the key is held back behind a held click. A key from the display that goes on
// to the page is counted; WebKit's second emission of a key the page left unhandled, and
// a key a test's automation made, are neither counted nor held.
bool DesktopApplication::impl::pass_key(GdkEvent* event, bool press) {
    const bool from_display = event == display_event;
    if (!replaying && !from_display) return false;
    if (!replaying && !held_events.empty()) {
        held_events.push_back({gdk_event_copy(event), false});
        return true;
    }
    if (press) ++keys_sent;
    return false;
}

// True when the press or release is held back: a press while keys handed to the page have
// not all reached it, and everything after a held one.
bool DesktopApplication::impl::hold_click(GdkEvent* event, bool press) {
    if (replaying) return false;
    if (held_events.empty() && (!press || keys_seen >= keys_sent)) return false;
    held_events.push_back({gdk_event_copy(event), press});
    if (held_timer == 0) wait_for_keys();
    return true;
}

void DesktopApplication::impl::wait_for_keys() {
    if (held_timer != 0) g_source_remove(held_timer);
    held_timer = g_timeout_add(key_wait_ms, +[](gpointer self) -> gboolean {
        auto* me = static_cast<impl*>(self);
        me->held_timer = 0;
        // The page counts no more: what it has is all it gets.
        me->keys_seen = me->keys_sent;
        me->release_held_events();
        return G_SOURCE_REMOVE;
    }, this);
}

// The page also counts keys that no display sent (a test's automation): never more than
// were handed to it are waited for.
void DesktopApplication::impl::key_seen() {
    keys_seen = std::min(keys_seen + 1, keys_sent);
    if (held_events.empty()) return;
    wait_for_keys();
    release_held_events();
}

// Replays, in order, the held events up to a press whose keys the page has not all seen.
void DesktopApplication::impl::release_held_events() {
    while (!held_events.empty() &&
           (!held_events.front().waits_for_keys || keys_seen >= keys_sent)) {
        GdkEvent* held = held_events.front().event;
        held_events.pop_front();
        replaying = view != nullptr;
        if (view) gtk_widget_event(GTK_WIDGET(view), held);
        replaying = false;
        gdk_event_free(held);
    }
    if (held_events.empty() && held_timer != 0) {
        g_source_remove(held_timer);
        held_timer = 0;
    }
}

}  // namespace torvi::platform
