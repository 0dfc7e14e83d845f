// The review write request and the records it carries; the service's scope
// entry, which is read only from a parsed reply and has only a value form.
#include "torvi_tasks/reviews/review_mutation.h"
#include "registry.h"
#include "torvi_tasks/reviews/review_scope_entry.h"

namespace {

namespace json = torvi::json;
namespace reviews = torvi_tasks::reviews;
using torvi::records::Outcome;

// Reads the input as an in-memory value, as a service reply is read, and
// answers with the value form for every action.
template <class R>
torvi::records::Family reply_family() {
    const auto value_form = [](std::string_view input) {
        auto parsed = nlohmann::json::parse(input, nullptr, false);
        if (parsed.is_discarded()) return Outcome{false, "syntax error"};
        auto record = json::read_value<R>(parsed);
        if (!record) return Outcome{false, record.error().message()};
        return Outcome{true, json::value_text(*record)};
    };
    return {value_form, value_form, value_form, value_form};
}

const torvi::records::Register<reviews::ReviewMutation> mutation("ReviewMutation");
const torvi::records::Register<reviews::ReviewScopeInput> scope_input("ReviewScopeInput");
const torvi::records::Register<reviews::ReviewExpectedHead> expected_head("ReviewExpectedHead");
const torvi::records::Register<reviews::UnresolvedReviewRepository> unresolved(
    "UnresolvedReviewRepository");
const torvi::records::Register<reviews::ReviewScopeEntry> scope_entry(
    "ReviewScopeEntry", reply_family<reviews::ReviewScopeEntry>());

}  // namespace
