// The review read request: one of twelve kinds, told apart by the tag "kind".
// Every kind but "repositories" names one identifier, held as read until
// canonicalized() makes it canonical UUID text. The text form of the canonical
// query is the body sent to the service and the review query cache key, so
// two spellings of one query give one text.
// Reading: json::read_text, json::read_value, json::read_tree; writing:
// json::to_text and json::to_value. Plain data: any thread, one writer at a
// time; validate() and canonicalized() are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

// The bodies of the twelve kinds, named ReviewQuery::Requests and so on.
// They stand outside ReviewQuery so that its variant can be default-built.
namespace query {

// A page of a task's review requests; no bounds for the first page, both for
// the next ones ("before" from the previous page, "watermark" from the first).
struct Requests {
    std::string task_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> watermark;

    bool operator==(const Requests&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &Requests::task_id),
                            json::field("before", &Requests::before),
                            json::field("watermark", &Requests::watermark));
    }
};

struct Request {
    std::string request_id;

    bool operator==(const Request&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("request_id", &Request::request_id));
    }
};

struct Decision {
    std::string decision_id;

    bool operator==(const Decision&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("decision_id", &Decision::decision_id));
    }
};

struct ThreadResolutionEvent {
    std::string resolution_id;

    bool operator==(const ThreadResolutionEvent&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(
            torvi::json::field("resolution_id", &ThreadResolutionEvent::resolution_id));
    }
};

// A page of the decisions recorded on one review request.
struct Decisions {
    std::string request_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> watermark;

    bool operator==(const Decisions&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("request_id", &Decisions::request_id),
                            json::field("before", &Decisions::before),
                            json::field("watermark", &Decisions::watermark));
    }
};

struct ThreadResolution {
    std::string feedback_id;

    bool operator==(const ThreadResolution&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("feedback_id", &ThreadResolution::feedback_id));
    }
};

// A page of the resolution events of one feedback thread.
struct ThreadResolutions {
    std::string feedback_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> watermark;

    bool operator==(const ThreadResolutions&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("feedback_id", &ThreadResolutions::feedback_id),
                            json::field("before", &ThreadResolutions::before),
                            json::field("watermark", &ThreadResolutions::watermark));
    }
};

// The workspace's shared repositories: an object holding only its tag.
struct Repositories {
    bool operator==(const Repositories&) const = default;
    static constexpr auto json_fields() { return torvi::json::fields(); }
};

// A page of the checkpoints published for a task.
struct Task {
    std::string task_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> watermark;

    bool operator==(const Task&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &Task::task_id), json::field("before", &Task::before),
                            json::field("watermark", &Task::watermark));
    }
};

struct Heads {
    std::string task_id;

    bool operator==(const Heads&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("task_id", &Heads::task_id));
    }
};

struct Checkpoint {
    std::string checkpoint_id;

    bool operator==(const Checkpoint&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::fields(torvi::json::field("checkpoint_id", &Checkpoint::checkpoint_id));
    }
};

// The code context of one feedback item at one version.
struct Context {
    std::string feedback_id;
    std::int64_t feedback_version = 0;

    bool operator==(const Context&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("feedback_id", &Context::feedback_id),
                            json::field("feedback_version", &Context::feedback_version));
    }
};

}  // namespace query

struct ReviewQuery {
    using Requests = query::Requests;
    using Request = query::Request;
    using Decision = query::Decision;
    using ThreadResolutionEvent = query::ThreadResolutionEvent;
    using Decisions = query::Decisions;
    using ThreadResolution = query::ThreadResolution;
    using ThreadResolutions = query::ThreadResolutions;
    using Repositories = query::Repositories;
    using Task = query::Task;
    using Heads = query::Heads;
    using Checkpoint = query::Checkpoint;
    using Context = query::Context;

    using Kind = std::variant<Requests, Request, Decision, ThreadResolutionEvent, Decisions, ThreadResolution,
                              ThreadResolutions, Repositories, Task, Heads, Checkpoint, Context>;
    Kind kind;

    // Nothing, or the first failed rule's code: "invalid_review_uuid", then
    // "invalid_review_pagination" or "invalid_feedback_version". Checks
    // exactly what canonicalized() checks and leaves the query unchanged.
    std::expected<void, std::string_view> validate() const;

    // The query with its identifier in canonical UUID text and every other
    // member unchanged, or the first failed rule's code.
    std::expected<ReviewQuery, std::string_view> canonicalized() &&;

    bool operator==(const ReviewQuery&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &ReviewQuery::kind, "requests", "request", "decision",
                                   "thread_resolution_event", "decisions", "thread_resolution",
                                   "thread_resolutions", "repositories", "task", "heads", "checkpoint",
                                   "context");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Requests);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Request);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Decision);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::ThreadResolutionEvent);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Decisions);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::ThreadResolution);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::ThreadResolutions);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Repositories);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Task);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Heads);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Checkpoint);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::query::Context);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewQuery);
