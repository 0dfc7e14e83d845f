#pragma once
// Loading the desktop module: the shared library "torvi-desktop.so", which holds the desktop
// application and everything it links (GTK, WebKitGTK). It lives in "lib/torvi" beside the
// executable's "bin" folder, in the build trees as in the package (/usr/bin/torvi and
// /usr/lib/torvi/torvi-desktop.so). Main thread.

#include <filesystem>

namespace torvi::entry {

inline constexpr const char* desktop_module_name = "torvi-desktop.so";
// The module's entry: `int torvi_desktop_main(int argc, char** argv)`, returning the exit status.
inline constexpr const char* desktop_module_entry = "torvi_desktop_main";

// The module's path, found from the running executable's (/proc/self/exe); empty when that
// path is unknown or the executable was replaced on disk.
std::filesystem::path desktop_module_path();

// Loads the module and runs the desktop application; returns its exit status, or 101 (with
// a sentence on standard error) when the module cannot be loaded.
int run_desktop_module(int argc, char** argv);

}  // namespace torvi::entry
