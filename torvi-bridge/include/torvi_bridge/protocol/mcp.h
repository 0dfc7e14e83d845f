#pragma once
// The MCP server of `torvi bridge mcp`: JSON-RPC 2.0 over standard input and
// output, one message per line, offering the ten tools of tools.h. Each
// tool call is one bridge exchange for the connection named by the
// credential file, which is read again on every call; between messages the
// server holds nothing else, so there is no handshake order. Replies are
// compact with every object's keys in ascending byte order. Nothing is
// written to standard error. Blocking and single-threaded, on the process's
// main thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/value.h"

namespace torvi_bridge::protocol {

// A standard input line may hold at most this many bytes before its line feed.
inline constexpr std::size_t kMaxMessage = 16'384;
// The largest transfer file an image tool may attach.
inline constexpr std::size_t kMaxImageFile = 5'242'880;

// Serves until end of input or a frame failure (both success), or until a
// reply cannot be written: then "MCP encoding failed" or "MCP output
// unavailable".
std::expected<void, std::string> mcp(std::string_view credential_path);

// The error reply {error: {code, message}, id, jsonrpc}.
torvi::json::Value error(const torvi::json::Value& id, int code, std::string_view message);

// Writes the reply as one line within 2 seconds, its objects' keys sorted.
std::expected<void, std::string> send(const torvi::json::Value& reply);

// The content items of an image tool's engine result: the result without
// its `image_transfer`, with `image` set, as a text item, then the verified
// PNG file as an image item; or the image check's failure sentence.
std::expected<nlohmann::json, std::string> image_content(nlohmann::json result);

}  // namespace torvi_bridge::protocol
