// Native pickers: a file chooser transient for the window, answered through the caller's
// one-shot channel, and closed unanswered at the end of the run. Main thread; `choose` posts to
// it from any thread.
#include "desktop_window.h"

#include <filesystem>

namespace torvi::platform {

void DesktopApplication::impl::choose(const PickerRequest& request, OneShotSender<PickerAnswer> sender) {
    if (TORVI_TEST_HOOKS && options.scripted_picker) {
        if (auto answer = options.scripted_picker(request)) sender.send(std::move(*answer));
        return;
    }
    if (!window) return;
    const bool folder = request.kind == PickerRequest::Kind::folder;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), window,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == PickerRequest::Kind::files);
    for (const auto& filter : request.filters) {
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Patterns match case-sensitively; "PNG" and "png" are the same kind of file.
            for (const bool upper : {false, true}) {
                std::string pattern = "*." + extension;
                for (auto& c : pattern) {
                    c = static_cast<char>(upper ? g_ascii_toupper(c) : g_ascii_tolower(c));
                }
                gtk_file_filter_add_pattern(file_filter, pattern.c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, file_filter);
    }
    auto* open = open_pickers
                     .emplace_back(std::unique_ptr<OpenPicker>(
                         new OpenPicker{this, dialog, std::move(sender)}))
                     .get();
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                         auto* picker = static_cast<OpenPicker*>(data);
                         picker->sender.send(picker_answer(GTK_FILE_CHOOSER(native), response));
                         picker->owner->forget_picker(picker);
                     }),
                     open);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void DesktopApplication::impl::forget_picker(OpenPicker* picker) {
    std::erase_if(open_pickers, [picker](const auto& open) { return open.get() == picker; });
}

// At the end of the run a picker still open is closed unanswered: its caller gets none, and
// no late choice reaches a page that is gone. GTK would keep the dialog for good otherwise.
void DesktopApplication::impl::close_pickers() {
    for (const auto& picker : open_pickers) {
        g_signal_handlers_disconnect_by_data(picker->dialog, picker.get());
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(picker->dialog));
    }
    open_pickers.clear();
}

PickerAnswer DesktopApplication::impl::picker_answer(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return PickerCancelled{};
    std::vector<std::filesystem::path> paths;
    bool all_local = true;
    std::size_t chosen = 0;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item; item = item->next) {
        ++chosen;
        char* path = g_file_get_path(G_FILE(item->data));
        if (path) {
            paths.emplace_back(path);
            g_free(path);
        } else {
            all_local = false;
        }
    }
    g_slist_free_full(files, g_object_unref);
    if (!all_local) return PickerNotLocal{chosen};
    if (paths.empty()) return PickerCancelled{};
    return paths;
}

OneShotReceiver<PickerAnswer> DesktopHandle::choose(PickerRequest request) const {
    auto [sender, receiver] = make_oneshot<PickerAnswer>();
    if (shared_) {
        post_to_main([shared = shared_, request = std::move(request),
                      answer = std::move(sender)]() mutable {
            if (shared->owner) shared->owner->choose(request, std::move(answer));
        });
    }
    return std::move(receiver);
}

}  // namespace torvi::platform
