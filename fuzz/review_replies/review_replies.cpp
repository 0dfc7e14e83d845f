// Fuzz target for the review reply and receipt checks. The first byte picks
// one of the twelve query kinds or six command kinds, whose fixed valid
// request is below; the rest of the input is read with the client's strict
// reader as that request's reply or receipt. Beyond not crashing: the check
// gives the same answer twice, leaves the reply unchanged, and fails only
// with the one unsupported-data sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/receipts.h"
#include "torvi_client/sentences.h"
#include "../fuzz_target.h"

namespace review_replies_fuzz {

namespace {

namespace json = torvi::json;
namespace reviews = torvi_client::reviews;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// Only the query check is given this id; the receipt check works from the command and the reply
// alone.
constexpr std::string_view kWorkspace = "8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

// The position in this table is the kind number, 0 to 11, so reordering or inserting an entry
// makes saved corpus inputs reach a different request. Each text must read as a ReviewQuery, or
// fixed() aborts when that entry is picked.
constexpr std::string_view kQueries[] = {
    R"json({"kind":"requests","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":null,"watermark":null})json",
    R"json({"kind":"request","request_id":"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a"})json",
    R"json({"kind":"decision","decision_id":"7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098"})json",
    R"json({"kind":"thread_resolution_event","resolution_id":"c4d5e6f7-0819-4a2b-b3c4-d5e6f7081920"})json",
    R"json({"kind":"decisions","request_id":"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a","before":null,"watermark":null})json",
    R"json({"kind":"thread_resolution","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819"})json",
    R"json({"kind":"thread_resolutions","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","before":null,"watermark":null})json",
    R"json({"kind":"repositories"})json",
    R"json({"kind":"task","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","before":null,"watermark":null})json",
    R"json({"kind":"heads","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14"})json",
    R"json({"kind":"checkpoint","checkpoint_id":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"})json",
    R"json({"kind":"context","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","feedback_version":7})json",
};

// These follow the queries in the numbering: entry 0 is kind 12 and entry 5 is kind 17. The raw
// strings leave escapes such as \" and \n for the JSON reader to resolve, so they must stay valid
// JSON escapes and not C++ ones.
constexpr std::string_view kCommands[] = {
    R"json({"kind":"request_review","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","task_version":3,"repository_scope":[{"disposition":"checkpoint","repository_id":"0b7e4f2a-91c3-4d5e-8f60-7a1b2c3d4e5f","checkpoint_id":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},{"disposition":"missing","repository_id":"3c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","reason":"Changes are \"local\" only\nsee C:\\notes/Überprüfung"}],"unresolved_repository_keys":[{"repository_key":"github.com/acme/docs","reason":"Not shared with the workspace yet"}],"expected_heads":[{"repository_id":"3c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","checkpoint_id":null},{"repository_id":"0b7e4f2a-91c3-4d5e-8f60-7a1b2c3d4e5f","checkpoint_id":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}]})json",
    R"json({"kind":"decide_review","request_id":"5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a","coverage_hash":"3f5a9c0e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a","expected_previous_decision":"7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098","decision":"approve","note":"Looks good;\ttabs kept"})json",
    R"json({"kind":"set_thread_resolution","feedback_id":"2b3c4d5e-6f70-4819-a2b3-c4d5e6f70819","feedback_version":4,"expected_resolution_version":0,"resolved":true,"note":""})json",
    R"json({"kind":"register_repository","key":"github.com/acme/app_v2:main","name":"Acme App — core"})json",
    R"json({"kind":"publish","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","repository_id":"0b7e4f2a-91c3-4d5e-8f60-7a1b2c3d4e5f","expected_previous":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","snapshot":{"task":{"base_revision":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","head_revision":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","files":[{"old_path":null,"new_path":"src/été.txt","old_oid":null,"new_oid":"1111111111111111111111111111111111111111","old_mode":null,"new_mode":"100644","status":"added","binary":false,"hunks":[{"old_start":0,"old_count":0,"new_start":1,"new_count":2,"lines":[{"kind":"addition","text":"x\ty"},{"kind":"addition","text":"second"}]}],"old_no_newline":false,"new_no_newline":false}]},"previous":{"base_revision":"cccccccccccccccccccccccccccccccccccccccc","head_revision":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","files":[{"old_path":"src/été.txt","new_path":"src/été.txt","old_oid":"2222222222222222222222222222222222222222","new_oid":"1111111111111111111111111111111111111111","old_mode":"100644","new_mode":"100644","status":"modified","binary":false,"hunks":[{"old_start":1,"old_count":1,"new_start":1,"new_count":2,"lines":[{"kind":"context","text":"x\ty"},{"kind":"addition","text":"second"}]}],"old_no_newline":false,"new_no_newline":false}]}}})json",
    R"json({"kind":"comment","task_id":"6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14","task_version":3,"checkpoint_id":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","comparison":"previous","file_index":0,"side":"new","line_start":1,"line_end":2,"body":"Rename \"second\"\nplease\t— thanks"})json",
};

// Twelve queries and six commands give 18. The divisor follows the tables, so adding an entry to
// either one changes the kind that many first bytes select.
constexpr std::size_t kKinds = std::size(kQueries) + std::size(kCommands);

// Reads a table entry into its typed request through the record reader. The text is ours and not
// fuzz input, so a failed read means the table and the record type disagree; aborting shows that
// instead of quietly skipping the kind.
template <class Request>
Request fixed(std::string_view text) {
    auto read = json::read_text<Request>(text);
    if (!read) std::abort();
    // The request is moved out because dereferencing the named local would otherwise copy it.
    return std::move(*read);
}

// Turns a check's result into text so that two runs can be compared with a plain string
// comparison. A refusal with any other sentence aborts here, before the comparison.
std::string outcome(const std::expected<void, torvi_client::ClientError>& checked) {
    if (checked) return "ok";
    if (checked.error().sentence() != torvi_client::sentences::unsupported_data) std::abort();
    return checked.error().sentence();
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    // Without a first byte there is no kind to pick, and size - 1 below would wrap round to a huge
    // length.
    if (size == 0) return 0;
    // For example, byte 30 gives 30 % 18 = 12, the first command, while byte 255 gives 3, the
    // fourth query.
    const std::size_t kind = data[0] % kKinds;
    const auto reply =
        reviews::parse_json(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    // Input that is not accepted as JSON ends here, before any request is read, so the checks only
    // see parsed values.
    if (!reply) return 0;
    // Taken before the first check, so that a change made by either run shows in the comparison at
    // the end.
    const auto copy = *reply;
    std::string first;
    std::string second;
    if (kind < std::size(kQueries)) {
        const auto query = fixed<ReviewQuery>(kQueries[kind]);
        first = outcome(reviews::validate_query(query, *reply, kWorkspace));
        // The same arguments go in again, so an answer that depends on something the first call
        // left behind comes out different.
        second = outcome(reviews::validate_query(query, *reply, kWorkspace));
    } else {
        // Command kinds start after the queries, so kind 14 becomes index 2, the
        // set_thread_resolution entry.
        const auto command = fixed<ReviewMutation>(kCommands[kind - std::size(kQueries)]);
        first = outcome(reviews::validate_receipt(command, *reply));
        second = outcome(reviews::validate_receipt(command, *reply));
    }
    // Two equal refusals pass just as two acceptances do; only a differing answer or an altered
    // reply aborts.
    if (first != second || !json::strict_equal(copy, *reply)) std::abort();
    return 0;
}

}  // namespace review_replies_fuzz
