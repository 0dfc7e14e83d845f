#pragma once
// The script injected at document start into the window's top frame: `window.__TORVI__` with
// `invoke(name, args, body)` (a Promise of the command's JSON value, rejected with its failure
// text), `listen(event, handler)` (a Promise of the function that ends the subscription) and
// `start` (the value the native side gave the page at launch, frozen), and the function through
// which the native side delivers events.
//
// A call without a body is a script message on the command channel. A call with a body (a Blob
// or bytes) is a POST of the body, as it is, to the asset origin's command path, its name and
// arguments in headers beside the page key: a random text known only to this window's shim, so
// that no other frame or page can post a command there.

#include <string>
#include <string_view>

namespace torvi::platform {

// The name of the script message channel the shim posts commands on.
inline constexpr std::string_view command_channel = "torvi";
// The channel the shim tells the window on of each key the page has received.
inline constexpr std::string_view key_channel = "torviKeys";

// The asset origin's path that takes commands with a body, and the headers of such a request.
inline constexpr std::string_view command_body_path = "/.torvi/invoke";
// The name and the arguments' JSON text are percent-encoded UTF-8.
inline constexpr std::string_view command_name_header = "Torvi-Command";
inline constexpr std::string_view command_arguments_header = "Torvi-Arguments";
inline constexpr std::string_view page_key_header = "Torvi-Page-Key";

// A new page key: 32 lower-case hexadecimal digits from the system's random source; empty when
// there is none, and then no call with a body passes.
std::string new_page_key();

// The script's source, holding the page key and the page's start value (JSON text; null when
// empty).
std::string page_shim_source(std::string_view page_key, std::string_view start = {});

// The body of the function that delivers one event; its arguments are `event` (the name) and
// `payload` (the JSON text), passed as values, never pasted into the source.
std::string_view event_delivery_body();

}  // namespace torvi::platform
