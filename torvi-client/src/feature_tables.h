#pragma once
// The initialisers of the features that keep tables in the cache database,
// in the order the opening runs them: task imports, task lifecycle,
// releases, group messages, the review store, image attachments. Each
// creates its tables when absent and may migrate or trim them; a feature
// adds its initialiser at its place in the list. Under the cache lock (or
// before the coordinator exists).

#include <expected>
#include <span>

#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

using FeatureInitializer = std::expected<void, ClientError> (*)(sqlite::Database&);

std::span<const FeatureInitializer> feature_initializers();

}  // namespace torvi_client
