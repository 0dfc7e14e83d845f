// The window is loaded as a module; its libraries keep allocations for the life of the process.
#include "gui_leak_suppressions.h"
