// A new-task request and its optional placement in a task group. Plain
// values; validate is pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/json/record.h"

namespace torvi_tasks::lifecycle {

struct TaskCreateGroup {
    std::string release_id;  // kept exactly as the caller wrote it
    std::int64_t expected_version = 0;

    bool operator==(const TaskCreateGroup&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("release_id", &TaskCreateGroup::release_id),
                            json::field("expected_version", &TaskCreateGroup::expected_version));
    }
};

struct TaskCreate {
    std::string title;
    std::string assignee_user_id;  // kept exactly as the caller wrote it
    std::string description;       // empty when the creator gave none
    std::optional<TaskCreateGroup> group;

    bool operator==(const TaskCreate&) const = default;

    // The first broken rule, in order: "invalid_task_title",
    // "invalid_task_description", "invalid_assignee", "invalid_task_group".
    std::expected<void, std::string_view> validate() const;
};

}  // namespace torvi_tasks::lifecycle

// A new-task request has only its value form, which is also what is stored
// and sent as text: keys sorted, an empty "description" and an absent "group"
// left out. Reading takes an object ("description" missing reads as empty,
// "group" missing or null as none) or an array of two to four values.
template <>
struct torvi::json::Codec<torvi_tasks::lifecycle::TaskCreate> {
    static Status read(const Value& value, torvi_tasks::lifecycle::TaskCreate& out);
    static nlohmann::json value(const torvi_tasks::lifecycle::TaskCreate& request);
    template <class Sink>
    static void write(Sink& sink, const torvi_tasks::lifecycle::TaskCreate& request) {
        write_value(sink, value(request));
    }
};

// Compiled once, in torvi-tasks/src/lifecycle/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::lifecycle::TaskCreateGroup);
