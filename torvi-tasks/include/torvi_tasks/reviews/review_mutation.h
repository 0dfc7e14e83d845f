// The review write request: one of six kinds, each a plain record that owns
// its fields, told apart by the tag "kind" in both JSON forms. Identifiers and
// words are held exactly as read or built; reading never validates.
// Reading: json::read_text (strict text), json::read_value (an in-memory
// value), json::read_tree (buffered content); writing: json::to_text (the text
// form that is sent, stored and measured) and json::to_value (the value form).
// A copy is a deep copy. Plain data: any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/review_expected_head.h"
#include "torvi_tasks/reviews/review_scope_input.h"
#include "torvi_tasks/reviews/unresolved_review_repository.h"

namespace torvi_tasks::reviews {

// The bodies of the six kinds, named ReviewMutation::RequestReview and so on.
// They stand outside ReviewMutation so that the variant below can be built
// from their default member values.
namespace mutation {

// Ask the workspace to review one task at an exact version.
struct RequestReview {
    std::string task_id;
    std::int64_t task_version = 0;
    std::vector<ReviewScopeInput> repository_scope;
    std::vector<UnresolvedReviewRepository> unresolved_repository_keys;
    std::vector<ReviewExpectedHead> expected_heads;

    bool operator==(const RequestReview&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("task_id", &RequestReview::task_id),
            json::field("task_version", &RequestReview::task_version),
            json::field("repository_scope", &RequestReview::repository_scope),
            json::field("unresolved_repository_keys", &RequestReview::unresolved_repository_keys),
            json::field("expected_heads", &RequestReview::expected_heads));
    }
};

// Record the acting user's decision on one review request.
struct DecideReview {
    std::string request_id;
    std::string coverage_hash;
    std::optional<std::string> expected_previous_decision;
    std::string decision;
    std::optional<std::string> note;

    bool operator==(const DecideReview&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("request_id", &DecideReview::request_id),
            json::field("coverage_hash", &DecideReview::coverage_hash),
            json::field("expected_previous_decision", &DecideReview::expected_previous_decision),
            json::field("decision", &DecideReview::decision),
            json::field("note", &DecideReview::note));
    }
};

// Resolve or reopen one feedback thread at an exact feedback version.
struct SetThreadResolution {
    std::string feedback_id;
    std::int64_t feedback_version = 0;
    std::int64_t expected_resolution_version = 0;
    bool resolved = false;
    std::optional<std::string> note;

    bool operator==(const SetThreadResolution&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("feedback_id", &SetThreadResolution::feedback_id),
                            json::field("feedback_version", &SetThreadResolution::feedback_version),
                            json::field("expected_resolution_version",
                                        &SetThreadResolution::expected_resolution_version),
                            json::field("resolved", &SetThreadResolution::resolved),
                            json::field("note", &SetThreadResolution::note));
    }
};

// Share a repository key with the workspace under a display name.
struct RegisterRepository {
    std::string key;
    std::string name;

    bool operator==(const RegisterRepository&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("key", &RegisterRepository::key),
                            json::field("name", &RegisterRepository::name));
    }
};

// Publish one captured checkpoint of a shared repository for a task.
struct Publish {
    std::string task_id;
    std::string repository_id;
    std::optional<std::string> expected_previous;
    CheckpointSnapshot snapshot;  // "previous" present exactly when expected_previous is

    bool operator==(const Publish&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &Publish::task_id),
                            json::field("repository_id", &Publish::repository_id),
                            json::field("expected_previous", &Publish::expected_previous),
                            json::field("snapshot", &Publish::snapshot));
    }
};

// Comment on a range of lines of one file of a published checkpoint.
struct Comment {
    std::string task_id;
    std::int64_t task_version = 0;
    std::string checkpoint_id;
    std::string comparison;  // "task" or "previous", tested only by validation
    std::uint32_t file_index = 0;
    std::string side;  // "old" or "new", tested only by validation
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    std::string body;

    bool operator==(const Comment&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("task_id", &Comment::task_id),
            json::field("task_version", &Comment::task_version),
            json::field("checkpoint_id", &Comment::checkpoint_id),
            json::field("comparison", &Comment::comparison),
            json::field("file_index", &Comment::file_index), json::field("side", &Comment::side),
            json::field("line_start", &Comment::line_start),
            json::field("line_end", &Comment::line_end), json::field("body", &Comment::body));
    }
};

}  // namespace mutation

struct ReviewMutation {
    using RequestReview = mutation::RequestReview;
    using DecideReview = mutation::DecideReview;
    using SetThreadResolution = mutation::SetThreadResolution;
    using RegisterRepository = mutation::RegisterRepository;
    using Publish = mutation::Publish;
    using Comment = mutation::Comment;

    using Kind = std::variant<RequestReview, DecideReview, SetThreadResolution, RegisterRepository,
                              Publish, Comment>;
    Kind kind;

    // Nothing, or the code of the first rule that the mutation breaks, in
    // the order of its kind's rules; a publish request also passes on the
    // snapshot's own code. Leaves the mutation unchanged.
    std::expected<void, std::string_view> validate() const;

    // The mutation with its identifier fields in canonical UUID text and
    // every other field unchanged, or the first failed rule's code.
    std::expected<ReviewMutation, std::string_view> canonicalized() &&;

    bool operator==(const ReviewMutation&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &ReviewMutation::kind, "request_review", "decide_review",
                                   "set_thread_resolution", "register_repository", "publish",
                                   "comment");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::RequestReview);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::DecideReview);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::SetThreadResolution);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::RegisterRepository);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::Publish);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::mutation::Comment);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewMutation);
