// The desktop module's one exported symbol, looked up by the executable with dlsym.
#include "torvi/desktop/desktop_main.h"

extern "C" __attribute__((visibility("default"))) int torvi_desktop_main(int argc, char** argv) {
    return torvi::desktop::run(argc, argv);
}
