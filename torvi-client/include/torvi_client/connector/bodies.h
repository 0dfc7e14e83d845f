#pragma once
// The wire bodies of the connector calls. Each goes out as its value form (keys sorted at
// every level); unlike the other records, an absent optional member is left out of the object
// instead of being written as null. Only written, never read back. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/groups/bind_group_session.h"

namespace torvi_client::connector {

struct SessionCapabilities {
    bool context = false;
    bool acknowledgment = false;
    bool live_push = false;
    bool operator==(const SessionCapabilities&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("context", &SessionCapabilities::context),
                            json::field("acknowledgment", &SessionCapabilities::acknowledgment),
                            json::field("live_push", &SessionCapabilities::live_push));
    }
};

// The body of "sessions".
struct RegisterSession {
    std::string provider;
    std::vector<std::string> worktree_ids;
    SessionCapabilities capabilities;
    std::optional<std::string> conversation_key;
    bool operator==(const RegisterSession&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("provider", &RegisterSession::provider),
                            json::field("worktree_ids", &RegisterSession::worktree_ids),
                            json::field("capabilities", &RegisterSession::capabilities),
                            json::omittable_field("conversation_key",
                                                  &RegisterSession::conversation_key));
    }
};

// The body of a task binding.
struct BindSession {
    std::string session_id;
    std::vector<std::string> worktree_ids;
    std::uint64_t expected_generation = 0;
    std::optional<torvi_tasks::groups::BindingPredecessor> predecessor;
    bool operator==(const BindSession&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("session_id", &BindSession::session_id),
                            json::field("worktree_ids", &BindSession::worktree_ids),
                            json::field("expected_generation", &BindSession::expected_generation),
                            json::omittable_field("predecessor", &BindSession::predecessor));
    }
};

// The body of both delivery receipt paths.
struct DeliveryReceipt {
    std::string state;
    std::string feedback_id;
    std::uint64_t feedback_version = 0;
    std::uint64_t binding_generation = 0;
    bool operator==(const DeliveryReceipt&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("state", &DeliveryReceipt::state),
                            json::field("feedback_id", &DeliveryReceipt::feedback_id),
                            json::field("feedback_version", &DeliveryReceipt::feedback_version),
                            json::field("binding_generation", &DeliveryReceipt::binding_generation));
    }
};

}  // namespace torvi_client::connector

// Compiled once, in torvi-client/src/connector/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::connector::SessionCapabilities);
TORVI_JSON_EXTERN_RECORD(torvi_client::connector::RegisterSession);
TORVI_JSON_EXTERN_RECORD(torvi_client::connector::BindSession);
TORVI_JSON_EXTERN_RECORD(torvi_client::connector::DeliveryReceipt);
