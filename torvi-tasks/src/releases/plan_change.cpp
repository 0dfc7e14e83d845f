/*
 * Names dispositions and reads a plan change from JSON, first turning an empty object held by its
 * disposition into null so that both spellings reach the record reader as one.
 */
#include "torvi_tasks/releases/plan_change.h"

namespace torvi_tasks::releases {

std::string_view name(Disposition disposition) {
    switch (disposition) {
        case Disposition::planned:
            return "planned";
        case Disposition::deferred:
            return "deferred";
        case Disposition::removed:
            return "removed";
    }
    return {};
}

}  // namespace torvi_tasks::releases

namespace torvi::json {
namespace {

// {"removed":{}} becomes {"removed":null}; anything else stays as it is.
void empty_object_as_null(Value& disposition) {
    auto* object = disposition.object();
    if (object == nullptr || object->size() != 1) return;
    const auto* inner = object->front().value.object();
    if (inner != nullptr && inner->empty()) object->front().value = Value(nullptr);
}

}  // namespace

Status Codec<torvi_tasks::releases::PlanChange>::read(const Value& value, PlanChange& out) {
    // The input is const, so the rewrite is done on a copy.
    Value copy = value;
    if (auto* object = copy.object()) {
        for (auto& member : *object) {
            if (member.key == "disposition") empty_object_as_null(member.value);
        }
    } else if (auto* array = copy.array(); array && array->size() > 1) {
        // In the array form the disposition is the second element; a shorter array goes on as it
        // is.
        empty_object_as_null((*array)[1]);
    }
    return detail::read_fields_record<table>(copy, out, true);
}

}  // namespace torvi::json
