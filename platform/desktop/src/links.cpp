// Links: those of this launch and those a later launch hands over, given to the caller in
// order once the setup hook has succeeded. Main thread.
#include "desktop_window.h"

#include "link_arguments.h"

namespace torvi::platform {

void DesktopApplication::impl::command_line(GApplicationCommandLine* line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    deliver_links(link_arguments::links_in(arguments));
    if (started && window) gtk_window_present(window);
}

// Hands links to the caller in arrival order; until the setup hook has succeeded they wait.
void DesktopApplication::impl::deliver_links(std::vector<std::string> links) {
    early_links.insert(early_links.end(), std::make_move_iterator(links.begin()),
                       std::make_move_iterator(links.end()));
    if (!started || early_links.empty() || !options.open_links) return;
    options.open_links(std::exchange(early_links, {}));
}

}  // namespace torvi::platform
