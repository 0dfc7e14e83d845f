/*
 * Puts up a small error window when the application cannot start and blocks until it is closed.
 * show_start_failure builds the widgets, then runs a GLib main loop of its own, which the button,
 * Escape, the window's close button or a termination signal ends. One Shown on its stack carries
 * the loop and the widgets to the callbacks by address, so whatever could still call back is
 * removed before the function returns. With test hooks built in and an environment variable set,
 * the first draw also schedules a capture of the window as JSON and PNG.
 */
#include "torvi/platform/start_failure.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "torvi/platform/desktop_application.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::platform {

namespace {

constexpr const char* heading = "Torvi could not start";

// The widget pointers are borrowed: GTK owns the toplevel and the toplevel owns its button, so
// only the loop is unreferenced by hand.
struct Shown {
    GMainLoop* loop = nullptr;
    GtkWidget* dialog = nullptr;
    GtkWidget* close = nullptr;
    std::string record_to;  // test builds: where the dialog writes what it shows
    bool recorded = false;
};

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            // Where char is signed, the bytes of a UTF-8 sequence are negative; without the cast
            // they would be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                // Backslash, u, four digits and the terminating zero take 7 bytes.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Every label of the widget's tree, internal children too, in the order they are packed.
void collect_labels(GtkWidget* widget, std::vector<std::string>& texts) {
    if (GTK_IS_LABEL(widget)) {
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    // GTK takes a plain function pointer, so the lambda captures nothing and the vector travels as
    // the user pointer. A button is a container too, so its label is collected as well: "_Close"
    // reads as "Close".
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer into) {
            collect_labels(child, *static_cast<std::vector<std::string>*>(into));
        },
        &texts);
}

// Test builds: writes what the dialog shows and a picture of it, then closes it by its button.
gboolean record_and_close(gpointer data) {
    auto& shown = *static_cast<Shown*>(data);
    std::vector<std::string> texts;
    collect_labels(shown.dialog, texts);
    std::string json = "{\"title\":" + json_string(gtk_window_get_title(GTK_WINDOW(shown.dialog))) +
                       ",\"texts\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) json += (i ? "," : "") + json_string(texts[i]);
    json += "]}\n";
    // The JSON is written even when no picture can be taken, and the picture is saved first, so a
    // reader who waits for the JSON does not find a PNG still being written.
    if (GdkWindow* window = gtk_widget_get_window(shown.dialog)) {
        if (GdkPixbuf* picture = gdk_pixbuf_get_from_window(
                window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window))) {
            gdk_pixbuf_save(picture, (shown.record_to + ".png").c_str(), "png", nullptr, nullptr);
            g_object_unref(picture);
        }
    }
    // Written last and whole, so that a reader never sees half of it.
    const std::string partial = shown.record_to + ".partial";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // rename.
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << json;
    std::rename(partial.c_str(), shown.record_to.c_str());
    // Emits "clicked" at once, so the capture ends the loop by the same path as a user's click.
    gtk_button_clicked(GTK_BUTTON(shown.close));
    return G_SOURCE_REMOVE;
}

GtkWidget* wrapped_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Without this limit a long sentence would ask for its full width on one line, and the window,
    // which is not resizable, would follow it.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // A path in it can be copied.
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    // Must come after the selectable setting, which turns focus on. A selectable label that takes
    // focus would also show its text selected.
    gtk_widget_set_can_focus(label, FALSE);
    return label;
}

}  // namespace

void show_start_failure(std::string_view sentence, std::string_view detail) {
    // Without a display there is nothing to show the failure on, so the call returns quietly
    // instead of ending the process as gtk_init would.
    if (!gtk_init_check(nullptr, nullptr)) return;
    Shown shown;
    shown.loop = g_main_loop_new(nullptr, FALSE);
    // A window of its own rather than a GtkDialog, which wants a parent window and there is none.
    shown.dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shown.dialog);
    // GTK reads up to a terminating zero, so the title constant must be a view of a whole string
    // literal.
    gtk_window_set_title(window, main_window_title.data());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_icon_name(window, "dialog-error");

    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(columns), 20);
    GtkWidget* image = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(columns), image, FALSE, FALSE, 0);

    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    GtkWidget* title = gtk_label_new(nullptr);
    // The escaping keeps characters such as & in the heading from breaking the markup. The result
    // is allocated and must be freed.
    char* markup = g_markup_printf_escaped("<span weight=\"bold\" size=\"larger\">%s</span>", heading);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_box_pack_start(GTK_BOX(lines), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lines), wrapped_label(std::string(sentence)), FALSE, FALSE, 0);
    if (!detail.empty()) {
        GtkWidget* where = wrapped_label(std::string(detail));
        gtk_style_context_add_class(gtk_widget_get_style_context(where), "dim-label");
        gtk_box_pack_start(GTK_BOX(lines), where, FALSE, FALSE, 0);
    }
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_widget_set_margin_top(buttons, 8);
    shown.close = gtk_button_new_with_mnemonic("_Close");
    gtk_container_add(GTK_CONTAINER(buttons), shown.close);
    gtk_box_pack_end(GTK_BOX(lines), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(columns), lines, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), columns);

    // The button, Escape and the window's own close button all end it.
    const auto quit = +[](gpointer data) { g_main_loop_quit(static_cast<Shown*>(data)->loop); };
    // Swapped, so that the handler gets &shown as its first argument in place of the button.
    g_signal_connect_swapped(shown.close, "clicked", G_CALLBACK(quit), &shown);
    // TRUE stops GTK from destroying the window by itself; it is destroyed once, after the loop
    // has ended.
    g_signal_connect(shown.dialog, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         g_main_loop_quit(static_cast<Shown*>(data)->loop);
                         return TRUE;
                     }),
                     &shown);
    g_signal_connect(shown.dialog, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                         // Other keys go on to GTK, so Tab, Enter and the copy shortcut keep
                         // working.
                         if (event->keyval != GDK_KEY_Escape) return FALSE;
                         g_main_loop_quit(static_cast<Shown*>(data)->loop);
                         return TRUE;
                     }),
                     &shown);
    std::vector<guint> sources;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sources.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<Shown*>(data)->loop);
                // The source stays installed, so its id is still valid when it is removed after
                // the loop.
                return G_SOURCE_CONTINUE;
            },
            &shown));
    }
    if (TORVI_TEST_HOOKS) {
        if (const char* file = std::getenv("TORVI_TEST_START_FAILURE_DIALOG"); file && *file) {
            shown.record_to = file;
            // Connected after the default handler, so the children have been drawn when it runs.
            g_signal_connect_after(shown.dialog, "draw",
                                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                                       auto& me = *static_cast<Shown*>(data);
                                       if (me.recorded) return FALSE;
                                       me.recorded = true;
                                       // Once what was drawn has reached the display.
                                       g_timeout_add(100, record_and_close, data);
                                       return FALSE;
                                   }),
                                   &shown);
        }
    }

    // A widget must be allowed to be the default before the window accepts it as such; Enter then
    // presses Close.
    gtk_widget_set_can_default(shown.close, TRUE);
    gtk_window_set_default(window, shown.close);
    gtk_widget_grab_focus(shown.close);
    gtk_widget_show_all(shown.dialog);
    g_main_loop_run(shown.loop);

    // These sources hold the address of the local Shown and would otherwise outlive it in the
    // default main context.
    for (const guint source : sources) g_source_remove(source);
    // A capture still scheduled must not run on a dialog that is gone.
    while (g_source_remove_by_user_data(&shown)) {
    }
    // Destroying only queues work, so the pending events are handled here for the window to vanish
    // even if no main loop runs afterwards.
    gtk_widget_destroy(shown.dialog);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Last, since the window's handlers reach the loop through shown.
    g_main_loop_unref(shown.loop);
}

}  // namespace torvi::platform
