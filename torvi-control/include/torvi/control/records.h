// The records of the control channel: the endpoint file, the request frame's
// Envelope and Request, and the response frame's Response and ControlError;
// their compact JSON form, bounded encoding and the random capability.
// Plain values; every function is pure or touches only its arguments, any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/control/file_handle.h"
#include "torvi/json/record.h"

namespace torvi_control {

// Any JSON value in its value form (object keys sorted).
using JsonValue = nlohmann::json;

// The content of the endpoint file.
struct Endpoint {
    std::string socket_path;  // absolute path of the listening socket
    std::string capability;   // 64 hexadecimal characters
    bool operator==(const Endpoint&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("socket_path", &Endpoint::socket_path),
                            json::field("capability", &Endpoint::capability));
    }
};

// One operation and its arguments (any JSON value, null included).
struct Request {
    std::string operation;
    JsonValue payload;
    bool operator==(const Request&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation", &Request::operation),
                            json::field("payload", &Request::payload));
    }
};

// The body of the request frame.
struct Envelope {
    std::string capability;
    Request request;
    bool operator==(const Envelope&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("capability", &Envelope::capability),
                            json::field("request", &Envelope::request));
    }
};

struct ControlError {
    std::string code;     // snake_case
    std::string message;  // one complete English sentence
    bool operator==(const ControlError&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("code", &ControlError::code),
                            json::field("message", &ControlError::message))
            .ignoring_unknown();
    }
};

// The body of the response frame. `result` and `error` are always written,
// null when absent; reading takes a missing or null one as absent.
struct Response {
    bool ok = false;
    std::optional<JsonValue> result;
    std::optional<ControlError> error;
    bool operator==(const Response&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("ok", &Response::ok),
                            json::field("result", &Response::result),
                            json::field("error", &Response::error))
            .ignoring_unknown();
    }

    static Response success(JsonValue result);
    static Response failure(std::string_view code, std::string_view message);
};

// A new capability: 32 random bytes as 64 lower-case hexadecimal digits, or
// the unavailable sentence.
std::expected<std::string, std::string> random_capability();

// The encoding did not fit its byte limit.
struct TooLarge {
    bool operator==(const TooLarge&) const = default;
};

// Holds written bytes up to a limit; a write that would pass it is refused
// whole, and every later one too.
class BoundedSink {
  public:
    explicit BoundedSink(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes) {
        if (refused_ || bytes.size() > limit_ - text_.size()) {
            refused_ = true;
            return;
        }
        text_.append(bytes);
    }
    void append(char byte) { append(std::string_view(&byte, 1)); }
    bool refused() const { return refused_; }
    std::string take() { return std::move(text_); }

  private:
    std::size_t limit_;
    std::string text_;
    bool refused_ = false;
};

// The largest request frame body (the Envelope's text) that the client sends.
inline constexpr std::size_t kMaxRequestBody = 16 * 1024;

// The length of every capability the endpoint file may hold.
inline constexpr std::size_t kCapabilityLength = 64;

// Compact JSON text of the record when it is at most `limit` bytes; the text
// never grows past the limit on the way.
template <torvi::json::Record R>
std::expected<std::string, TooLarge> encode_bounded(const R& record, std::size_t limit) {
    BoundedSink sink(limit);
    torvi::json::write_text(sink, record);
    if (sink.refused()) return std::unexpected(TooLarge{});
    return sink.take();
}

// Compact JSON text without a limit.
template <torvi::json::Record R>
std::string encode(const R& record) {
    return torvi::json::to_text(record);
}

// Readers of one whole text (white space may follow): strict for the endpoint
// and the request side, lenient (unknown keys skipped) for the response side;
// repeated keys always fail.
torvi::json::Read<Endpoint> read_endpoint(std::string_view text);
torvi::json::Read<Envelope> read_envelope(std::string_view text);
torvi::json::Read<Response> read_response(std::string_view text);

// Reads and closes an opened, already checked endpoint file: the Endpoint or
// the unavailable, privacy or invalid-endpoint sentence.
std::expected<Endpoint, std::string> decode_endpoint(FileHandle file);

}  // namespace torvi_control

// Compiled once, in torvi-control/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_control::Endpoint);
TORVI_JSON_EXTERN_RECORD(torvi_control::Request);
TORVI_JSON_EXTERN_RECORD(torvi_control::Envelope);
TORVI_JSON_EXTERN_RECORD(torvi_control::ControlError);
TORVI_JSON_EXTERN_RECORD(torvi_control::Response);
