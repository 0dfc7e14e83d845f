#pragma once
// The MCP server's fixed texts: the JSON-RPC error codes with their
// messages, the image check's failure and the two failures that stop the
// server. Constants; any thread.

#include <string_view>

namespace torvi_bridge::protocol {

namespace codes {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
}  // namespace codes

namespace sentences {
inline constexpr std::string_view invalid_json = "Invalid JSON";
inline constexpr std::string_view invalid_request = "Invalid JSON-RPC request";
inline constexpr std::string_view frame_limit = "MCP frame exceeded size or time limit";
inline constexpr std::string_view method_not_found = "Method not found";
inline constexpr std::string_view invalid_arguments = "Unknown tool or invalid arguments";
inline constexpr std::string_view image_unverified =
    "The image transfer could not be verified. Retrieve it again.";
inline constexpr std::string_view encoding_failed = "MCP encoding failed";
inline constexpr std::string_view output_unavailable = "MCP output unavailable";
}  // namespace sentences

}  // namespace torvi_bridge::protocol
