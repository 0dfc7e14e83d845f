// The blocking half of the control channel: one Request to the running desktop
// application and its Response, over one connection bounded by one deadline.
// Runs on the caller's thread without an asynchronous runtime; keeps nothing
// between calls, so any thread may call it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "torvi/control/records.h"

namespace torvi_control {

// The connect was refused for lack of permission (typically a sandbox).
struct AccessDenied {
    bool operator==(const AccessDenied&) const = default;
};

// Any other failure, with one sentence of the channel.
struct Failed {
    std::string sentence;
    Failed(std::string_view text) : sentence(text) {}  // NOLINT: made directly from a sentence
    bool operator==(const Failed&) const = default;
};

using RequestError = std::variant<AccessDenied, Failed>;

// The whole exchange from connect to the last response byte fits in this.
inline constexpr auto kRequestDeadline = std::chrono::seconds(50);

// Sends `request` to the server named by the endpoint file and returns its
// Response as read, whatever its `ok`. Never retries.
std::expected<Response, RequestError> request(std::string_view endpoint_path,
                                              const Request& request);

// The same with another time budget for the socket steps.
std::expected<Response, RequestError> request(std::string_view endpoint_path,
                                              const Request& request,
                                              std::chrono::steady_clock::duration budget);

// AccessDenied for EPERM and EACCES, otherwise the unavailable sentence.
RequestError connect_error(std::error_code error);

}  // namespace torvi_control
