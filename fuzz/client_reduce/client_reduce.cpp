// Fuzz target for the event reducer and the checks in front of it. The input
// is one event, or an array of events applied in turn, over a view that holds
// rows in every list. Beyond not crashing: after every applied event each
// list stays in id order (feedback in feedback order) with UUID ids and the
// workspace's id, and the cursor and both revisions never fall.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/json/parse.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/client_view.h"
#include "torvi_client/lifecycle/normalize.h"
#include "torvi_client/reduce.h"
#include "torvi_client/server_rows.h"
#include "../fuzz_target.h"

namespace client_reduce_fuzz {

namespace {

using nlohmann::json;
using torvi_client::ClientView;
using torvi_client::ServerRows;

constexpr std::string_view kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";

std::string id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

json row(int n) { return {{"id", id(n)}, {"workspace_id", kWorkspace}}; }

ClientView seeded_view() {
    ClientView view;
    view.cursor = 6;
    view.release_revision = 6;
    view.review_revision = 9;
    view.group_connection_version = 1;
    view.tasks = {row(1), row(2)};
    view.sessions = {row(3)};
    view.bindings = {row(20)};
    json feedback = row(10);
    feedback["task_id"] = id(1);
    feedback["version"] = 2;
    feedback["created_sequence"] = 3;
    view.feedback = {feedback};
    for (int n : {30, 31}) {
        json delivery = row(n);
        delivery["delivery_id"] = id(n);
        delivery["binding_id"] = id(20);
        delivery["feedback_id"] = id(10);
        delivery["state"] = n == 30 ? "provided" : "queued";
        view.deliveries.push_back(delivery);
    }
    view.group_bindings = {row(21)};
    view.group_feedback = {row(11)};
    json group_delivery = row(40);
    group_delivery["delivery_id"] = id(40);
    view.group_deliveries = {group_delivery};
    torvi_client::lifecycle::normalize(view);
    return view;
}

const std::string* text_member(const json& row, const char* name) {
    auto found = row.find(name);
    return found != row.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "client_reduce: %s\n", what);
        std::abort();
    }
}

void check_rows(const ServerRows& rows, bool id_order) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        require(row.is_object(), "a row that is no object");
        const std::string* row_id = text_member(row, "id");
        require(row_id && torvi::uuid::is_uuid_text(*row_id), "a row without a UUID id");
        const std::string* workspace = text_member(row, "workspace_id");
        require(workspace && *workspace == kWorkspace, "a row of another workspace");
        if (id_order && i > 0) require(*text_member(rows[i - 1], "id") <= *row_id, "out of id order");
    }
}

void check_view(const ClientView& before, const ClientView& after) {
    for (const ServerRows* list : {&after.tasks, &after.sessions, &after.bindings,
                                   &after.deliveries, &after.group_bindings, &after.group_feedback,
                                   &after.group_deliveries})
        check_rows(*list, true);
    check_rows(after.feedback, false);
    ServerRows sorted = after.feedback;
    torvi_client::sort_feedback(sorted);
    require(sorted == after.feedback, "feedback out of feedback order");
    require(after.cursor >= before.cursor, "the cursor fell");
    require(after.release_revision >= before.release_revision, "release_revision fell");
    require(after.review_revision >= before.review_revision, "review_revision fell");
}

// Applies one event as the coordinator does, without its file: the checks,
// the cursor order, the reducer on a copy, the normalisation.
void apply(ClientView& view, const json& event) {
    auto cursor = torvi_client::check_event(event, kWorkspace);
    if (!cursor || *cursor != view.cursor + 1) return;
    ClientView next = view;
    if (!torvi_client::reduce(next, event)) return;
    torvi_client::lifecycle::normalize(next);
    next.cursor = *cursor;
    check_view(view, next);
    view = std::move(next);
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    auto parsed = torvi::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const json input = torvi::json::to_nlohmann(*parsed);
    static const ClientView seed = seeded_view();
    ClientView view = seed;
    if (input.is_array()) {
        for (const json& event : input) apply(view, event);
    } else {
        apply(view, input);
    }
    return 0;
}

}  // namespace client_reduce_fuzz
