// The desktop layer's application: GTK's start, the application and the start-up that builds
// the view, the window and the caller's setup, the ordered end of the run, and what the window
// tests reach. Main thread; `post_to_main` and the handle's calls queue work on it from any
// thread.
#include "desktop_window.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "desktop_test_access.h"
#include "link_arguments.h"
#include "torvi/platform/start_failure.h"

namespace torvi::platform {

// Queues `work` on the main loop; it runs there later, never inside this call.
void post_to_main(std::move_only_function<void()> work) {
    using Work = std::move_only_function<void()>;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// The web process's start is most of the wait for the page, so its load begins first;
// the window, the exit watches and the caller's setup are built while it starts. Nothing
// of the page is answered before the setup has succeeded (`held_requests`).
void DesktopApplication::impl::startup() {
    primary = true;
    create_view();
    webkit_web_view_load_uri(view, start_url().c_str());
    watch_exit_requests();
    create_window();
    if (options.setup) {
        auto outcome = options.setup(DesktopHandle(shared));
        if (!outcome) {
            std::fprintf(stderr, "%s\n", outcome.error().sentence.c_str());
            exit_status = desktop_start_failure_status;
            setup_failed = true;
            setup_failure = outcome.error().sentence;
            if (!outcome.error().detail.empty()) setup_failure_detail = outcome.error().detail;
            release_held(false);
            quit();
            return;
        }
    }
    started = true;
    deliver_links({});
    release_held(true);
    gtk_widget_show_all(GTK_WIDGET(window));
}

DesktopApplication::impl::~impl() {
    if (held_timer != 0) g_source_remove(held_timer);
    for (const HeldEvent& held : held_events) gdk_event_free(held.event);
    for (auto& [id, pending] : pending_replies) {
        if (pending.request) {
            refuse_request(pending.request, command_unfinished);
            g_object_unref(pending.request);
            continue;
        }
        webkit_script_message_reply_return_error_message(pending.reply, command_unfinished);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }
}

DesktopApplication::DesktopApplication(DesktopOptions options)
    : impl_(std::make_unique<impl>(std::move(options))) {}

DesktopApplication::~DesktopApplication() {
    impl_->shared->owner = nullptr;
    impl_->close_pickers();
    if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
    if (impl_->application) g_object_unref(impl_->application);
}

DesktopHandle DesktopApplication::handle() const { return DesktopHandle(impl_->shared); }

int DesktopApplication::run(int argc, char** argv) {
    // GLib gets copies; the process's own vector keeps no link (they carry secret codes).
    std::vector<std::string> arguments(argv, argv + argc);
    link_arguments::wipe_links(argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Torvi could not initialize its native shell: no display could be opened.\n");
        return desktop_start_failure_status;
    }
    impl::watch_display_events();
    impl& self = *impl_;
    self.shared->owner = &self;

    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
    if (TORVI_TEST_HOOKS && self.options.automation && !self.options.automation_single_instance) {
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }
    self.application = gtk_application_new(self.options.application_id.c_str(), flags);
    g_signal_connect(self.application, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer me) { static_cast<impl*>(me)->startup(); }),
                     &self);
    g_signal_connect(self.application, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer me) -> int {
                         static_cast<impl*>(me)->command_line(line);
                         return 0;
                     }),
                     &self);

    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int remote_status =
        g_application_run(G_APPLICATION(self.application), argc, pointers.data());

    // Only the primary instance starts up; a remote one handed its command line over.
    const bool remote = !self.primary;
    self.stop_watching_exit_requests();
    self.shared->owner = nullptr;
    self.close_pickers();
    if (self.window) gtk_widget_destroy(GTK_WIDGET(self.window));
    // A launch meanwhile hands its links over and ends; they go with this instance.
    if (!remote && self.setup_failed)
        show_start_failure(self.setup_failure,
                           self.setup_failure_detail.value_or(self.options.start_failure_detail));
    return remote ? remote_status : self.exit_status;
}

struct DesktopTestAccess {
    static DesktopApplication::impl& of(DesktopApplication& application) {
        return *application.impl_;
    }
};

namespace test_access {

GtkWindow* main_window(DesktopApplication& application) {
    return DesktopTestAccess::of(application).window;
}

WebKitWebView* web_view(DesktopApplication& application) {
    return DesktopTestAccess::of(application).view;
}

void allow_next_navigation(DesktopApplication& application) {
    DesktopTestAccess::of(application).allow_next_navigation = true;
}

std::size_t refused_navigations(DesktopApplication& application) {
    return DesktopTestAccess::of(application).refused_navigations;
}

WindowParts window_parts(DesktopApplication& application) {
    auto& self = DesktopTestAccess::of(application);
    return {self.titlebar, self.close_button, self.minimize_button, self.maximize_button};
}

std::size_t drag_requests(DesktopApplication& application) {
    return DesktopTestAccess::of(application).drag_requests;
}

std::size_t held_requests(DesktopApplication& application) {
    return DesktopTestAccess::of(application).held_requests.size();
}

std::vector<GtkFileChooserNative*> open_pickers(DesktopApplication& application) {
    std::vector<GtkFileChooserNative*> dialogs;
    for (const auto& picker : DesktopTestAccess::of(application).open_pickers) {
        dialogs.push_back(picker->dialog);
    }
    return dialogs;
}

}  // namespace test_access

}  // namespace torvi::platform
