// Every failure code and sentence of the local control channel, in one table so
// that both halves and their tests use the same texts. Constants only.
#pragma once

#include <string_view>

namespace torvi_control {

// Codes carried in a ControlError.
namespace codes {
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view invalid_request = "invalid_request";
inline constexpr std::string_view request_too_large = "request_too_large";
inline constexpr std::string_view request_timeout = "request_timeout";
inline constexpr std::string_view handler_timeout = "handler_timeout";
inline constexpr std::string_view response_too_large = "response_too_large";
inline constexpr std::string_view operation_failed = "operation_failed";
}  // namespace codes

// Messages the server sends with those codes.
namespace messages {
inline constexpr std::string_view same_user =
    "Local control requires the same operating-system user.";
inline constexpr std::string_view invalid_request = "Expected one bounded JSON control request.";
inline constexpr std::string_view request_too_large =
    "The control request exceeds its operation size limit.";
inline constexpr std::string_view capability_invalid = "The local control capability is invalid.";
inline constexpr std::string_view request_timeout = "The request frame was not received in time.";
inline constexpr std::string_view handler_timeout =
    "The request timed out. Its outcome may be unknown.";
inline constexpr std::string_view response_too_large = "The control response exceeds 1 MiB.";
inline constexpr std::string_view unknown_operation =
    "Unknown operation or invalid payload. Use torvi agent --help.";
}  // namespace messages

// Sentences of the client and of binding.
namespace sentences {
inline constexpr std::string_view unavailable =
    "Torvi local control is unavailable. Start the desktop app and try again.";
inline constexpr std::string_view privacy =
    "Local control requires a private directory and regular owner-only endpoint files.";
inline constexpr std::string_view running_owner =
    "Torvi local control already has a running owner.";
inline constexpr std::string_view request_size = "The control request exceeds 16 KiB.";
inline constexpr std::string_view incomplete_response =
    "Local control did not return a complete response. The operation outcome may be unknown; do "
    "not retry automatically.";
inline constexpr std::string_view response_size = "The control response exceeds its size limit.";
inline constexpr std::string_view malformed_response = "The local control response was malformed.";
inline constexpr std::string_view invalid_endpoint = "The local control endpoint is invalid.";
}  // namespace sentences

}  // namespace torvi_control
