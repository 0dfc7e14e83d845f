#pragma once
// What a device needs before it owns a credential: the forms of invitation
// and setup codes, the redeem request and its check, the reply records of the
// enrollment and invitation exchanges, the one reading of their replies, and
// `EnrollmentClient`, bound to one validated origin, with the two exchanges
// that carry no Authorization header.
//
// Thread contract: the constants, records and checks are pure (any thread).
// An `EnrollmentClient` is a value for one exchange; its coroutines run on the
// caller's task and hold no lock. Nothing here changes a coordinator's
// connection status.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/json/record.h"
#include "torvi/json/value.h"
#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi_client/client_error.h"
#include "torvi_client/enrollment_codes.h"
#include "torvi_client/http_client.h"
#include "torvi_client/origin.h"

namespace torvi_client::enrollment {

// The largest reply body read, also the largest declared Content-Length.
inline constexpr std::size_t kEnrollmentResponseLimit = 65'536;

// The redeem request; strict like every request, and an absent workspace
// name is left out of the text (never null).
struct EnrollmentRequest {
    std::string code;
    std::string device_name;
    std::string device_token;
    std::optional<std::string> workspace_name;

    bool operator==(const EnrollmentRequest&) const = default;
    static constexpr auto json_fields() {
        using R = EnrollmentRequest;
        return torvi::json::fields(torvi::json::field("code", &R::code),
                                   torvi::json::field("device_name", &R::device_name),
                                   torvi::json::field("device_token", &R::device_token),
                                   torvi::json::omittable_field("workspace_name", &R::workspace_name))
            .named("EnrollmentRequest");
    }
};

// The reply records skip members they do not declare; every field is a
// required text unless it is optional.
struct EnrollmentResult {
    std::string workspace_id;
    std::string user_id;
    std::string device_id;
    std::string expires_at;
    std::string role;
    std::string workspace_name;

    bool operator==(const EnrollmentResult&) const = default;
    static constexpr auto json_fields() {
        using R = EnrollmentResult;
        return torvi::json::fields(torvi::json::field("workspace_id", &R::workspace_id),
                                   torvi::json::field("user_id", &R::user_id),
                                   torvi::json::field("device_id", &R::device_id),
                                   torvi::json::field("expires_at", &R::expires_at),
                                   torvi::json::field("role", &R::role),
                                   torvi::json::field("workspace_name", &R::workspace_name))
            .ignoring_unknown()
            .named("EnrollmentResult");
    }
};

struct InvitationPreview {
    std::string workspace_id;
    std::string workspace_name;
    std::string role;
    std::string expires_at;

    bool operator==(const InvitationPreview&) const = default;
    static constexpr auto json_fields() {
        using R = InvitationPreview;
        return torvi::json::fields(torvi::json::field("workspace_id", &R::workspace_id),
                                   torvi::json::field("workspace_name", &R::workspace_name),
                                   torvi::json::field("role", &R::role),
                                   torvi::json::field("expires_at", &R::expires_at))
            .ignoring_unknown()
            .named("InvitationPreview");
    }
};

// `public_origin` missing or null: none.
struct InviteMetadata {
    std::string invite_id;
    std::string expires_at;
    std::optional<std::string> public_origin;

    bool operator==(const InviteMetadata&) const = default;
    static constexpr auto json_fields() {
        using R = InviteMetadata;
        return torvi::json::fields(torvi::json::field("invite_id", &R::invite_id),
                                   torvi::json::field("expires_at", &R::expires_at),
                                   torvi::json::field("public_origin", &R::public_origin))
            .ignoring_unknown()
            .named("InviteMetadata");
    }
};

struct InviteRecord {
    std::string invite_id;
    std::string created_at;
    std::string expires_at;
    std::string state;

    bool operator==(const InviteRecord&) const = default;
    static constexpr auto json_fields() {
        using R = InviteRecord;
        return torvi::json::fields(torvi::json::field("invite_id", &R::invite_id),
                                   torvi::json::field("created_at", &R::created_at),
                                   torvi::json::field("expires_at", &R::expires_at),
                                   torvi::json::field("state", &R::state))
            .ignoring_unknown()
            .named("InviteRecord");
    }
};

struct InviteList {
    std::vector<InviteRecord> invites;

    bool operator==(const InviteList&) const = default;
    static constexpr auto json_fields() {
        using R = InviteList;
        return torvi::json::fields(torvi::json::field("invites", &R::invites))
            .ignoring_unknown()
            .named("InviteList");
    }
};

// The five checks in order; the first failure's sentence.
std::expected<void, ClientError> validate_enrollment(const EnrollmentRequest& request);

// One reply of an enrollment or invitation exchange: the whole body as one
// JSON value (members in order, repeated ones kept) for a 2xx, else the
// sentence of its status and error code. At most `kEnrollmentResponseLimit`
// bytes are read, and a larger declared length is refused unread.
torvi::platform::Task<std::expected<torvi::json::Value, ClientError>> enrollment_response(
    torvi::platform::HttpResponse reply);

// A reply record read from an object value; any other shape, a missing
// member, a repeated one or a member of another type is unsupported data.
template <class R>
std::expected<R, ClientError> read_reply(const torvi::json::Value& value);

class EnrollmentClient {
  public:
    // `validate_origin`, then the HTTP client on `settings`.
    static std::expected<EnrollmentClient, ClientError> create(
        std::string_view origin, torvi::platform::HttpClientSettings settings = http_client());

    // The normalised origin.
    const std::string& origin() const { return origin_; }

    // What the invitation leads to; texts as received.
    torvi::platform::Task<std::expected<InvitationPreview, ClientError>> preview(
        std::string code) const;

    // Turns the code into a device of the workspace bound to the request's
    // token; a retry with the same request is answered with the same device.
    torvi::platform::Task<std::expected<EnrollmentResult, ClientError>> redeem(
        EnrollmentRequest request) const;

  private:
    EnrollmentClient(std::string origin, torvi::platform::HttpClient client)
        : origin_(std::move(origin)), client_(std::move(client)) {}

    std::string origin_;
    torvi::platform::HttpClient client_;
};

// ---------------------------------------------------------------- details

namespace detail {
std::unexpected<ClientError> unsupported();
}

template <class R>
std::expected<R, ClientError> read_reply(const torvi::json::Value& value) {
    if (!value.object()) return detail::unsupported();
    auto record = torvi::json::read_tree<R>(value);
    if (!record) return detail::unsupported();
    return std::move(*record);
}

}  // namespace torvi_client::enrollment

// Compiled once, in torvi-client/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::EnrollmentRequest);
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::EnrollmentResult);
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::InvitationPreview);
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::InviteMetadata);
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::InviteRecord);
TORVI_JSON_EXTERN_RECORD(torvi_client::enrollment::InviteList);
