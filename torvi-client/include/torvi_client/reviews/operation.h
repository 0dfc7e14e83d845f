#pragma once
// A saved review command as the journal holds it, and a page of the history.
// Value form of an operation: keys sorted, `receipt`, `error`, `error_code`
// and `task_id` left out when absent. Reading skips undeclared members,
// requires "operation_id", "state" (any text) and "request" (read strictly,
// as the request record reads), and takes the other four missing or null
// alike. Plain data: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace torvi_client::reviews {

// The states of a saved operation.
namespace state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

struct Operation {
    std::string operation_id;
    std::string state;
    torvi_tasks::reviews::ReviewMutation request;
    std::optional<nlohmann::json> receipt;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::optional<std::string> task_id;

    bool operator==(const Operation&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation_id", &Operation::operation_id),
                            json::field("state", &Operation::state),
                            json::field("request", &Operation::request),
                            json::omittable_field("receipt", &Operation::receipt),
                            json::omittable_field("error", &Operation::error),
                            json::omittable_field("error_code", &Operation::error_code),
                            json::omittable_field("task_id", &Operation::task_id))
            .ignoring_unknown()
            .named("Operation");
    }
};

// One page of the history: listing objects newest first, and the row number
// to continue before when older matching rows remain.
struct OperationPage {
    std::vector<nlohmann::json> operations;
    std::optional<std::int64_t> next_before;

    bool operator==(const OperationPage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operations", &OperationPage::operations),
                            json::field("next_before", &OperationPage::next_before))
            .named("OperationPage");
    }
};

}  // namespace torvi_client::reviews

// Compiled once, in torvi-client/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::reviews::Operation);
TORVI_JSON_EXTERN_RECORD(torvi_client::reviews::OperationPage);
