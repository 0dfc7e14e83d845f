// torvi-review-checks: runs the review reply checks by hand. Each line of
// standard input is one JSON object:
//   {"check": "query", "workspace_id": ..., "query": ReviewQuery, "reply": ...}
//   {"check": "receipt", "command": ReviewMutation, "receipt": ...}
//   {"check": "snapshot_hash", "snapshot": CheckpointSnapshot}
// and gets one line: "ok" (or the hash) or the failure's sentence;
// "unreadable" when the line, or the request in it, does not read. Requests
// are passed to the checks as read, never canonicalised.
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/receipts.h"

namespace {

namespace reviews = torvi_client::reviews;
namespace records = torvi_tasks::reviews;
using nlohmann::json;

constexpr const char* kUnreadable = "unreadable";

std::string answer(const std::expected<void, torvi_client::ClientError>& checked) {
    return checked ? "ok" : checked.error().sentence();
}

std::string run(const std::string& line) {
    const auto request = reviews::parse_json(line);
    if (!request || !request->is_object()) return kUnreadable;
    const auto& check = torvi::json::member(*request, "check");
    if (torvi::json::text_equals(check, "query")) {
        const auto* workspace_id = torvi::json::text_of(torvi::json::member(*request, "workspace_id"));
        const auto query = torvi::json::read_value<records::ReviewQuery>(torvi::json::member(*request, "query"));
        if (!workspace_id || !query) return kUnreadable;
        return answer(reviews::validate_query(*query, torvi::json::member(*request, "reply"), *workspace_id));
    }
    if (torvi::json::text_equals(check, "receipt")) {
        const auto command =
            torvi::json::read_value<records::ReviewMutation>(torvi::json::member(*request, "command"));
        if (!command) return kUnreadable;
        return answer(reviews::validate_receipt(*command, torvi::json::member(*request, "receipt")));
    }
    if (torvi::json::text_equals(check, "snapshot_hash")) {
        const auto snapshot =
            torvi::json::read_value<records::CheckpointSnapshot>(torvi::json::member(*request, "snapshot"));
        if (!snapshot) return kUnreadable;
        const auto hash = reviews::snapshot_hash(*snapshot);
        return hash ? *hash : hash.error().sentence();
    }
    return kUnreadable;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << run(line) << '\n' << std::flush;
    return 0;
}
