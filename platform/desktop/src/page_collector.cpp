/*
 * Turns JavaScriptCore's generational collection off through the environment, unless already set.
 */
#include "torvi/platform/page_collector.h"

#include <cstdlib>

namespace torvi::platform {

void collect_page_heap_whole() { ::setenv("JSC_useGenerationalGC", "0", /*overwrite=*/0); }

}  // namespace torvi::platform
