#include "torvi_client/server_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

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

// The marks of the two orders (ServerRows::order).
const char kIdOrder = 0;
const char kFeedbackOrder = 0;

// What the id order compares of a row: its string "id", or none.
struct IdKey {
    const std::string* id;
};

IdKey id_key(const ServerRow& row) {
    return {string_member(row, "id")};
}

// Rows without a string "id" first, then by "id" byte by byte.
bool id_before(const IdKey& a, const IdKey& b) {
    if (!a.id || !b.id) return !a.id && b.id;
    return *a.id < *b.id;
}

// What the feedback order compares of a row.
struct FeedbackKey {
    std::optional<std::int64_t> sequence;
    const std::string* created_at;
    IdKey id;
};

FeedbackKey feedback_key(const ServerRow& row) {
    return {int64_member(row, "created_sequence"), string_member(row, "created_at"), id_key(row)};
}

bool feedback_before(const FeedbackKey& a, const FeedbackKey& b) {
    if (a.sequence && b.sequence) {
        if (*a.sequence != *b.sequence) return *a.sequence < *b.sequence;
        return id_before(a.id, b.id);
    }
    if (a.sequence || b.sequence) return !a.sequence;
    if (a.created_at && b.created_at && *a.created_at != *b.created_at)
        return *a.created_at < *b.created_at;
    if ((a.created_at == nullptr) != (b.created_at == nullptr)) return a.created_at == nullptr;
    return id_before(a.id, b.id);
}

// The stable sort of the rows by `before` on what `key_of` takes of each row, each row's key
// taken once. A list in order but for its last row, as a merge leaves it, only moves that
// row to where the sort would put it: after every row that is not behind it.
// `mark` names the order: a list this sorted and nothing changed since is in it already.
template <class Key>
void sort_rows(ServerRows& rows, const void* mark, Key (*key_of)(const ServerRow&),
               bool (*before)(const Key&, const Key&)) {
    const ServerRows& list = rows;
    if (list.order() == mark) return;
    if (list.size() < 2) return rows.set_order(mark);
    std::vector<Key> keys;
    keys.reserve(list.size());
    for (const ServerRow& row : list) keys.push_back(key_of(row));
    const auto last = keys.end() - 1;
    if (std::is_sorted(keys.begin(), last, before)) {
        const auto at = std::upper_bound(keys.begin(), last, *last, before);
        rows.move_row(keys.size() - 1, static_cast<std::size_t>(at - keys.begin()));
        return rows.set_order(mark);
    }
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return before(keys[a], keys[b]); });
    rows.reorder(order);
    rows.set_order(mark);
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

std::expected<void, ClientError> merge(ServerRows& list, ServerRow row, std::string_view key,
                                       const nlohmann::json& workspace_id) {
    const std::string key_name(key);
    const std::string* key_value = string_member(row, key_name.c_str());
    if (!key_value || !torvi::uuid::is_uuid_text(*key_value)) return unsupported();
    const std::string id = *key_value;
    row["id"] = id;
    row["workspace_id"] = workspace_id;
    if (key != "delivery_id" && key != "id") row.erase(key_name);

    const ServerRows& rows = list;
    auto existing = std::find_if(rows.begin(), rows.end(), [&](const ServerRow& candidate) {
        const std::string* candidate_id = string_member(candidate, "id");
        return candidate_id && *candidate_id == id;
    });
    if (existing != rows.end()) {
        // Only the merged row is written again; its id, and so its place, stays.
        ServerRow& merged = list[existing.index()];
        for (auto& [name, value] : row.items()) merged[name] = std::move(value);
    } else {
        list.push_back(std::move(row));
    }
    return {};
}

std::expected<void, ClientError> upsert(ServerRows& list, ServerRow row, std::string_view key,
                                        const nlohmann::json& workspace_id) {
    if (auto merged = merge(list, std::move(row), key, workspace_id); !merged) return merged;
    sort_rows(list, &kIdOrder, id_key, id_before);
    return {};
}

void sort_feedback(ServerRows& feedback) {
    sort_rows(feedback, &kFeedbackOrder, feedback_key, feedback_before);
}

}  // namespace torvi_client
