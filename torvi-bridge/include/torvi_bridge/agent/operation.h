#pragma once
// One operation of the agent local API: its name, one of the table's below, and the payload
// record that the name calls for (several names share a record, so the name says what the payload means).
// Plain value: any thread.
//
// Reading: the object {"operation": name, "payload": record} with the two keys in either
// order, each once and nothing else, or the array [name, record]; the name matches byte for
// byte; the payload is always required and is read by its record's own rules, whichever key
// came first. The text reader (`read_operation_text`) parses at most 127 levels of nesting,
// the operation's own object counting as the first; `read_operation_value` takes the in-memory
// value that the desktop builds from a control request. A failed read says nothing to anyone,
// so its wording is free.
//
// Writing: the value {"operation": name, "payload": the record's value form}.
//
// `validate_release_kind` checks every operation, releases or not, for what can be checked
// without the desktop: identifiers that must be UUIDs, cursors that must be positive, nested
// request kinds that must fit the operation and the nested requests' own rules; the first
// failure's text, nothing changed.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "torvi/json/error.h"
#include "torvi/json/value.h"
#include "torvi_bridge/agent/payloads.h"
#include "torvi_bridge/agent/sessions.h"

namespace torvi_bridge::agent {

// The agent operations, one row each: the name on the wire and the payload record it calls for.
// Everything that lists the operations follows from this table: the enumeration, the names,
// the `Payload` variant, the payload readers, the cases `validate_release_kind` must name and
// the desktop's dispatch (which checks that it has one row for each). A new operation is a new
// row; its record is one of `payloads.h`, with its line in TORVI_AGENT_PAYLOAD_RECORDS.
#define TORVI_AGENT_OPERATIONS(X)                                   \
    X(status, Empty)                                                \
    X(repositories, Empty)                                          \
    X(open_folder, OpenFolder)                                      \
    X(tasks, Empty)                                                 \
    X(update_task, UpdateTask)                                      \
    X(task_query, QueryTask)                                        \
    X(task_edit_operations, ListTaskEdits)                          \
    X(retry_task_edit, RetryReleaseOperation)                       \
    X(connections, Empty)                                           \
    X(sessions, Sessions)                                           \
    X(prepare_connection, PrepareConnection)                        \
    X(prepare_group_connection, PrepareGroupConnection)             \
    X(import_tasks, ImportTasks)                                    \
    X(imports, ProfileRequest)                                      \
    X(retry_import, RetryImport)                                    \
    X(releases, QueryReleases)                                      \
    X(import_release_plan, ImportReleasePlan)                       \
    X(update_release_plan, MutateRelease)                           \
    X(add_release_comment, MutateRelease)                           \
    X(release_operation, RetryReleaseOperation)                     \
    X(release_operations_page, ReleaseOperationPage)                \
    X(release_operations, ProfileRequest)                           \
    X(retry_release_operation, RetryReleaseOperation)               \
    X(reviews, QueryReviews)                                        \
    X(register_review_repository, MutateReview)                     \
    X(add_code_comment, MutateReview)                               \
    X(request_review, MutateReview)                                 \
    X(review_operations, ProfileRequest)                            \
    X(review_operation, ReviewOperationId)                          \
    X(review_registration_operation, RetryReleaseOperation)         \
    X(review_registration_operations_page, ReviewRegistrationPage)  \
    X(review_operations_page, ReviewOperationPage)                  \
    X(retry_review_operation, RetryReleaseOperation)                \
    X(review_sources, ReviewSources)                                \
    X(preview_checkpoint, PreviewCheckpoint)                        \
    X(save_review_source, SaveReviewSource)                         \
    X(publish_checkpoint, ReviewSourceId)                           \
    X(remove_review_source, ReviewSourceId)                         \
    X(stage_feedback_image, StageFeedbackImage)                     \
    X(image_stages, ReviewSources)                                  \
    X(remove_image_stage, ImageStageId)                             \
    X(publish_image_comment, PublishImageComment)                   \
    X(image_operations, ReviewSources)                              \
    X(retry_image_operation, RetryImageOperation)

enum class OperationName {
#define TORVI_OPERATION_NAME(NAME, RECORD) NAME,
    TORVI_AGENT_OPERATIONS(TORVI_OPERATION_NAME)
#undef TORVI_OPERATION_NAME
};

// The names on the wire, in the order of the enumeration.
inline constexpr std::array operation_names = {
#define TORVI_OPERATION_NAME(NAME, RECORD) std::string_view(#NAME),
    TORVI_AGENT_OPERATIONS(TORVI_OPERATION_NAME)
#undef TORVI_OPERATION_NAME
};

inline constexpr std::size_t operation_count = operation_names.size();

std::string_view name_of(OperationName name);

#define TORVI_OPERATION_RECORD_COMPILED_ONCE(NAME, RECORD) \
    static_assert(compiled_once<RECORD>,                   \
                  "the record of " #NAME " needs its line in TORVI_AGENT_PAYLOAD_RECORDS");
TORVI_AGENT_OPERATIONS(TORVI_OPERATION_RECORD_COMPILED_ONCE)
#undef TORVI_OPERATION_RECORD_COMPILED_ONCE

namespace detail {
// The variant of the records given, each once, in the order of their first mention.
template <class Variant, class... Records>
struct Distinct {
    using type = Variant;
};
template <class... Kept, class Next, class... Rest>
struct Distinct<std::variant<Kept...>, Next, Rest...>
    : Distinct<std::conditional_t<(std::is_same_v<Next, Kept> || ...), std::variant<Kept...>,
                                  std::variant<Kept..., Next>>,
               Rest...> {};
}  // namespace detail

// Every record that an operation calls for, once; the first, `Empty`, is the default.
#define TORVI_OPERATION_RECORD(NAME, RECORD) , RECORD
using Payload =
    detail::Distinct<std::variant<> TORVI_AGENT_OPERATIONS(TORVI_OPERATION_RECORD)>::type;
#undef TORVI_OPERATION_RECORD
static_assert(std::is_same_v<std::variant_alternative_t<0, Payload>, Empty>);

struct Operation {
    OperationName name = OperationName::status;
    Payload payload;  // always the record that `name` calls for

    bool operator==(const Operation&) const = default;

    // Checks every operation, releases or not: nothing, or the first failed
    // check's code or sentence.
    std::expected<void, std::string> validate_release_kind() const;
};

// The sentences of the kind checks.
inline constexpr std::string_view release_kind_mismatch =
    "The release request kind must match the operation.";
inline constexpr std::string_view review_kind_mismatch =
    "The review request kind must match the operation.";

// The nesting that the agent command's text reader accepts.
inline constexpr std::size_t operation_text_depth = 127;

torvi::json::Read<Operation> read_operation_tree(const torvi::json::Value& value);
torvi::json::Read<Operation> read_operation_text(std::string_view text);
torvi::json::Read<Operation> read_operation_value(const nlohmann::json& value);

nlohmann::json to_value(const Operation& operation);

}  // namespace torvi_bridge::agent
