#include "torvi_client/server_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "failures.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

const std::string* string_member(const ServerRow& row, const char* name) {
    if (!row.is_object()) return nullptr;
    auto member = row.find(name);
    if (member == row.end() || !member->is_string()) return nullptr;
    return member->get_ptr<const std::string*>();
}

std::optional<std::int64_t> int64_member(const ServerRow& row, const char* name) {
    if (!row.is_object()) return std::nullopt;
    auto member = row.find(name);
    if (member == row.end()) return std::nullopt;
    if (member->is_number_integer() && !member->is_number_unsigned())
        return member->get<std::int64_t>();
    if (member->is_number_unsigned()) {
        auto value = member->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// Rows without a string "id" first, then by "id" byte by byte.
bool id_before(const ServerRow& a, const ServerRow& b) {
    const std::string* first = string_member(a, "id");
    const std::string* second = string_member(b, "id");
    if (!first || !second) return !first && second;
    return *first < *second;
}

bool feedback_before(const ServerRow& a, const ServerRow& b) {
    auto sequence_a = int64_member(a, "created_sequence");
    auto sequence_b = int64_member(b, "created_sequence");
    if (sequence_a && sequence_b) {
        if (*sequence_a != *sequence_b) return *sequence_a < *sequence_b;
        return id_before(a, b);
    }
    if (sequence_a || sequence_b) return !sequence_a;
    const std::string* created_a = string_member(a, "created_at");
    const std::string* created_b = string_member(b, "created_at");
    if (created_a && created_b && *created_a != *created_b) return *created_a < *created_b;
    if ((created_a == nullptr) != (created_b == nullptr)) return created_a == nullptr;
    return id_before(a, b);
}

}  // namespace

std::expected<void, ClientError> validate_rows(const ClientView& view,
                                               std::string_view workspace_id) {
    for (const ServerRows* list :
         {&view.tasks, &view.sessions, &view.bindings, &view.group_bindings, &view.group_feedback,
          &view.group_deliveries, &view.feedback, &view.deliveries}) {
        if (list->size() > kMaxSnapshotRows) return unsupported();
        for (const ServerRow& row : *list) {
            const std::string* workspace = string_member(row, "workspace_id");
            if (!workspace || *workspace != workspace_id) return unsupported();
            const std::string* id = string_member(row, "id");
            if (!id || !torvi::uuid::is_uuid_text(*id)) return unsupported();
        }
    }
    return {};
}

std::expected<void, ClientError> upsert(ServerRows& list, ServerRow row, std::string_view key,
                                        const nlohmann::json& workspace_id) {
    const std::string key_name(key);
    const std::string* key_value = string_member(row, key_name.c_str());
    if (!key_value || !torvi::uuid::is_uuid_text(*key_value)) return unsupported();
    const std::string id = *key_value;
    row["id"] = id;
    row["workspace_id"] = workspace_id;
    if (key != "delivery_id" && key != "id") row.erase(key_name);

    auto existing = std::find_if(list.begin(), list.end(), [&](const ServerRow& candidate) {
        const std::string* candidate_id = string_member(candidate, "id");
        return candidate_id && *candidate_id == id;
    });
    if (existing != list.end()) {
        for (auto& [name, value] : row.items()) (*existing)[name] = std::move(value);
    } else {
        list.push_back(std::move(row));
    }
    std::stable_sort(list.begin(), list.end(), id_before);
    return {};
}

void sort_feedback(ServerRows& feedback) {
    std::stable_sort(feedback.begin(), feedback.end(), feedback_before);
}

}  // namespace torvi_client
