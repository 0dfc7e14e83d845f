#pragma once
// A coordinator on the fake workspace seeded for review commands (`torvi::testing::ReviewSeed`),
// with the readings the command tests make.
// Call from the test's thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/review_seed.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_client/reviews/query_cache.h"
#include "torvi_client/reviews/store.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::testing {

class ReviewCommandClient : public WorkspaceClient, public torvi::testing::ReviewSeed {
  public:
    using json = nlohmann::json;
    explicit ReviewCommandClient(const json& given = seed())
        : WorkspaceClient(given, [](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
          }) {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
        // A decision needs its exact request in the query cache.
        (void)query({{"kind", "request"}, {"request_id", kRequest}});
    }

    // The operation's value form, or {"failure": sentence}.
    json mutate(const json& request, std::optional<std::string> operation_id = std::nullopt) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewMutation>(request);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(
            coordinator().mutate_review(std::move(*read), std::move(operation_id))));
    }
    json query(const json& given) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewQuery>(given);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(coordinator().review_query(std::move(*read))));
    }
    // Runs the saved operation of that identity again, as the retry of the history does.
    json run_again(const std::string& operation_id) {
        std::optional<reviews::Operation> saved;
        {
            auto cache = coordinator().lock_cache();
            auto found = reviews::find_operation(cache->database, operation_id);
            if (!found || !*found) return {{"failure", "not stored"}};
            saved = std::move(**found);
        }
        auto held = coordinator().try_lock(OperationLock::review);
        if (!held) return {{"failure", held.error().sentence()}};
        return answer(runtime.block_on(coordinator().execute_review(std::move(*saved))));
    }

    // The requests sent to a review route, in order.
    std::vector<torvi::testing::RecordedRequest> sent(const std::string& relative) {
        std::vector<torvi::testing::RecordedRequest> matching;
        for (torvi::testing::RecordedRequest& request : service.requests())
            if (request.target == workspace.path(relative)) matching.push_back(std::move(request));
        return matching;
    }
    std::size_t commands() { return sent("reviews/commands").size(); }

    // The journal's rows, oldest first, each with all seven columns (receipt parsed).
    std::vector<json> journal() {
        const std::string all = rows(
            "SELECT json_group_array(json_object('operation_id',operation_id,'state',state,"
            "'request',request,'receipt',json(receipt),'error',error,'error_code',error_code,"
            "'task_id',task_id)) FROM (SELECT * FROM review_operations ORDER BY rowid)");
        return json::parse(all.substr(0, all.size() - 1)).get<std::vector<json>>();
    }
    std::int64_t revision() { return coordinator().view()->review_revision; }
    // The cached reply of a query, or null.
    json cached(const json& given) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewQuery>(given);
        if (!read) return nullptr;
        auto canonical = std::move(*read).canonicalized();
        if (!canonical) return nullptr;
        auto cache = coordinator().lock_cache();
        auto stored = reviews::cached_reply(cache->database, *canonical);
        if (!stored || !*stored) return nullptr;
        return **stored;
    }

    template <class Result>
    static json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
};

}  // namespace torvi_client::testing
