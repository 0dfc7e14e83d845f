#pragma once
// The desktop application over GTK 3 and WebKitGTK: one application, one window labelled "main"
// whose web view shows the page of the asset origin, named commands from the page, events to
// the page, and navigation limited to the asset origin.
//
// One instance per session: a second launch hands the "torvi:" links of its command line, byte
// for byte, to the running instance (which delivers them in order) and ends with status 0
// before anything of its own starts. Without a session bus every launch runs on its own.
//
// Start-up order: the web view is created and its page starts loading, then the window is
// built and the caller's setup hook runs (main thread) while the web process starts; the
// page's asset requests and commands wait until the hook has succeeded, so no command
// arrives before the caller's state exists.
//
// Threads: construct, run and destroy a `DesktopApplication` on the main thread. A
// `DesktopHandle` may be copied to and used from any thread, also after the application has
// ended; its calls then do nothing.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/platform/file_picker.h"
#include "torvi/platform/oneshot.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/start_failure.h"
#include "torvi/platform/web_assets.h"
#include "torvi/platform/web_commands.h"

namespace torvi::platform {

inline constexpr std::string_view desktop_application_id = "dev.torvi.desktop";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_title = "Torvi";

// The exit status when the desktop cannot start (no display, a failed setup hook).
inline constexpr int desktop_start_failure_status = 101;

// The folders of `DesktopOptions::website_data_directory` that the web view keeps its
// storage and its caches in.
inline constexpr std::string_view website_data_folder = "data";
inline constexpr std::string_view website_cache_folder = "cache";

class DesktopHandle {
public:
    struct Shared;

    DesktopHandle() = default;
    explicit DesktopHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Delivers the event to the page of the window with that label: the page's listeners of
    // `event` receive the parsed `json`. Events reach the page in the order of these calls;
    // an event for a window or page that is gone, or not on the asset origin, is dropped.
    void emit(std::string_view window_label, std::string_view event, std::string json) const;

    // Shows the window "main" and gives it the focus.
    void present() const;

    // Raises an exit request, as closing the window would.
    void request_exit() const;

    // Sets the process's exit status and raises an exit request; once let through, the run
    // ends with that status.
    void exit(int status) const;

    // Opens a native picker, transient for the window "main", and answers through the
    // one-shot channel; the receiver gets none when no answer comes (no window, the
    // application ended first).
    OneShotReceiver<PickerAnswer> choose(PickerRequest request) const;

private:
    std::shared_ptr<Shared> shared_;
};

// What the caller does with an exit request.
enum class ExitDecision {
    proceed,  // the application ends
    hold,     // the application keeps running; the caller ends it later with `exit`
};

struct DesktopOptions {
    std::string application_id{desktop_application_id};
    // Persistent website data (storage, caches) of the web view; the caller creates it and its
    // two folders private. Empty: the web view keeps nothing on disk.
    std::filesystem::path website_data_directory;
    // The page the window opens, on the asset origin.
    std::string start_path = "/index.html";
    // JSON text the page finds as `window.__TORVI__.start` before any script of its own runs
    // (null when empty): what the native side knows at launch, before the page's first command.
    // Fixed for the window's life; the caller checks that it is JSON.
    std::string page_start;
    // Runs the command handlers and the asset resolver; must outlive the application's run.
    Runtime* runtime = nullptr;
    AssetResolver assets;
    // The window's icon as PNG bytes (none when empty); must outlive the application's run.
    std::string_view window_icon_png;
    CommandHandler commands;
    // Called once on the main thread after the window exists and before any asset request or
    // command of the page is answered; a failure's sentence is written to standard error, shown
    // in the start-failure dialog (torvi/platform/start_failure.h) with its detail, else with
    // `start_failure_detail`, and ends the run with status 101 once the dialog is closed.
    std::function<std::expected<void, StartFailure>(DesktopHandle)> setup;
    // Shown below the sentence of a failed start that brings no detail of its own, such as where
    // the failing folder is.
    std::string start_failure_detail;
    // Called on the main thread with the links of a command line (this launch's own and those
    // handed over by later launches), in order, never before `setup` has succeeded.
    std::function<void(std::vector<std::string>)> open_links;
    // Called on the main thread for every exit request: the window's close button, Ctrl+Q,
    // SIGINT, SIGTERM, SIGHUP, `request_exit` and `exit`. Without it every request proceeds.
    std::function<ExitDecision()> exit_requested;
    // Test builds only (TORVI_TEST_HOOKS): let WebKitWebDriver drive the window. Ignored
    // otherwise. A driven run does not take part in single-instance handling unless
    // `automation_single_instance` is set (a test of its own application id).
    bool automation = false;
    bool automation_single_instance = false;
    // Test builds only: answers pickers in place of the native dialog. Ignored otherwise.
    ScriptedPicker scripted_picker;
};

class DesktopApplication {
public:
    explicit DesktopApplication(DesktopOptions options);
    ~DesktopApplication();
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    DesktopHandle handle() const;

    // Runs the application until it ends and returns the process's exit status: 0 when it
    // ended in order or handed its links to the running instance, the status given to `exit`,
    // 101 when it could not start (no display, a failed setup, which is also shown in the
    // start-failure dialog). `argv` is the process's own
    // argument vector: its link arguments are copied, then overwritten with zeros, since
    // other local users can read a process's command line.
    int run(int argc, char** argv);

    struct impl;

private:
    friend struct DesktopTestAccess;
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi::platform
