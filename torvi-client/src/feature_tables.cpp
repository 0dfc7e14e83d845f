#include "feature_tables.h"

#include "torvi_client/imports/local_worktrees.h"

namespace torvi_client {

std::span<const FeatureInitializer> feature_initializers() {
    static constexpr FeatureInitializer kInOrder[] = {
        &imports::initialize,
    };
    return kInOrder;
}

}  // namespace torvi_client
