#pragma once
// The bridge client: one exchange with the connector engine's bridge socket
// named by a connection's credential file. Every file and socket it touches
// must be the effective user's and grant nothing to group or others; no
// symbolic link is followed at the last step; the engine's peer is checked
// to be the same user before a byte is written. Blocking and bounded by the
// caller's deadline; each call opens and closes its own descriptors, so any
// thread may call it.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_bridge/transport/line_reader.h"

namespace torvi_bridge::transport {

// Limits, in bytes.
inline constexpr std::size_t kMaxCredentialFile = 16'384;
inline constexpr std::size_t kMinCapability = 32;
inline constexpr std::size_t kMaxRequestLine = 16'384;  // line feed included
inline constexpr std::size_t kMaxReplyLine = 65'536;    // line feed excluded
inline constexpr std::size_t kMaxWrite = 512;

// The credential file's record: both members required strings, a repeated
// key refused, other keys ignored.
struct Credential {
    std::string socket_path;
    std::string capability;

    bool operator==(const Credential&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("socket_path", &Credential::socket_path),
                            json::field("capability", &Credential::capability))
            .ignoring_unknown()
            .named("BridgeClientCredential");
    }
};

// The reply's `result` (any JSON, null included), or one of the three
// sentences of transport/sentences.h.
std::expected<nlohmann::json, std::string> request(std::string_view credential_path,
                                                   std::string_view operation,
                                                   nlohmann::json payload, Deadline deadline);

// The time left before the deadline, strictly positive, or the unavailable
// sentence.
std::expected<Clock::duration, std::string> remaining(Deadline deadline);

// Whether a node, as examined without following a link, is the effective
// user's and grants nothing to group or others.
bool private_node(const struct stat& metadata);

// Succeeds when the path's parent, examined without following a link, is a
// directory of the effective user with no permission for group or others;
// else the unavailable sentence.
std::expected<void, std::string> check_parent(std::string_view path);

// Writes every byte, at most 512 per call (what POLLOUT on a pipe promises,
// so no write blocks), waiting with `ready` under the deadline. A reader that
// has gone is an error, never a signal.
std::expected<void, std::error_code> write_all(int descriptor, std::string_view bytes,
                                               std::optional<Deadline> deadline);

}  // namespace torvi_bridge::transport

// Compiled once, in torvi-bridge/src/transport/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_bridge::transport::Credential);
