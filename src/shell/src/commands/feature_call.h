#pragma once
// One command's body made from its argument record and its feature function: the record's
// fields, in the order its `json_fields()` names them, become the feature's parameters after
// the desktop state (or the application handle), and the feature's answer becomes the
// command's. The compiler holds each pairing to the record: the parameters must be the fields'
// types exactly and in that order, so two fields of one type can never be passed swapped
// without the record's own order changing. Any thread.

#include <expected>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "torvi/platform/async.h"
#include "torvi/shell/app.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/withdrawal.h"

namespace torvi::shell::commands {

// The failure text of a feature's answer, or the success's JSON text (a text answer is that
// text already).
template <class T>
Answer encoded(std::expected<T, std::string> answer) {
    if constexpr (std::is_same_v<T, std::string>) {
        return answer;
    } else {
        if (!answer) return std::unexpected(std::move(answer.error()));
        return encode(*answer);
    }
}

// The types of a record's fields, in its `json_fields()` order.
template <class List>
struct MemberTypes;
template <class... F>
struct MemberTypes<std::tuple<F...>> {
    using type = std::tuple<typename F::member_type...>;
};
template <class Args>
using member_types = typename MemberTypes<decltype(Args::json_fields().list)>::type;

// A feature function: what it is handed first, the parameters after that, what it answers.
template <class Function>
struct Feature;
template <class T, class Front, class... P>
struct Feature<platform::Task<std::expected<T, std::string>> (*)(Front, P...)> {
    using front = Front;
    using parameters = std::tuple<P...>;
};

// Whether the feature takes exactly the record's fields, optionally followed by the
// withdrawal that the interface never sets.
template <class Args, class Parameters>
inline constexpr bool takes_fields =
    std::is_same_v<Parameters, member_types<Args>> ||
    std::is_same_v<Parameters, decltype(std::tuple_cat(std::declval<member_types<Args>>(),
                                                       std::declval<std::tuple<Withdrawal>>()))>;

// Runs `feature` with the record's fields moved in, and the interface's own withdrawal (never
// set) where the feature takes one.
template <class Args, auto feature>
platform::Task<Answer> call_feature(AppHandle app, Args arguments) {
    using Signature = Feature<decltype(feature)>;
    using Front = typename Signature::front;
    using Parameters = typename Signature::parameters;
    static_assert(std::is_same_v<Front, DesktopState&> || std::is_same_v<Front, AppHandle>,
                  "a feature is handed the desktop state or the application first");
    static_assert(takes_fields<Args, Parameters>,
                  "the feature's parameters are not the record's fields in their order");
    constexpr bool withdrawable =
        (std::tuple_size_v<Parameters>) > (std::tuple_size_v<member_types<Args>>);
    auto pending = std::apply(
        [&](const auto&... field) {
            auto front = [&]() -> Front {
                if constexpr (std::is_same_v<Front, AppHandle>)
                    return std::move(app);
                else
                    return app->state();
            };
            if constexpr (withdrawable)
                return feature(front(), std::move(arguments.*field.member)..., Withdrawal{});
            else
                return feature(front(), std::move(arguments.*field.member)...);
        },
        Args::json_fields().list);
    co_return encoded(co_await std::move(pending));
}

}  // namespace torvi::shell::commands
