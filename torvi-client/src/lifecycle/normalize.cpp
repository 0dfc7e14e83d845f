#include "torvi_client/lifecycle/normalize.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace torvi_client::lifecycle {
namespace {

using Defaults = std::vector<std::pair<const char*, nlohmann::json>>;

// A null row becomes an object of the defaults; rows of another type stay as they are. Only
// a row that lacks a member is written to, so the rows that have them all stay as they were.
void add_missing(ServerRows& rows, std::size_t i, const Defaults& defaults) {
    const ServerRow& row = std::as_const(rows)[i];
    const bool complete =
        row.is_object() && std::all_of(defaults.begin(), defaults.end(), [&](const auto& member) {
            return row.contains(member.first);
        });
    if (complete || !(row.is_null() || row.is_object())) return;
    ServerRow& changed = rows[i];
    if (changed.is_null()) changed = nlohmann::json::object();
    for (const auto& [name, value] : defaults)
        if (!changed.contains(name)) changed[name] = value;
}

}  // namespace

void normalize(ClientView& view) {
    static const Defaults task_defaults = {
        {"status", "todo"}, {"acceptance_criteria", ""}, {"blocked_reason", nullptr}};
    static const Defaults binding_defaults = {{"active", true}};
    for (std::size_t i = 0; i < view.tasks.size(); ++i) add_missing(view.tasks, i, task_defaults);
    for (std::size_t i = 0; i < view.bindings.size(); ++i)
        add_missing(view.bindings, i, binding_defaults);
}

}  // namespace torvi_client::lifecycle
