// The review write and read requests, the records a write request carries,
// and the records of the service's replies, which are read only from a parsed
// value and shown in their value form.
#include "registry.h"
#include "torvi_tasks/reviews/review_decision.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"
#include "torvi_tasks/reviews/review_request_view.h"
#include "torvi_tasks/reviews/review_scope_entry.h"
#include "torvi_tasks/reviews/shared_repository.h"
#include "torvi_tasks/reviews/thread_resolution.h"

namespace reviews_family {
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

const torvi::records::Register<reviews::ReviewQuery> query("ReviewQuery");

const torvi::records::Register<reviews::ReviewRequestView> request_view(
    "ReviewRequestView", reply_family<reviews::ReviewRequestView>());
const torvi::records::Register<reviews::ReviewRequest> request(
    "ReviewRequest", reply_family<reviews::ReviewRequest>());
const torvi::records::Register<reviews::ReviewCoverage> coverage(
    "ReviewCoverage", reply_family<reviews::ReviewCoverage>());
const torvi::records::Register<reviews::EffectiveReviewDecision> effective_decision(
    "EffectiveReviewDecision", reply_family<reviews::EffectiveReviewDecision>());
const torvi::records::Register<reviews::ReviewDecisionCounts> decision_counts(
    "ReviewDecisionCounts", reply_family<reviews::ReviewDecisionCounts>());
const torvi::records::Register<reviews::ReviewDecision> decision(
    "ReviewDecision", reply_family<reviews::ReviewDecision>());
const torvi::records::Register<reviews::ThreadResolutionEvent> resolution_event(
    "ThreadResolutionEvent", reply_family<reviews::ThreadResolutionEvent>());
const torvi::records::Register<reviews::ThreadResolution> resolution(
    "ThreadResolution", reply_family<reviews::ThreadResolution>());
const torvi::records::Register<reviews::SharedRepository> repository(
    "SharedRepository", reply_family<reviews::SharedRepository>());

}  // namespace
}  // namespace reviews_family
