#pragma once
// One operation of the agent local API: its name, one of 44, and the payload record that the
// name calls for (several names share a record, so the name says what the payload means).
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
// `validate` checks what can be checked without the desktop: identifiers that must be UUIDs,
// cursors that must be positive, nested request kinds that must fit the operation and the
// nested requests' own rules; the first failure's text, nothing changed.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "torvi/json/error.h"
#include "torvi/json/value.h"
#include "torvi_bridge/agent/payloads.h"
#include "torvi_bridge/agent/sessions.h"

namespace torvi_bridge::agent {

enum class OperationName {
    status,
    repositories,
    open_folder,
    tasks,
    update_task,
    task_query,
    task_edit_operations,
    retry_task_edit,
    connections,
    sessions,
    prepare_connection,
    prepare_group_connection,
    import_tasks,
    imports,
    retry_import,
    releases,
    import_release_plan,
    update_release_plan,
    add_release_comment,
    release_operation,
    release_operations_page,
    release_operations,
    retry_release_operation,
    reviews,
    register_review_repository,
    add_code_comment,
    request_review,
    review_operations,
    review_operation,
    review_registration_operation,
    review_registration_operations_page,
    review_operations_page,
    retry_review_operation,
    review_sources,
    preview_checkpoint,
    save_review_source,
    publish_checkpoint,
    remove_review_source,
    stage_feedback_image,
    image_stages,
    remove_image_stage,
    publish_image_comment,
    image_operations,
    retry_image_operation,
};

inline constexpr std::size_t operation_count = 44;

// The names on the wire, in the order of the enumeration.
extern const std::array<std::string_view, operation_count> operation_names;

std::string_view name_of(OperationName name);

using Payload =
    std::variant<Empty, OpenFolder, UpdateTask, QueryTask, ListTaskEdits, RetryReleaseOperation,
                 Sessions, PrepareConnection, PrepareGroupConnection, ImportTasks, ProfileRequest,
                 RetryImport, QueryReleases, ImportReleasePlan, MutateRelease, ReleaseOperationPage,
                 QueryReviews, MutateReview, ReviewOperationId, ReviewRegistrationPage,
                 ReviewOperationPage, ReviewSources, PreviewCheckpoint, SaveReviewSource,
                 ReviewSourceId, StageFeedbackImage, ImageStageId, PublishImageComment,
                 RetryImageOperation>;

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
