// The image comment journal's statements and record forms, and the checks
// of an upload's receipt and of the feedback row it created.
#include "torvi_client/attachments/operations.h"

#include <utility>

#include "../failures.h"
#include "../reading.h"
#include "torvi/json/parse.h"
#include "torvi/json/strict_equal.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"

namespace torvi_client::attachments {
namespace {

using nlohmann::json;
using torvi::json::strict_equal;
using torvi_tasks::attachments::ImageComment;
using torvi_tasks::attachments::ImageOrigin;

// A null parameter switches the filter off and lists the operations of every task. Rowid order
// puts earlier inserts first, which record_publication relies on when it walks the list backwards
// to find the newest. The five columns must keep this order, because read_row takes them by
// position.
constexpr std::string_view kList =
    "SELECT operation_id,state,request,receipt,error FROM image_operations WHERE (?1 IS NULL OR "
    "task_id=?1) ORDER BY rowid";
// Must select the same columns in the same order as the list statement, as both results go through
// read_row.
constexpr std::string_view kOne =
    "SELECT operation_id,state,request,receipt,error FROM image_operations WHERE operation_id=?1";
constexpr std::string_view kPendingCount =
    "SELECT count(*) FROM image_operations WHERE state='pending'";
// Keeps the last 50 settled operations and leaves pending ones out of both the count and the
// deletion. With 53 settled rows the limit is 3 and the three oldest go; with 40 it would be -10,
// which max turns into 0. That step is needed because SQLite reads a negative LIMIT as no limit
// and would delete them all.
constexpr std::string_view kTrim =
    "DELETE FROM image_operations WHERE rowid IN (SELECT rowid FROM image_operations WHERE "
    "state!='pending' ORDER BY rowid LIMIT max(0,(SELECT count(*) FROM image_operations WHERE "
    "state!='pending')-50))";

// The statement must be standing on a row, so both loaders call this only after step has reported
// one. Id, state and request are required; an unreadable value in one of them fails the load
// instead of giving a partly filled operation.
std::expected<Operation, ClientError> read_row(const sqlite::Statement& row) {
    auto id = row.text(0);
    auto state = row.text(1);
    auto request_text = row.text(2);
    if (!id || !state || !request_text) return cache_failed();
    auto request = torvi::json::read_text<ImageComment>(*request_text);
    if (!request) return cache_failed();
    Operation operation{std::move(*id), std::move(*state), std::move(*request), std::nullopt,
                        std::nullopt};
    // A null column means no receipt has been saved and leaves the field empty. Text that is
    // present must parse, otherwise the whole row counts as a cache failure.
    if (!row.is_null(3)) {
        auto receipt_text = row.text(3);
        if (!receipt_text) return cache_failed();
        auto receipt = torvi::json::parse(*receipt_text);
        if (!receipt) return cache_failed();
        operation.receipt = torvi::json::to_nlohmann(*receipt);
    }
    if (!row.is_null(4)) operation.error = row.text(4);
    return operation;
}

// The user and device ids of a receipt or row are compared by their
// canonical text: the profile keeps them as the credential wrote them.
bool same_id(const json& value, std::string_view expected) {
    if (!value.is_string()) return false;
    const auto given = torvi::uuid::canonical(value.get_ref<const std::string&>());
    const auto wanted = torvi::uuid::canonical(expected);
    // Both sides have to parse as UUIDs; two texts that fail to parse do not count as equal, even
    // when they are the same text.
    return given && wanted && *given == *wanted;
}

// Keeps the order of the request's images, so the comparisons below also notice attachments that
// come back in another order.
json images_value(const ImageComment& request) {
    json images = json::array();
    for (const auto& image : request.images) images.push_back(torvi::json::to_value(image));
    return images;
}

}  // namespace

json value_of(const Operation& operation) { return torvi::json::to_value(operation); }

std::expected<std::vector<Operation>, ClientError> load_operations(
    sqlite::Database& database, std::optional<std::string_view> task_id) {
    auto select = database.prepare(kList);
    // The parameter is bound in both cases, to the task id or explicitly to null.
    if (!select || !(task_id ? select->bind(1, *task_id) : select->bind_null(1)))
        return cache_failed();
    std::vector<Operation> operations;
    for (;;) {
        auto row = select->step();
        if (!row) return cache_failed();
        // The list is returned only once the statement reports its end; a failure partway gives an
        // error, not a shortened list.
        if (!*row) return operations;
        auto operation = read_row(*select);
        if (!operation) return std::unexpected(operation.error());
        operations.push_back(std::move(*operation));
    }
}

// A missing operation is a success with an empty optional, so callers can tell an unknown id from
// a cache that could not be read.
std::expected<std::optional<Operation>, ClientError> load_operation(
    sqlite::Database& database, std::string_view operation_id) {
    auto select = database.prepare(kOne);
    if (!select || !select->bind(1, operation_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<Operation>();
    auto operation = read_row(*select);
    if (!operation) return std::unexpected(operation.error());
    return std::optional<Operation>(std::move(*operation));
}

// Opens no transaction of its own. Publication calls it between the insert and the commit, so the
// trimming and the new row take effect together or not at all.
std::expected<void, ClientError> trim_operations(sqlite::Database& database) {
    if (!database.execute(std::string(kTrim))) return cache_failed();
    return {};
}

std::expected<std::int64_t, ClientError> pending_operations(sqlite::Database& database) {
    auto count = database.prepare(kPendingCount);
    if (!count) return cache_failed();
    auto row = count->step();
    // count(*) gives one row even for an empty table, so a missing row is a failure and not a
    // zero.
    if (!row || !*row) return cache_failed();
    return count->integer(0);
}

// Decides whether a repeated request is the one already saved. Stage ids can be compared with
// image ids because a stage is stored under its image's id, and this still works after publication
// has deleted the stages. Order counts: a request for stages A, B does not match a saved B, A.
// Captions are not compared.
bool matches(const Operation& operation, std::string_view task_id, std::int64_t task_version,
             std::string_view body, const std::vector<std::string>& stage_ids,
             const ImageOrigin& origin) {
    const ImageComment& saved = operation.request;
    // The size test comes before the loop, which indexes the saved images by the position of the
    // stage ids.
    if (saved.task_id != task_id || saved.task_version != task_version || saved.body != body ||
        !(saved.origin == origin) || saved.images.size() != stage_ids.size())
        return false;
    for (std::size_t i = 0; i < stage_ids.size(); ++i)
        if (saved.images[i].id != stage_ids[i]) return false;
    return true;
}

std::chrono::milliseconds transfer_deadline(std::chrono::milliseconds base,
                                            std::chrono::milliseconds allowance,
                                            std::uint64_t bytes) {
    // Rounds up to whole slices: 0 bytes give 0 slices and just the base time, exactly one slice
    // gives 1, and one byte more gives 2. Adding the remainder test after the division avoids the
    // overflow that adding kTransferSlice - 1 to a very large byte count could cause.
    const std::uint64_t slices = bytes / kTransferSlice + (bytes % kTransferSlice != 0);
    return base + allowance * static_cast<std::int64_t>(slices);
}

// Ties the service's answer to the request that was sent: the hash, the content, the anchor and
// the origin all have to agree. Strict comparison is used so that a value of another JSON type is
// not taken for a match.
std::expected<void, ClientError> validate_receipt(const ImageComment& request,
                                                  const json& receipt,
                                                  std::string_view request_hash,
                                                  const Profile& profile) {
    const json& feedback_id = member(receipt, "feedback_id");
    if (!feedback_id.is_string()) return unsupported();
    // A string that is no UUID gives a different sentence from a missing or non-string id, which
    // is unsupported data.
    if (!torvi::uuid::is_uuid_text(feedback_id.get_ref<const std::string&>()))
        return failure(sentences::image_unavailable);
    // The receipt describes the comment as it was created, hence version 1 and the review status
    // "open", whatever happens to the feedback later.
    if (!strict_equal(member(receipt, "request_hash"), json(request_hash)) ||
        !strict_equal(member(receipt, "task_id"), json(request.task_id)) ||
        !strict_equal(member(receipt, "body"), json(request.body)) ||
        !strict_equal(member(receipt, "version"), json(1)) ||
        !strict_equal(member(receipt, "review_status"), json("open")) ||
        !strict_equal(member(receipt, "attachments"), images_value(request)))
        return unsupported();
    // Built as a whole object and compared as one, so an extra or missing member in the receipt's
    // anchor also fails the check.
    const json anchor = {
        {"kind", "task"}, {"task_id", request.task_id}, {"task_version", request.task_version}};
    if (!strict_equal(member(receipt, "anchor"), anchor)) return unsupported();
    const json& origin = member(receipt, "image_origin");
    if (!same_id(member(origin, "user_id"), profile.user_id) ||
        !same_id(member(origin, "device_id"), profile.device_id))
        return unsupported();
    // Binding id and generation are required only for an agent's comment; for a manual one the
    // kind alone is compared.
    if (const auto* agent = std::get_if<ImageOrigin::Agent>(&request.origin.kind)) {
        if (!strict_equal(member(origin, "kind"), json("agent")) ||
            !strict_equal(member(origin, "binding_id"), json(agent->binding_id)) ||
            !strict_equal(member(origin, "binding_generation"), json(agent->binding_generation)))
            return unsupported();
    } else if (!strict_equal(member(origin, "kind"), json("manual"))) {
        return unsupported();
    }
    return {};
}

// Anchor and image origin are compared with the receipt and not with the request, so this check is
// only as strong as the validate_receipt run on that receipt before it.
std::expected<void, ClientError> check_feedback_row(const ImageComment& request,
                                                    const json& receipt, const json& row,
                                                    const Profile& profile) {
    if (!strict_equal(member(row, "task_id"), json(request.task_id)) ||
        !same_id(member(row, "author_user_id"), profile.user_id))
        return unsupported();
    // The version decides how strictly the body is judged below: a row at version 3 may carry
    // another body, a row at version 1 may not.
    const auto version = bounded_integer(member(row, "version"), 1);
    if (!version) return unsupported();
    // A later edit may change the body; the first version must be ours.
    if (*version == 1 && !strict_equal(member(row, "body"), json(request.body)))
        return unsupported();
    if (!strict_equal(member(row, "anchor"), member(receipt, "anchor")) ||
        !strict_equal(member(row, "attachments"), images_value(request)) ||
        !strict_equal(member(row, "image_origin"), member(receipt, "image_origin")))
        return unsupported();
    return {};
}

}  // namespace torvi_client::attachments
