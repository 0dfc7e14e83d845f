#pragma once
// The review family's exchange with the workspace service: the failure it
// reports, the two bounded body readers and the mapping of a rejection to
// its code and sentence. The exchange itself is `Coordinator::review_post`
// and the credential re-check after 401 or 403 `Coordinator::review_authenticate`.
// The readers run on the caller's task and hold no lock; the mapping is pure
// (any thread).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi_client/client_error.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {

inline constexpr std::string_view kQueryPath = "reviews/query";
inline constexpr std::string_view kCommandsPath = "reviews/commands";

// The largest body of a 2xx reply that is read (a 4xx reply is read for its code up to
// ERROR_BODY_LIMIT). A body exactly at its limit is read; one byte more is not.
inline constexpr std::size_t REVIEW_RESPONSE_LIMIT = 614'400;

// What a review exchange posts: a query or a command.
using ReviewRequest =
    std::variant<torvi_tasks::reviews::ReviewQuery, torvi_tasks::reviews::ReviewMutation>;

// How a review exchange failed. `code` is the service's normalised code,
// present only for a 4xx rejection (after a passed re-check for 401 and
// 403); `rejected` is set only when that code went through the code groups,
// which is what tells a command refused for good from one to retry.
struct ReviewFailure {
    // One of the sentences of torvi_client/sentences.h.
    std::string message;
    std::optional<std::string> code;
    bool rejected = false;

    ClientError error() const { return ClientError(message); }
    bool operator==(const ReviewFailure&) const = default;
};

// The JSON value of a 2xx reply's body read under `limit`: a status outside
// 200 to 299 is unsupported data with the reply closed unread; a body past
// the limit, not strict JSON (see `parse_json`: nested at most 128 deep, no
// repeated member) likewise; a broken or timed-out transfer is the
// unreachable sentence. The declared length is not consulted.
torvi::platform::Task<std::expected<nlohmann::json, std::string_view>> review_response(
    torvi::platform::HttpResponse reply, std::size_t limit);

// The JSON value of a rejection's body, or null when it is unusable (see
// `Coordinator::response_error_body`, which it is). Never fails.
torvi::platform::Task<nlohmann::json> review_error_body(torvi::platform::HttpResponse reply);

// The failure of a 4xx reply: its status, the body's value (null when
// unusable), the request's "kind" and the view's review_decision_version.
ReviewFailure rejection(int status, const nlohmann::json& body, std::string_view kind,
                        std::uint32_t review_decision_version);

}  // namespace torvi_client::reviews
