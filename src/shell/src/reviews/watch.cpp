#include "torvi/shell/reviews/watch.h"

#include "torvi/platform/timer.h"
#include "torvi/shell/desktop_state.h"

namespace torvi::shell::reviews {

platform::Task<void> watch(AppHandle app) {
    for (;;) {
        co_await platform::sleep_for(watch_interval);
        if (app->state().is_shutting_down()) co_return;
    }
}

}  // namespace torvi::shell::reviews
