// A field table entry for a member that is not optional in the record but may
// be left out of its JSON: a missing member leaves the member's default (an
// empty text or list), while null and every other wrong type still fail, and
// both forms always write it. Compile-time only.
#pragma once

#include <string_view>

#include "torvi/json/record.h"

namespace torvi_tasks {

template <class R, class M>
constexpr torvi::json::Field<R, M> defaulted_field(std::string_view name, M R::*member) {
    return {name, member, torvi::json::Presence::optional, torvi::json::Absent::null};
}

}  // namespace torvi_tasks
