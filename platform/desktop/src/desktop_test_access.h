#pragma once
// Test builds only: what the window tests need to reach inside a running application.
// Main thread only.

#include <cstddef>
#include <vector>

#include "torvi/platform/desktop_application.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace torvi::platform::test_access {

// The window "main" and its web view, or null before start-up and after the end.
GtkWindow* main_window(DesktopApplication& application);
WebKitWebView* web_view(DesktopApplication& application);

// Lets the next navigation through whatever its URL, to put a page of another origin in the
// window.
void allow_next_navigation(DesktopApplication& application);

// How many navigations the window has refused so far.
std::size_t refused_navigations(DesktopApplication& application);

// The window's own widgets: the empty title-bar widget and the three buttons over the page.
struct WindowParts {
    GtkWidget* titlebar;
    GtkWidget* close;
    GtkWidget* minimize;
    GtkWidget* maximize;
};
WindowParts window_parts(DesktopApplication& application);

// How many times the page's "plugin:window|start_dragging" reached the window.
std::size_t drag_requests(DesktopApplication& application);

// How many asset requests and commands of the page wait for the setup hook to succeed.
std::size_t held_requests(DesktopApplication& application);

// The native pickers shown and not answered yet, in the order they opened.
std::vector<GtkFileChooserNative*> open_pickers(DesktopApplication& application);

}  // namespace torvi::platform::test_access
