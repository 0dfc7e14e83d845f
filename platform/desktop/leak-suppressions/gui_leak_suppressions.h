#pragma once
// Sanitizer builds only: include in exactly one translation unit of a binary that loads the
// desktop window. GTK, GLib's type
// system, fontconfig and WebKit keep allocations for the life of the process on purpose.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk\n"
           "leak:libwebkit2gtk\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libatk\n"
           "leak:libdbus\n";
}
