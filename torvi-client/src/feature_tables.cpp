/*
 * Gathers what each feature contributes to the cache database: the function that initialises its
 * tables, paired with the list of tables to carry over. carried_tables flattens those lists into
 * one behind the core tables.
 */
#include "feature_tables.h"

#include "torvi_client/attachments/store.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/groups/journal.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/reviews/store.h"

namespace torvi_client {

std::span<const FeatureTables> features() {
    // Static storage keeps the array alive after the return, which the returned span relies on.
    // The order of the rows is also the order of the carried tables.
    static constexpr FeatureTables kInOrder[] = {
        {&imports::initialize, imports::kCarriedTables},
        {&lifecycle::initialize, lifecycle::kCarriedTables},
        {&releases::initialize, releases::kCarriedTables},
        {&groups::initialize, groups::kCarriedTables},
        {&reviews::initialize, reviews::kCarriedTables},
        {&attachments::initialize, attachments::kCarriedTables},
    };
    return kInOrder;
}

std::vector<CarriedTable> carried_tables() {
    std::vector<CarriedTable> tables(std::begin(kCoreCarriedTables), std::end(kCoreCarriedTables));
    for (const FeatureTables& feature : features())
        tables.insert(tables.end(), feature.carried.begin(), feature.carried.end());
    return tables;
}

}  // namespace torvi_client
