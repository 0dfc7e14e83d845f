#include "feature_tables.h"

#include "torvi_client/attachments/store.h"
#include "torvi_client/groups/journal.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/reviews/store.h"

namespace torvi_client {

std::span<const FeatureInitializer> feature_initializers() {
    static constexpr FeatureInitializer kInOrder[] = {
        &imports::initialize,
        &lifecycle::initialize,
        &releases::initialize,
        &groups::initialize,
        &reviews::initialize,
        &attachments::initialize,
    };
    return kInOrder;
}

}  // namespace torvi_client
