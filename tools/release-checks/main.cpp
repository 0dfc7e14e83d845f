// torvi-release-checks: runs the release reply checks by hand. Each line of
// standard input is one JSON object:
//   {"check": "query", "workspace_id": ..., "request": ReleaseQuery, "reply": ...}
//   {"check": "receipt", "request": ReleaseMutation, "reply": the receipt}
//   {"check": "canonical", "request": ReleaseMutation, "receipt": ..., "reply": the re-read detail}
//   {"check": "preview", "reply": ...}
// and gets one line: "ok" or the failure's sentence; "unreadable" when the
// line, or the request in it, does not read. Requests are passed to the
// checks as read, never canonicalised.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi_client/releases/checks.h"
#include "torvi_client/reviews/json.h"

namespace {

namespace json = torvi::json;
namespace releases = torvi_client::releases;
namespace records = torvi_tasks::releases;

constexpr const char* kUnreadable = "unreadable";

std::string answer(const releases::Checked& checked) {
    return checked ? "ok" : checked.error().sentence();
}

std::string run(const std::string& line) {
    const auto input = torvi_client::reviews::parse_json(line);
    if (!input || !input->is_object()) return kUnreadable;
    const auto& check = json::member(*input, "check");
    const auto& request = json::member(*input, "request");
    const auto& reply = json::member(*input, "reply");
    if (json::text_equals(check, "query")) {
        const auto* workspace_id = json::text_of(json::member(*input, "workspace_id"));
        const auto query = json::read_value<records::ReleaseQuery>(request);
        if (!workspace_id || !query) return kUnreadable;
        return answer(releases::validate_query(*query, reply, *workspace_id));
    }
    if (json::text_equals(check, "receipt") || json::text_equals(check, "canonical")) {
        const auto mutation = json::read_value<records::ReleaseMutation>(request);
        if (!mutation) return kUnreadable;
        if (json::text_equals(check, "receipt")) return answer(releases::validate_receipt(*mutation, reply));
        return answer(releases::validate_canonical(*mutation, json::member(*input, "receipt"), reply));
    }
    if (json::text_equals(check, "preview")) return answer(releases::validate_preview(reply));
    return kUnreadable;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << run(line) << '\n' << std::flush;
    return 0;
}
