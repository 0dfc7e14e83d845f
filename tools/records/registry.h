// The records that torvi-records knows, by type name. Each record family
// registers itself from its own file under families/ with a static
// torvi::records::Register object, so adding a family edits no shared list:
//
//   #include "registry.h"
//   #include "torvi_tasks/reviews/checkpoint_snapshot.h"
//   namespace checkpoints_family {
//   namespace {
//   const torvi::records::Register<torvi_tasks::reviews::CheckpointSnapshot>
//   snapshot("CheckpointSnapshot");
//   }
//   }
//
// Each family's names sit in a namespace named after its file, as the build may read all
// the families as one unit.
// The actions are derived from the record: `read` and `value` from its field
// table; `validate` from a member `validate()` returning std::expected<void, E>
// or std::optional<E> (E convertible to std::string_view, the code);
// `canonical` from `canonicalized()` returning std::expected<R, E>, else the
// text form of a record that validates. Pass a Family to override any action.
// Registration happens during static initialisation; lookups run afterwards
// on the main thread.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "torvi/json/record.h"

namespace torvi::records {

// One printed line and whether the action succeeded.
struct Outcome {
    bool ok = false;
    std::string line;
};

using Action = std::function<Outcome(std::string_view input)>;

struct Family {
    Action read;       // text form, or the read failure
    Action value;      // value form, or the read failure
    Action validate;   // "ok", or the first failed code
    Action canonical;  // canonical text form, or the code
};

void add(std::string name, Family family);
const Family* find(std::string_view name);
std::vector<std::string> names();

namespace detail {

template <class E>
std::string code_text(const E& code) {
    static_assert(std::is_convertible_v<const E&, std::string_view>,
                  "give the family a validate action that prints this code");
    return std::string(std::string_view(code));
}

// The first failed rule's code, or nullopt when every rule holds.
template <class R>
std::optional<std::string> failed_rule(const R& record) {
    auto result = record.validate();
    using V = decltype(result);
    if constexpr (requires {
                      result.has_value();
                      result.error();
                  }) {
        if (result.has_value()) return std::nullopt;
        return code_text(result.error());
    } else {
        static_assert(
            requires { *result; }, "validate() returns std::expected<void, E> or std::optional<E>");
        if (!result) return std::nullopt;
        return code_text(*result);
    }
    (void)sizeof(V);
}

}  // namespace detail

template <class R>
Family family_of() {
    Family family;
    family.read = [](std::string_view input) {
        auto record = json::read_text<R>(input);
        if (!record) return Outcome{false, record.error().message()};
        return Outcome{true, json::to_text(*record)};
    };
    family.value = [](std::string_view input) {
        auto record = json::read_text<R>(input);
        if (!record) return Outcome{false, record.error().message()};
        return Outcome{true, json::value_text(*record)};
    };
    family.validate = [](std::string_view input) {
        auto record = json::read_text<R>(input);
        if (!record) return Outcome{false, record.error().message()};
        if constexpr (requires(const R& r) { r.validate(); }) {
            if (auto code = detail::failed_rule(*record)) return Outcome{false, *code};
        }
        return Outcome{true, "ok"};
    };
    family.canonical = [](std::string_view input) {
        auto record = json::read_text<R>(input);
        if (!record) return Outcome{false, record.error().message()};
        if constexpr (requires(R r) { std::move(r).canonicalized(); }) {
            auto canonical = std::move(*record).canonicalized();
            if (!canonical) return Outcome{false, detail::code_text(canonical.error())};
            return Outcome{true, json::to_text(*canonical)};
        } else {
            if constexpr (requires(const R& r) { r.validate(); }) {
                if (auto code = detail::failed_rule(*record)) return Outcome{false, *code};
            }
            return Outcome{true, json::to_text(*record)};
        }
    };
    return family;
}

template <class R>
struct Register {
    explicit Register(std::string name) { add(std::move(name), family_of<R>()); }
    Register(std::string name, Family family) { add(std::move(name), std::move(family)); }
};

}  // namespace torvi::records
