#pragma once
// The features that keep tables in the cache database, in the order the
// opening runs their initialisers: task imports, task lifecycle, releases,
// group messages, the review store, image attachments. Each initialiser
// creates its feature's tables when absent and may migrate or trim them; each
// feature names beside it the tables that a damaged cache's replacement
// carries. A feature adds its row at its place in the list. Under the cache
// lock (or before the coordinator exists).

#include <expected>
#include <span>
#include <vector>

#include "torvi_client/carried_table.h"
#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

using FeatureInitializer = std::expected<void, ClientError> (*)(sqlite::Database&);

struct FeatureTables {
    FeatureInitializer initialize;
    std::span<const CarriedTable> carried;
};

std::span<const FeatureTables> features();

// The tables a replacement carries: the core journals, then every feature's, in that order.
std::vector<CarriedTable> carried_tables();

}  // namespace torvi_client
