#pragma once
// The script injected at document start into the window's top frame: `window.__TORVI__` with
// `invoke(name, args)` (a Promise of the command's JSON value, rejected with its failure text)
// and `listen(event, handler)` (a Promise of the function that ends the subscription), and the
// function through which the native side delivers events.

#include <string_view>

namespace torvi::platform {

// The name of the script message channel the shim posts commands on.
inline constexpr std::string_view command_channel = "torvi";

// The script's source.
std::string_view page_shim_source();

// The body of the function that delivers one event; its arguments are `event` (the name) and
// `payload` (the JSON text), passed as values, never pasted into the source.
std::string_view event_delivery_body();

}  // namespace torvi::platform
