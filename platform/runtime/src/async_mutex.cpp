#include "torvi/platform/async_mutex.h"

#include <utility>

namespace torvi::platform {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto guard = co_await permit_.acquire();
    // The mutex is never closed, so a permit always comes.
    co_return std::move(*guard);
}

}  // namespace torvi::platform
