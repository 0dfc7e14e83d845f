// A task's disposition in a release plan and one requested plan change.
// Plain values: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "torvi/json/record.h"

namespace torvi_tasks::releases {

enum class Disposition { planned, deferred, removed };

// Written as its name; {"removed":null} reads too.
constexpr auto json_units(Disposition) {
    return torvi::json::units<Disposition>({{Disposition::planned, "planned"},
                                            {Disposition::deferred, "deferred"},
                                            {Disposition::removed, "removed"}})
        .with_object_form();
}

// "planned", "deferred" or "removed".
std::string_view name(Disposition disposition);

struct PlanChange {
    std::string task_id;  // UUID text when the carrying request is valid
    Disposition disposition = Disposition::planned;
    std::string reason;

    bool operator==(const PlanChange&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task_id", &PlanChange::task_id),
                            json::field("disposition", &PlanChange::disposition),
                            json::field("reason", &PlanChange::reason));
    }
};

}  // namespace torvi_tasks::releases

// A plan change reads like any record, except that its disposition may also
// be given as {"removed":{}}: inside a plan change an empty object stands for
// the null of the one-member form.
template <>
struct torvi::json::Codec<torvi_tasks::releases::PlanChange> {
    using PlanChange = torvi_tasks::releases::PlanChange;
    static constexpr auto table = PlanChange::json_fields();

    static Status read(const Value& value, PlanChange& out);
    template <class Sink>
    static void write(Sink& sink, const PlanChange& change) {
        sink.append('{');
        detail::write_members<table>(sink, change, true);
        sink.append('}');
    }
    static nlohmann::json value(const PlanChange& change) {
        auto object = nlohmann::json::object();
        detail::add_members<table>(object, change);
        return object;
    }
};

// Compiled once, in torvi-tasks/src/releases/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::PlanChange);
