#pragma once
// Test builds only: what the window tests need to reach inside a running application.
// Main thread only.

#include <cstddef>

#include "torvi/platform/desktop_application.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace torvi::platform::test_access {

// The window "main" and its web view, or null before start-up and after the end.
GtkWindow* main_window(DesktopApplication& application);
WebKitWebView* web_view(DesktopApplication& application);

// Lets the next navigation through whatever its URL, to put a page of another origin in the
// window.
void allow_next_navigation(DesktopApplication& application);

// How many navigations the window has refused so far.
std::size_t refused_navigations(DesktopApplication& application);

}  // namespace torvi::platform::test_access
