// The review family's exchange: one POST, its status read in a fixed order,
// the bounded body readers and the mapping of a rejection.
#include "torvi_client/reviews/service.h"

#include <algorithm>
#include <span>
#include <utility>

#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/sentences.h"
#include "service_code.h"

namespace torvi_client::reviews {
namespace {

using nlohmann::json;
using torvi::platform::Task;

// Failures made here carry no service code and leave the last field false; a rejection the service
// explained sets it to true.
std::unexpected<ReviewFailure> review_failure(std::string_view sentence) {
    return std::unexpected(ReviewFailure{std::string(sentence), std::nullopt, false});
}

bool among(std::span<const std::string_view> codes, std::string_view code) {
    return std::ranges::find(codes, code) != codes.end();
}

// A plain word: lower-case ASCII letters, digits and "_", at most 96 bytes.
// The empty text is one.
bool plain_code(std::string_view code) {
    return code.size() <= 96 && std::ranges::all_of(code, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// These kinds depend on the service's review decision version, so rejection reads a vague refusal
// of them differently when that version is 0.
bool decision_bearing(std::string_view kind) {
    return kind == "request_review" || kind == "decide_review" || kind == "set_thread_resolution";
}

// The kind is read from the JSON form of the request, the same form that is sent. If it has no
// text kind the result is empty, which matches no decision-bearing kind.
std::string kind_of(const ReviewRequest& request) {
    const json value =
        std::visit([](const auto& record) { return torvi::json::to_value(record); }, request);
    if (!value.is_object()) return {};
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return {};
    return kind->get<std::string>();
}

std::string text_of(const ReviewRequest& request) {
    return std::visit([](const auto& record) { return torvi::json::to_text(record); }, request);
}

// The coordinator, key and body are taken by value because the coroutine still needs them after it
// suspends. Status classes are tested from the most specific to the most general, and each path
// out either reads the reply or closes it.
Task<std::expected<json, ReviewFailure>> post(Coordinator self, std::string path,
                                              std::optional<std::string> key,
                                              ReviewRequest body) {
    // Access is tested before the request is built, so the token is not sent once access is gone.
    if (auto allowed = self.release_access(); !allowed)
        co_return review_failure(allowed.error().sentence());
    torvi::platform::HttpRequest request;
    request.method = "POST";
    request.url = self.url(path);
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token},
                       {"Content-Type", "application/json"}};
    if (key) request.headers.push_back({"Idempotency-Key", std::move(*key)});
    // The body is written out but not moved from, since the rejection path below still reads its
    // kind.
    request.body = text_of(body);

    auto sent = co_await self.inner().http_client.send(std::move(request));
    if (!sent) co_return review_failure(sentences::service_unreachable);
    torvi::platform::HttpResponse reply = std::move(*sent);
    const int status = reply.status();
    // A refusal may mean that access has ended, so access is checked again and its failure is
    // reported first. If access still stands, the reply goes on to be read as an ordinary
    // rejection.
    if (status == 401 || status == 403) {
        if (auto rechecked = co_await self.review_authenticate(); !rechecked) {
            reply.close();
            co_return review_failure(rechecked.error().sentence());
        }
    }
    // This must stand before the split on 400 to 499: otherwise 408 and 429 would be reported as
    // rejections of the command instead of as an unreachable service.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        reply.close();
        co_return review_failure(sentences::service_unreachable);
    }
    // Redirects take this path too. A 302 reaches review_response, which accepts only 200 to 299
    // and so reports unsupported data.
    if (status < 400 || status > 499) {
        auto answer = co_await review_response(std::move(reply), REVIEW_RESPONSE_LIMIT);
        if (!answer) co_return review_failure(answer.error());
        // A revocation while the request was in flight outweighs its answer.
        if (auto allowed = self.release_access(); !allowed)
            co_return review_failure(allowed.error().sentence());
        co_return std::move(*answer);
    }
    const json error_body = co_await review_error_body(std::move(reply));
    co_return std::unexpected(
        rejection(status, error_body, kind_of(body), self.view()->review_decision_version));
}

}  // namespace

// Takes ownership of the reply and returns parsed JSON or a sentence for the user. A reply outside
// 200 to 299 is closed without its body being read.
Task<std::expected<json, std::string_view>> review_response(torvi::platform::HttpResponse reply,
                                                            std::size_t limit) {
    if (reply.status() < 200 || reply.status() > 299) {
        reply.close();
        co_return std::unexpected(sentences::unsupported_data);
    }
    torvi::platform::HttpBody body = co_await reply.read_body(limit);
    switch (body.outcome) {
        case torvi::platform::HttpBody::Outcome::complete:
            break;
        // A body over the limit is treated as unusable data, while a broken or late one counts as
        // a connection failure.
        case torvi::platform::HttpBody::Outcome::over_limit:
            co_return std::unexpected(sentences::unsupported_data);
        case torvi::platform::HttpBody::Outcome::broken:
        case torvi::platform::HttpBody::Outcome::timed_out:
            co_return std::unexpected(sentences::service_unreachable);
    }
    // Strict: a deep body would overrun the stack of every later copy, and a
    // repeated member would read one way here and another in the checks.
    auto value = parse_json(body.bytes);
    if (!value) co_return std::unexpected(sentences::unsupported_data);
    co_return std::move(*value);
}

Task<json> review_error_body(torvi::platform::HttpResponse reply) {
    return Coordinator::response_error_body(std::move(reply));
}

// Turns a refusal into a sentence and a code. The cases that mean review decisions are unavailable
// are settled first, because they replace whatever code the service gave.
ReviewFailure rejection(int status, const json& body, std::string_view kind,
                        std::uint32_t review_decision_version) {
    const std::optional<std::string> raw = service_code(body);
    const auto unavailable = [] {
        return ReviewFailure{std::string(sentences::review_decisions_unavailable),
                             std::string(sentences::review_codes::unavailable[0]), false};
    };
    // A 404 that carries a service code is an answer about the command and goes on to the mapping;
    // without a code, the route itself is taken to be absent.
    if (status == 405 || (status == 404 && !raw)) return unavailable();
    // With version 0, a missing or generic code on a decision-bearing command is read as lack of
    // support. A more specific code still goes through the mapping, as does any code on other
    // kinds.
    if (decision_bearing(kind) && review_decision_version == 0 &&
        (!raw || *raw == "invalid_review_command" || *raw == "unsupported_operation" ||
         *raw == "invalid_request"))
        return unavailable();
    // A code that is missing or not a plain word is replaced by the general one, so arbitrary text
    // from a reply does not travel on as a code.
    std::string code =
        raw && plain_code(*raw) ? *raw : std::string(sentences::review_codes::rejected);
    // The general sentence stands unless a list holds the code; the first list that does decides,
    // so the order matters if a code is ever in two.
    std::string_view sentence = sentences::review_rejected;
    if (among(sentences::review_codes::capacity, code))
        sentence = sentences::review_capacity_reached;
    else if (among(sentences::review_codes::target_changed, code))
        sentence = sentences::review_target_changed;
    else if (among(sentences::review_codes::decision_changed, code))
        sentence = sentences::review_decision_changed;
    else if (among(sentences::review_codes::feedback_changed, code))
        sentence = sentences::review_feedback_changed;
    return ReviewFailure{std::string(sentence), std::move(code), true};
}

}  // namespace torvi_client::reviews

namespace torvi_client {

torvi::platform::Task<std::expected<nlohmann::json, reviews::ReviewFailure>>
Coordinator::review_post(std::string path, std::optional<std::string> key,
                         reviews::ReviewRequest body) const {
    // Passing *this copies the coordinator into the coroutine, which therefore does not depend on
    // the caller's object while it is suspended.
    return reviews::post(*this, std::move(path), std::move(key), std::move(body));
}

torvi::platform::Task<std::expected<void, ClientError>> Coordinator::review_authenticate() const {
    return recheck_access();
}

}  // namespace torvi_client
