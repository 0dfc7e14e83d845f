// The enrollment client, its checks and the one reading of enrollment and
// invitation replies.

#include "torvi_client/enrollment.h"

#include <utility>

#include "failures.h"
#include "reply_body.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi/text/rules.h"
#include "torvi/time/rfc3339.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"
#include "service_code.h"

namespace torvi_client::enrollment {
namespace {

// A device or workspace name: at most 120 bytes as received, not blank, no
// control character.
bool valid_name(std::string_view name) { return torvi::text::single_line(name, 120); }

torvi::platform::HttpRequest post(std::string url, std::string body) {
    torvi::platform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

// Builds the one-member object {"code":"..."} by hand; write_string puts the quotes around both
// the name and the value.
std::string code_body(std::string_view code) {
    torvi::json::StringSink sink;
    sink.append('{');
    torvi::json::write_string(sink, "code");
    sink.append(':');
    torvi::json::write_string(sink, code);
    sink.append('}');
    return sink.take();
}

// An invitation can only offer the "member" role, so a preview naming "owner" is refused.
// expires_at has to parse as RFC 3339 but is not compared with the present time.
bool checked_preview(const InvitationPreview& preview) {
    return torvi::uuid::is_uuid_text(preview.workspace_id) && preview.role == "member" &&
           valid_name(preview.workspace_name) &&
           torvi::time::parse_rfc3339(preview.expires_at).has_value();
}

// Redeeming a setup code or an invitation ends here, so both roles are accepted, and all three ids
// must be UUID text.
bool checked_result(const EnrollmentResult& result) {
    return torvi::uuid::is_uuid_text(result.workspace_id) &&
           torvi::uuid::is_uuid_text(result.user_id) &&
           torvi::uuid::is_uuid_text(result.device_id) &&
           (result.role == "owner" || result.role == "member") &&
           !result.workspace_name.empty() && result.workspace_name.size() <= 120;
}

}  // namespace

namespace detail {
// The qualified name is needed: a bare unsupported() would find this function first and call
// itself without end.
std::unexpected<ClientError> unsupported() { return torvi_client::unsupported(); }
}  // namespace detail

// The checks run in a fixed order and the first that fails picks the sentence, so a bad code is
// reported before a bad token or name.
std::expected<void, ClientError> validate_enrollment(const EnrollmentRequest& request) {
    const std::string_view code = request.code;
    bool setup = false;
    std::string_view secret;
    // The length is compared exactly: the prefix plus 64 characters. A code of neither form leaves
    // secret empty, and that is what is_secret is then given.
    if (code.size() == kSetupCodePrefix.size() + 64 && code.starts_with(kSetupCodePrefix)) {
        setup = true;
        secret = code.substr(kSetupCodePrefix.size());
    } else if (code.size() == kInvitationCodePrefix.size() + 64 &&
               code.starts_with(kInvitationCodePrefix)) {
        secret = code.substr(kInvitationCodePrefix.size());
    }
    if (!is_secret(secret)) return failure(sentences::enter_code);
    if (!is_secret(request.device_token)) return failure(sentences::pending_token_invalid);
    if (!valid_name(request.device_name)) return failure(sentences::device_name_invalid);
    // The two kinds of code treat the workspace name in opposite ways: an invitation must come
    // without one, while a setup code must bring a valid one.
    if (!setup && request.workspace_name)
        return failure(sentences::invitation_selects_workspace);
    if (setup && (!request.workspace_name || !valid_name(*request.workspace_name)))
        return failure(sentences::workspace_name_invalid);
    return {};
}

// Turns a reply into its parsed JSON or a sentence. Statuses that settle the outcome alone are
// answered first, with the body unread and the reply closed; the others need the body, for the
// value itself or for a service code.
torvi::platform::Task<std::expected<torvi::json::Value, ClientError>> enrollment_response(
    torvi::platform::HttpResponse reply) {
    const int status = reply.status();
    if (status == 401 || status == 403) {
        reply.close();
        co_return failure(sentences::access_revoked);
    }
    if (status == 410) {
        reply.close();
        co_return failure(sentences::code_unavailable);
    }
    if (status >= 300 && status <= 399) {
        reply.close();
        co_return failure(sentences::unsupported_data);
    }
    // A declared length past the limit is refused before reading. A reply that declares none is
    // still bounded, as read_body is given the same limit.
    if (auto declared = reply.content_length(); declared && *declared > kEnrollmentResponseLimit) {
        reply.close();
        co_return failure(sentences::unsupported_data);
    }
    auto body = co_await read_body(reply, kEnrollmentResponseLimit);
    if (!body) co_return std::unexpected(body.error());
    // Repeated members stay visible here, so the record readers can refuse them.
    auto parsed = torvi::json::parse(*body);
    if (!parsed) co_return failure(sentences::unsupported_data);
    if (status >= 200 && status <= 299) co_return std::move(*parsed);

    // The two invitation codes are looked for before the status class, so a 409 or even a 503
    // carrying "invite_already_used" gets that sentence and not a general one.
    const auto code = service_code(*parsed);
    if (code == "invite_already_used") co_return failure(sentences::invite_already_used);
    if (code == "invite_limit_reached") co_return failure(sentences::invite_limit_reached);
    if (status >= 500 && status <= 599) co_return failure(sentences::service_unreachable);
    co_return failure(sentences::request_not_accepted);
}

// A client exists only with an origin that passed validate_origin and a working HttpClient, so the
// methods below append their paths to origin_ without checking it again.
std::expected<EnrollmentClient, ClientError> EnrollmentClient::create(
    std::string_view origin, torvi::platform::HttpClientSettings settings) {
    auto normalised = validate_origin(origin);
    if (!normalised) return std::unexpected(normalised.error());
    auto client = torvi::platform::HttpClient::create(std::move(settings));
    if (!client) return failure(sentences::service_unreachable);
    return EnrollmentClient(std::move(*normalised), std::move(*client));
}

// The code is taken by value so the coroutine owns it across its suspensions. origin_ and client_
// are reached through this, so the client must outlive the task.
torvi::platform::Task<std::expected<InvitationPreview, ClientError>> EnrollmentClient::preview(
    std::string code) const {
    // A setup code stops here too, before any request is sent.
    if (!is_invitation_code(code)) co_return failure(sentences::enter_invitation);
    auto request = post(origin_ + "/v1/enrollment/preview", code_body(code));
    auto reply = co_await client_.send(std::move(request));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto value = co_await enrollment_response(std::move(*reply));
    if (!value) co_return std::unexpected(value.error());
    auto preview = read_reply<InvitationPreview>(*value);
    if (!preview || !checked_preview(*preview)) co_return failure(sentences::unsupported_data);
    co_return std::move(*preview);
}

torvi::platform::Task<std::expected<EnrollmentResult, ClientError>> EnrollmentClient::redeem(
    EnrollmentRequest request) const {
    // The same validation a caller can run beforehand is repeated here, so an invalid request
    // never reaches the service.
    if (auto valid = validate_enrollment(request); !valid)
        co_return std::unexpected(valid.error());
    auto sent = post(origin_ + "/v1/enrollment/redeem", torvi::json::to_text(request));
    auto reply = co_await client_.send(std::move(sent));
    // The service may have enrolled the device; the same code and token recover it.
    if (!reply) co_return failure(sentences::connection_unconfirmed);
    auto value = co_await enrollment_response(std::move(*reply));
    if (!value) co_return std::unexpected(value.error());
    auto result = read_reply<EnrollmentResult>(*value);
    if (!result || !checked_result(*result)) co_return failure(sentences::unsupported_data);
    // Marks the moment when the service has answered and the result is checked, but the caller
    // does not have it yet.
    torvi::platform::kill_point("enrollment.replied");
    co_return std::move(*result);
}

}  // namespace torvi_client::enrollment
