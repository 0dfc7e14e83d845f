// The window "main": its size within the work area, the client-side frame without a title bar,
// the close, minimise and maximise buttons over the page, its icon, and the drag the page asks
// for. Main thread.
#include "desktop_window.h"

#include <algorithm>
#include <string_view>

namespace torvi::platform {

namespace {

constexpr int default_width = 1440;
constexpr int default_height = 900;
constexpr int minimum_width = 960;
constexpr int minimum_height = 700;

// The window buttons float this far from the page's top-left corner.
constexpr int window_buttons_left = 20;
constexpr int window_buttons_top = 21;
constexpr int window_button_size = 14;
constexpr int window_button_spacing = 8;

constexpr const char* window_css = R"CSS(
window.torvi-main { background-color: #222429; }
.torvi-window-button {
  min-width: 0; min-height: 0; padding: 0; border: none; border-radius: 50%;
  box-shadow: none; background-image: none; background-color: #535a67;
}
.torvi-window-button:hover { background-color: #a6afbd; }
.torvi-window-button.torvi-close:hover { background-color: #e7acb7; }
.torvi-window-button.torvi-maximize:hover { background-color: #a5d3bb; }
)CSS";

}  // namespace

void DesktopApplication::impl::create_window() {
    // Loads the theme's dark variant: tens of milliseconds, so it runs once the web
    // process is on its way. The page still sees the preference before its first style:
    // the view passes the change on in the order of its messages.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                 nullptr);

    window = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window, main_window_title.data());
    gtk_window_set_default_size(window, default_width, default_height);
    gtk_widget_set_size_request(GTK_WIDGET(view), minimum_width, minimum_height);
    set_window_icon();

    // An empty title-bar widget that is never shown: GTK then draws the frame itself
    // (client-side, with its shadow and resize edges) and no system title bar at all, so
    // the page covers the whole window. The page's own top strip drags it.
    titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(window, titlebar);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, window_css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                              GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "torvi-main");

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_window_buttons());
    gtk_container_add(GTK_CONTAINER(window), overlay);
    fit_to_work_area();
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<impl*>(self)->raise_exit_request();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* me = static_cast<impl*>(self);
                         me->view = nullptr;
                         me->window = nullptr;
                     }),
                     this);
}

// A window larger than its screen has its edges cut off: the default size shrinks to the
// work area of the monitor the window opens on, less the frame GTK draws around the page
// (its shadow and resize edges), and never below the minimum size, unless the work area is
// smaller than that (a small screen, or one scaled by 2): the minimum then gives way too.
// GTK counts all of these in logical pixels.
void DesktopApplication::impl::fit_to_work_area() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = opening_monitor(display);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Realizing allocates the window at its default size with the frame around it.
    int asked_width = 0;
    int asked_height = 0;
    gtk_window_get_default_size(window, &asked_width, &asked_height);
    gtk_widget_realize(GTK_WIDGET(window));
    GtkAllocation whole;
    gtk_widget_get_allocation(GTK_WIDGET(window), &whole);
    const int frame_width = std::max(0, whole.width - asked_width);
    const int frame_height = std::max(0, whole.height - asked_height);
    const int room_width = std::max(1, area.width - frame_width);
    const int room_height = std::max(1, area.height - frame_height);
    const int least_width = std::min(minimum_width, room_width);
    const int least_height = std::min(minimum_height, room_height);
    gtk_widget_set_size_request(GTK_WIDGET(view), least_width, least_height);
    gtk_window_set_default_size(window, std::clamp(room_width, least_width, default_width),
                                std::clamp(room_height, least_height, default_height));
}

// Window managers commonly place a new window on the monitor under the pointer.
GdkMonitor* DesktopApplication::impl::opening_monitor(GdkDisplay* display) {
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            if (GdkMonitor* under = gdk_display_get_monitor_at_point(display, x, y)) return under;
        }
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_monitor(display, 0);
}

// The close, minimise and maximise buttons, floating over the page's top-left corner.
GtkWidget* DesktopApplication::impl::make_window_buttons() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, window_button_spacing);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, window_buttons_left);
    gtk_widget_set_margin_top(box, window_buttons_top);
    struct Button {
        GtkWidget** slot;
        const char* style;
        const char* name;  // its accessible name and its tooltip
        void (*clicked)(GtkButton*, gpointer);
    };
    const Button buttons[] = {
        {&close_button, "torvi-close", "Close",
         +[](GtkButton*, gpointer self) { static_cast<impl*>(self)->raise_exit_request(); }},
        {&minimize_button, "torvi-minimize", "Minimize",
         +[](GtkButton*, gpointer self) {
             if (auto* w = static_cast<impl*>(self)->window) gtk_window_iconify(w);
         }},
        {&maximize_button, "torvi-maximize", "Maximize",
         +[](GtkButton*, gpointer self) {
             auto* w = static_cast<impl*>(self)->window;
             if (!w) return;
             if (gtk_window_is_maximized(w)) {
                 gtk_window_unmaximize(w);
             } else {
                 gtk_window_maximize(w);
             }
         }},
    };
    for (const auto& b : buttons) {
        GtkWidget* button = gtk_button_new();
        gtk_widget_set_size_request(button, window_button_size, window_button_size);
        gtk_widget_set_can_focus(button, FALSE);
        // Drawn without a label, so assistive technology reads the name set here.
        gtk_widget_set_tooltip_text(button, b.name);
        atk_object_set_name(gtk_widget_get_accessible(button), b.name);
        GtkStyleContext* style = gtk_widget_get_style_context(button);
        gtk_style_context_add_class(style, "torvi-window-button");
        gtk_style_context_add_class(style, b.style);
        g_signal_connect(button, "clicked", G_CALLBACK(b.clicked), this);
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
        *b.slot = button;
    }
    return box;
}

void DesktopApplication::impl::set_window_icon() {
    const std::string_view png = options.window_icon_png;
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    const bool read =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (read) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void DesktopApplication::impl::start_dragging() {
    ++drag_requests;
    if (!window || !last_press) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(last_press->button),
                               static_cast<gint>(last_press->x_root),
                               static_cast<gint>(last_press->y_root), last_press->time);
}

void DesktopHandle::present() const {
    if (!shared_) return;
    post_to_main([shared = shared_] {
        if (shared->owner && shared->owner->window) gtk_window_present(shared->owner->window);
    });
}

}  // namespace torvi::platform
