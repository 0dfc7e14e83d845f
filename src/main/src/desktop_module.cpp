/*
 * Locates the desktop module from the running executable's path, loads it, and lets its entry
 * function run the application; a failure on the way ends in one sentence and the failure status.
 */
#include "torvi/entry/desktop_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "torvi_bridge/launch/running_executable.h"

namespace torvi::entry {

namespace {

constexpr int start_failure_status = 101;

int start_failure(const std::string& description) {
    std::fprintf(stderr, "Torvi could not initialize its native shell: %s\n", description.c_str());
    return start_failure_status;
}

}  // namespace

std::filesystem::path desktop_module_path() {
    const auto executable = torvi_bridge::launch::running_executable();
    if (!executable) return {};
    // The first parent drops the file name, the second its folder: /usr/bin/torvi gives /usr, to
    // which the module directory is appended.
    return executable->parent_path().parent_path() / TORVI_DESKTOP_MODULE_DIR / desktop_module_name;
}

int run_desktop_module(int argc, char** argv) {
    const std::filesystem::path module = desktop_module_path();
    if (module.empty()) return start_failure("the executable's own path is unknown.");
    // The module stays loaded until the process ends: its libraries keep threads and state.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the functions at load, so a missing one fails here, not in mid-run.
    if (!handle) return start_failure(dlerror());
    using Entry = int (*)(int, char**);
    // The cast is unchecked: the exported function must really have this signature.
    auto* entry = reinterpret_cast<Entry>(dlsym(handle, desktop_module_entry));
    if (!entry) return start_failure(dlerror());
    return entry(argc, argv);
}

}  // namespace torvi::entry
