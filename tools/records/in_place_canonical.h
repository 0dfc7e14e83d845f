// A family whose `canonical` action runs a record's in-place canonicalize()
// (validate first; on failure the code) and prints the canonical text form.
#pragma once

#include <string>
#include <string_view>

#include "registry.h"

namespace torvi::records {

template <class R>
Family canonicalized_in_place() {
    Family family = family_of<R>();
    family.canonical = [](std::string_view input) {
        auto record = json::read_text<R>(input);
        if (!record) return Outcome{false, record.error().message()};
        if (auto done = record->canonicalize(); !done) {
            return Outcome{false, std::string(done.error())};
        }
        return Outcome{true, json::to_text(*record)};
    };
    return family;
}

}  // namespace torvi::records
