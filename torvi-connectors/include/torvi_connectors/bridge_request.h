#pragma once
// The bridge wire format, engine side: the request line an agent's bridge
// process sends (`Request`), the twelve operation words, their payload
// records and the reply line. Plain values and pure functions: any thread.
//
// Every record here is read strictly: a missing, repeated, undeclared or
// mistyped member makes it invalid; each also reads from the array of its
// values in declaration order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/bridge/operation_words.h"
#include "torvi/json/record.h"
#include "torvi_connectors/connector_error.h"

namespace torvi_connectors {

// Sizes of one exchange, in bytes.
inline constexpr std::size_t kMaxRequestLine = 16'384;  // line feed included
inline constexpr std::size_t kMaxReplyText = 65'535;    // line feed excluded

namespace operations = torvi::bridge::operations;

// Which way the server runs an operation word, by its deadline.
enum class OperationKind { quick, context, image };
OperationKind operation_kind(std::string_view operation);

struct Request {
    std::string capability;
    std::string operation;
    torvi::json::Value payload;  // any JSON, kept as read

    bool operator==(const Request&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("capability", &Request::capability),
                            json::field("operation", &Request::operation),
                            json::field("payload", &Request::payload))
            .named("BridgeRequest");
    }
};

// "get_connection_status": the empty object.
struct GetConnectionStatus {
    bool operator==(const GetConnectionStatus&) const = default;
    static constexpr auto json_fields() { return torvi::json::fields().named("GetConnectionStatus"); }
};

struct GetFeedback {
    std::string delivery_id;

    bool operator==(const GetFeedback&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("delivery_id", &GetFeedback::delivery_id))
            .named("GetFeedback");
    }
};

// "acknowledge_feedback" and "get_code_context".
struct Acknowledge {
    std::string delivery_id;
    std::string feedback_id;
    std::int64_t feedback_version = 0;

    bool operator==(const Acknowledge&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using A = Acknowledge;
        return json::fields(json::field("delivery_id", &A::delivery_id),
                            json::field("feedback_id", &A::feedback_id),
                            json::field("feedback_version", &A::feedback_version))
            .named("Acknowledge");
    }
};

// "record_provided".
struct Provided {
    std::string attempt_id;

    bool operator==(const Provided&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("attempt_id", &Provided::attempt_id)).named("Provided");
    }
};

// "observe_hook".
struct Hook {
    std::string event;
    std::string session_id;
    std::string cwd;

    bool operator==(const Hook&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("event", &Hook::event),
                            json::field("session_id", &Hook::session_id),
                            json::field("cwd", &Hook::cwd))
            .named("Hook");
    }
};

// "get_group_context".
struct GetGroupContext {
    std::optional<std::string> after_task_id;
    std::optional<std::int64_t> plan_version;

    bool operator==(const GetGroupContext&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("after_task_id", &GetGroupContext::after_task_id),
                            json::field("plan_version", &GetGroupContext::plan_version))
            .named("GetGroupContext");
    }
};

// The request of one line as read from the socket, line feed included (it
// parses as white space): nullopt unless the bytes end with the line feed,
// number at most kMaxRequestLine and read as a `Request`.
std::optional<Request> read_request_line(std::string_view bytes);

// A payload as the operation's record: nullopt when it does not read as one.
template <class Payload>
std::optional<Payload> read_payload(const torvi::json::Value& payload) {
    auto read = torvi::json::read_tree<Payload>(payload);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// The reply text without its line feed, compact with keys sorted at every
// level: {"ok":true,"result":...} or {"error":sentence,"ok":false}.
std::string reply_text(const ConnectorResult<nlohmann::json>& result);

}  // namespace torvi_connectors

// Compiled once, in torvi-connectors/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Request);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::GetConnectionStatus);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::GetFeedback);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Acknowledge);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Provided);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Hook);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::GetGroupContext);
