#pragma once
// The image comment journal: one saved publication (`Operation`) per row of
// `image_operations`, holding the comment's text form, the upload frame and
// its digest, the state, the service's receipt and the last attempt's error.
// The operation id is the upload's "Idempotency-Key". Callers only ever get
// an operation's value form: sorted keys, "receipt" and "error" left out
// when absent, never null.
//
// Thread contract: the record is plain data (any thread); every function
// that takes a connection runs under the coordinator's cache lock. The
// receipt and row checks are pure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_client/client_error.h"
#include "torvi_client/profile.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi_client::attachments {

namespace state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

// A new comment is refused while this many wait for confirmation.
inline constexpr std::int64_t kPendingOperations = 10;
// Settled rows kept by the trim, over all tasks.
inline constexpr std::int64_t kSettledKept = 50;
// The largest upload reply read.
inline constexpr std::size_t kReceiptLimit = 32'768;
// An image transfer gets the client's deadline plus this much time per
// started 262,144 bytes of its body, so a slow link can still finish it.
inline constexpr std::size_t kTransferSlice = 262'144;
inline constexpr std::chrono::milliseconds kTransferAllowance{1000};
// The upload's media type.
inline constexpr std::string_view kFrameMediaType = "application/vnd.torvi.image-feedback";

struct Operation {
    std::string operation_id;
    std::string state;
    torvi_tasks::attachments::ImageComment request;
    std::optional<nlohmann::json> receipt;
    std::optional<std::string> error;

    bool operator==(const Operation&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation_id", &Operation::operation_id),
                            json::field("state", &Operation::state),
                            json::field("request", &Operation::request),
                            json::omittable_field("receipt", &Operation::receipt),
                            json::omittable_field("error", &Operation::error))
            .named("Operation");
    }
};

// The value form handed to callers.
nlohmann::json value_of(const Operation& operation);

// The operations of one task (none: of every task) in rowid order. A row that
// does not read fails the whole read with the cache sentence.
std::expected<std::vector<Operation>, ClientError> load_operations(
    sqlite::Database& database, std::optional<std::string_view> task_id);
// The operation of exactly that id text, of any task, or none.
std::expected<std::optional<Operation>, ClientError> load_operation(sqlite::Database& database,
                                                                    std::string_view operation_id);
// Keeps the newest 50 settled rows of all tasks; pending rows stay.
std::expected<void, ClientError> trim_operations(sqlite::Database& database);
// How many operations of all tasks are pending.
std::expected<std::int64_t, ClientError> pending_operations(sqlite::Database& database);

// A saved operation is reused by a publication of the same task version,
// body, origin and image ids in order; its state plays no part.
bool matches(const Operation& operation, std::string_view task_id, std::int64_t task_version,
             std::string_view body, const std::vector<std::string>& stage_ids,
             const torvi_tasks::attachments::ImageOrigin& origin);

// The deadline of an image transfer of `bytes` bytes: `base` plus
// `allowance` for every started 262,144 bytes.
std::chrono::milliseconds transfer_deadline(std::chrono::milliseconds base,
                                            std::chrono::milliseconds allowance,
                                            std::uint64_t bytes);

// The upload's receipt checked against the request, the stored frame digest
// and this device's identity; the unsupported-data sentence, or the
// unavailable-image one for a "feedback_id" that is text but no UUID.
std::expected<void, ClientError> validate_receipt(
    const torvi_tasks::attachments::ImageComment& request, const nlohmann::json& receipt,
    std::string_view request_hash, const Profile& profile);

// The new feedback row of a fresh snapshot checked against the request and
// its receipt (an edit after publication keeps it valid); else the
// unsupported-data sentence.
std::expected<void, ClientError> check_feedback_row(
    const torvi_tasks::attachments::ImageComment& request, const nlohmann::json& receipt,
    const nlohmann::json& row, const Profile& profile);

}  // namespace torvi_client::attachments

// Compiled once, in torvi-client/src/attachments/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::attachments::Operation);
