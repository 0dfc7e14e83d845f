#pragma once
// The desktop's file mode creation mask. Libraries create files and folders with modes of their
// own, less the mask: WebKit's network process its caches and databases, SQLite its journals,
// GTK its settings. Under the mask 000 they come out open to every user. So the desktop makes
// everything it and the processes it inherits to create owner-only, and gives the children it
// starts itself (git in the user's repositories, the agents' programs) the mask the user chose.

#include <sys/types.h>

#include <optional>

namespace torvi::platform {

// Sets this process's mask to 077, so that everything it creates from now on, and everything
// the processes that inherit the mask create, grants nothing to group or others, and keeps
// the mask it was started with for the children of child_process.h. Call first, while the
// process has one thread; a second call changes nothing.
void make_created_files_private();

// The mask the process was started with, once make_created_files_private has run; none before,
// and the children then keep this process's mask.
std::optional<mode_t> started_file_mask();

}  // namespace torvi::platform
