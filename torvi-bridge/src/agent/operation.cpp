/*
 * Converts agent operations between JSON and typed records, and checks the rules a record's shape
 * alone cannot express. Text and ready-made JSON values both become a `Value` tree and meet in
 * `read_operation_tree`, which finds the name and the payload; the name then selects the record
 * type the payload is read as. `to_value` goes the other way. Validation is a separate step the
 * caller must ask for: a successful read proves only that the shape fits. Throughout, an
 * operation's enumerator value doubles as its index in the name and reader tables.
 */
#include "torvi_bridge/agent/operation.h"

#include <type_traits>
#include <utility>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"

namespace torvi_bridge::agent {
namespace {

using torvi::json::fail;
using torvi::json::Read;
using torvi::json::ReadFailure;
using torvi::json::Value;
using N = OperationName;

// The record each operation carries.
template <N name>
struct RecordOf;
// Each entry of the operation list becomes one specialization that ties an enumerator to its
// record. The primary template has no definition, so an enumerator missing from the list fails to
// compile when the reader table is built.
#define TORVI_OPERATION(NAME, RECORD) \
    template <>                       \
    struct RecordOf<N::NAME> {        \
        using type = RECORD;          \
    };
TORVI_AGENT_OPERATIONS(TORVI_OPERATION)
#undef TORVI_OPERATION

template <std::size_t I>
Read<Payload> read_payload_at(const Value& value) {
    using R = typename RecordOf<static_cast<N>(I)>::type;
    // The record is chosen at compile time from the index, so this function exists once per
    // operation, even where several operations carry the same record.
    auto record = torvi::json::read_tree<R>(value);
    if (!record) {
        torvi::json::ReadError error = std::move(record.error());
        // Puts the failure under `payload`, so that its location is given from the top of the
        // operation and not from the record that was being read.
        error.inside("payload");
        return std::unexpected(std::move(error));
    }
    // The alternative is named by type, which requires each record type to occur once in the
    // variant. Operations that share a record therefore hold the same alternative, and only `name`
    // tells them apart.
    return Payload(std::in_place_type<R>, std::move(*record));
}

// Turns a name known only at run time into a call of the matching template instance. There is no
// range check: the name must be a real enumerator, which `read_name` ensures.
Read<Payload> read_payload(N name, const Value& value) {
    using Reader = Read<Payload> (*)(const Value&);
    // Built at compile time by expanding the indices 0 to `operation_count` - 1 into function
    // pointers, so entry i reads the record of enumerator i. This holds only while the enumerators
    // are numbered from 0 without gaps.
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, operation_count>{&read_payload_at<I>...};
    }
    (std::make_index_sequence<operation_count>{});
    return readers[static_cast<std::size_t>(name)](value);
}

// The match is exact and case-sensitive, and the position found is cast straight to the
// enumerator. The order of `operation_names` must therefore follow that of the enumeration; a
// swapped pair would read one operation's payload as another's.
Read<N> read_name(const Value& value) {
    const std::string* text = value.string();
    if (!text) return fail(ReadFailure::invalid_type, "expected an operation name");
    for (std::size_t i = 0; i < operation_count; ++i)
        if (operation_names[i] == *text) return static_cast<N>(i);
    return fail(ReadFailure::invalid_value, "unknown operation");
}

// The name has to be read first because it decides how the payload is read. When both are wrong,
// only the name is reported.
Read<Operation> build(const Value& name_value, const Value& payload_value) {
    auto name = read_name(name_value);
    if (!name) {
        torvi::json::ReadError error = std::move(name.error());
        error.inside("operation");
        return std::unexpected(std::move(error));
    }
    auto payload = read_payload(*name, payload_value);
    // Passed on without another label, since the payload reader has already placed the error under
    // `payload`.
    if (!payload) return std::unexpected(std::move(payload.error()));
    return Operation{*name, std::move(*payload)};
}

}  // namespace

std::string_view name_of(OperationName name) {
    return operation_names[static_cast<std::size_t>(name)];
}

// Accepts two spellings of the same operation: `["status", {}]` and
// `{"operation":"status","payload":{}}`. The array is positional and must have exactly two
// elements; the object may have its members in either order.
Read<Operation> read_operation_tree(const Value& value) {
    if (const Value::Array* array = value.array()) {
        if (array->size() != 2)
            return fail(ReadFailure::invalid_length, "expected an operation and its payload");
        return build((*array)[0], (*array)[1]);
    }
    const Value::Object* object = value.object();
    if (!object) return fail(ReadFailure::invalid_type, "expected an operation object or array");
    const Value* name = nullptr;
    const Value* payload = nullptr;
    for (const torvi::json::Member& member : *object) {
        // Picks the pointer this key should fill. A pointer that is already set marks a repeated
        // key, so no separate record of seen keys is needed.
        const Value** slot = member.key == "operation" ? &name
                             : member.key == "payload" ? &payload
                                                       : nullptr;
        // Unknown keys are refused as they are met, before missing members are looked for:
        // `{"x":1}` is reported as an unknown field, not as a missing `operation`.
        if (!slot)
            return fail(ReadFailure::unknown_field, torvi::json::quoted_key(member.key) +
                                                        ", expected `operation` or `payload`");
        if (*slot) return fail(ReadFailure::duplicate_field, torvi::json::quoted_key(member.key));
        *slot = &member.value;
    }
    // A null pointer means the key was absent. A member whose value is JSON null does set the
    // pointer, and is then left to the name or record reader to judge.
    if (!name) return fail(ReadFailure::missing_field, "`operation`");
    if (!payload) return fail(ReadFailure::missing_field, "`payload`");
    return build(*name, *payload);
}

// This route keeps repeated keys visible, because the tree stores an object as a list of members.
// `operation_text_depth` is handed to the parser as its nesting limit before any record is read.
Read<Operation> read_operation_text(std::string_view text) {
    auto tree = torvi::json::parse(text, operation_text_depth);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_operation_tree(*tree);
}

// An object in this JSON type holds each key once, so a repetition in the text it came from is
// already gone and the duplicate check cannot trigger on this route.
Read<Operation> read_operation_value(const nlohmann::json& value) {
    auto tree = torvi::json::from_nlohmann(value);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_operation_tree(*tree);
}

// Always writes the object form, whichever form was read. The payload is written by the codec of
// the record actually held, while the name comes from `name`, so the two must agree.
nlohmann::json to_value(const Operation& operation) {
    nlohmann::json value = nlohmann::json::object();
    value["operation"] = name_of(operation.name);
    value["payload"] = std::visit([](const auto& record) { return torvi::json::to_value(record); },
                                  operation.payload);
    return value;
}

// ---------------------------------------------------------------- validation

namespace {

using Check = std::expected<void, std::string>;

Check refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

bool is_uuid(const std::string& text) {
    return torvi::uuid::is_uuid_text(text);
}

// The caller supplies the code to return, which lets one check serve task, release and operation
// IDs and still say which of them was wrong.
Check uuid(const std::string& text, std::string_view code) {
    return is_uuid(text) ? Check{} : refuse(code);
}

// An absent ID passes, but a present one gets the full check; an empty string is not treated as
// absent.
Check optional_uuid(const std::optional<std::string>& text, std::string_view code) {
    return !text || is_uuid(*text) ? Check{} : refuse(code);
}

// Absent passes, and so does 1; 0 and negative values are refused.
Check cursor(const std::optional<std::int64_t>& before) {
    return !before || *before >= 1 ? Check{} : refuse("invalid_operation_cursor");
}

// Hands the check to the request's own `validate` and returns its error text as it is, so callers
// may see codes that are not written in this code.
template <class Nested>
Check nested(const Nested& request) {
    auto valid = request.validate();
    if (!valid) return refuse(valid.error());
    return {};
}

// Several operations share one mutation record, so a payload can be well formed and still belong
// to another operation. A release comment sent as `update_release_plan` reads without error and is
// stopped here. The kind is compared before the content, so a mismatch is what gets reported.
template <class Kind, class Mutation>
Check mutation_of_kind(const Mutation& request, std::string_view mismatch) {
    if (!std::holds_alternative<Kind>(request.kind)) return refuse(mismatch);
    return nested(request);
}

using ReleaseMutation = torvi_tasks::releases::ReleaseMutation;
using ReviewMutation = torvi_tasks::reviews::ReviewMutation;

}  // namespace

// Returns the first broken rule as a short code. Each `std::get` relies on `payload` holding the
// record that belongs to `name` and throws if it does not; operations made by `build` keep that
// pairing, and one assembled by hand must do the same.
std::expected<void, std::string> Operation::validate_release_kind() const {
    switch (name) {
        case N::update_task: {
            const auto& p = std::get<UpdateTask>(payload);
            // The checks run in a fixed order and stop at the first failure, so a bad task ID
            // hides a bad operation ID, and both hide a fault in the request.
            if (auto c = uuid(p.task_id, "invalid_task_id"); !c) return c;
            if (auto c = optional_uuid(p.operation_id, "invalid_operation_id"); !c) return c;
            return nested(p.request);
        }
        case N::task_query:
            return nested(std::get<QueryTask>(payload).query);
        case N::task_edit_operations:
            return cursor(std::get<ListTaskEdits>(payload).before);
        case N::retry_task_edit:
        case N::release_operation:
        case N::retry_release_operation:
        case N::review_registration_operation:
        case N::retry_review_operation:
            // Five operations of different areas share this record, whose single rule is that the
            // operation ID is a UUID. Moving one of them to a record of its own means giving it
            // its own case as well, or the `std::get` would no longer match.
            return uuid(std::get<RetryReleaseOperation>(payload).operation_id,
                        "invalid_operation_id");
        case N::releases:
            return nested(std::get<QueryReleases>(payload).query);
        case N::import_release_plan:
            return mutation_of_kind<ReleaseMutation::ImportPlan>(
                std::get<ImportReleasePlan>(payload).request, release_kind_mismatch);
        case N::update_release_plan:
            return mutation_of_kind<ReleaseMutation::UpdatePlan>(
                std::get<MutateRelease>(payload).request, release_kind_mismatch);
        case N::add_release_comment:
            return mutation_of_kind<ReleaseMutation::Comment>(
                std::get<MutateRelease>(payload).request, release_kind_mismatch);
        case N::release_operations_page: {
            const auto& p = std::get<ReleaseOperationPage>(payload);
            if (auto c = cursor(p.before); !c) return c;
            return optional_uuid(p.release_id, "invalid_release_id");
        }
        case N::reviews:
            return nested(std::get<QueryReviews>(payload).query);
        case N::register_review_repository:
            return mutation_of_kind<ReviewMutation::RegisterRepository>(
                std::get<MutateReview>(payload).request, review_kind_mismatch);
        case N::add_code_comment:
            return mutation_of_kind<ReviewMutation::Comment>(
                std::get<MutateReview>(payload).request, review_kind_mismatch);
        // Written out instead of using `mutation_of_kind` because the operation ID is checked
        // between the kind and the content. The kind still comes first, so a wrong kind is
        // reported ahead of a malformed ID.
        case N::request_review: {
            const auto& p = std::get<MutateReview>(payload);
            if (!std::holds_alternative<ReviewMutation::RequestReview>(p.request.kind))
                return refuse(review_kind_mismatch);
            if (auto c = optional_uuid(p.operation_id, "invalid_operation_id"); !c) return c;
            return nested(p.request);
        }
        // Both IDs are required here, unlike in the paged listings, where the task or release ID
        // may be absent.
        case N::review_operation: {
            const auto& p = std::get<ReviewOperationId>(payload);
            if (auto c = uuid(p.task_id, "invalid_task_id"); !c) return c;
            return uuid(p.operation_id, "invalid_operation_id");
        }
        case N::review_registration_operations_page:
            return cursor(std::get<ReviewRegistrationPage>(payload).before);
        case N::review_operations_page: {
            const auto& p = std::get<ReviewOperationPage>(payload);
            if (auto c = cursor(p.before); !c) return c;
            return optional_uuid(p.task_id, "invalid_task_id");
        }
        // No rule of their own: what they carry is the desktop's to check.
        case N::status:
        case N::repositories:
        case N::open_folder:
        case N::tasks:
        case N::connections:
        case N::sessions:
        case N::prepare_connection:
        case N::prepare_group_connection:
        case N::import_tasks:
        case N::imports:
        case N::retry_import:
        case N::release_operations:
        case N::review_operations:
        case N::review_sources:
        case N::preview_checkpoint:
        case N::save_review_source:
        case N::publish_checkpoint:
        case N::remove_review_source:
        case N::stage_feedback_image:
        case N::image_stages:
        case N::remove_image_stage:
        case N::publish_image_comment:
        case N::image_operations:
        case N::retry_image_operation:
            return {};
    }
    // Reached only when `name` is outside the enumeration. The switch has no default, which lets a
    // compiler warn about a new operation that was given no case.
    return {};  // no operation's value: never read as one
}

}  // namespace torvi_bridge::agent
