/*
 * Serves MCP as JSON-RPC over standard input and output, one message to a line and one at a time,
 * so replies leave in the order of the requests. Each line is parsed and checked, then answered
 * locally or, for a tool call, passed to Torvi over the connection and its result wrapped. Tools
 * that return images get further treatment: the reply names a file, which is verified against its
 * description before its bytes are sent on. No state is kept between messages, so nothing here
 * requires initialize to come first.
 */
#include "torvi_bridge/protocol/mcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "torvi/control/file_handle.h"
#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/json/parse.h"
#include "torvi/json/value_classes.h"
#include "torvi/json/write.h"
#include "torvi/unicode/utf8.h"
#include "torvi/version.h"
#include "torvi_bridge/protocol/sentences.h"
#include "torvi_bridge/protocol/tools.h"
#include "torvi_bridge/transport/line_reader.h"
#include "torvi_bridge/transport/request.h"

namespace torvi_bridge::protocol {
namespace {

namespace transport = torvi_bridge::transport;
using nlohmann::json;
using torvi::json::last_member;
using torvi::json::Member;
using torvi::json::Value;

constexpr auto kReplyBudget = std::chrono::seconds(2);
constexpr std::string_view kServerName = "torvi";
constexpr std::string_view kFallbackProtocol = "2025-03-26";
constexpr std::array<std::string_view, 4> kKnownProtocols = {"2024-11-05", "2025-03-26",
                                                             "2025-06-18", "2025-11-25"};
// The header fields read below end at byte 24: an 8-byte signature, a 4-byte chunk length, the 4
// bytes IHDR, then 4 bytes each of width and height.
constexpr std::size_t kMinPng = 24;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Orders the members of every object at every depth, while arrays keep their order. The sort is
// stable, so members with the same key stay in their original sequence.
void sort_keys(Value& value) {
    if (auto* members = value.object()) {
        std::stable_sort(members->begin(), members->end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        for (Member& m : *members) sort_keys(m.value);
    } else if (auto* elements = value.array()) {
        for (Value& element : *elements) sort_keys(element);
    }
}

// The identifier is copied as the parsed value it came in as, so a number or string goes back with
// the type the client used. The result is empty when the JSON cannot be converted.
std::optional<Value> success(const Value& id, const json& result) {
    auto value = torvi::json::from_nlohmann(result);
    if (!value) return std::nullopt;
    return Value(Value::Object{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(*value)}});
}

json text_item(std::string text) {
    return {{"text", std::move(text)}, {"type", "text"}};
}

json tool_result(json content, bool failed) {
    return {{"content", std::move(content)}, {"isError", failed}};
}

// Accepts null, numbers and strings; booleans, arrays and objects are refused. An explicit null
// therefore counts as an identifier and gets a reply, unlike a missing one.
bool valid_id(const Value& id) {
    return id.visit([](const auto& held) {
        using H = std::decay_t<decltype(held)>;
        return std::is_same_v<H, std::nullptr_t> || std::is_same_v<H, std::int64_t> ||
               std::is_same_v<H, std::uint64_t> || std::is_same_v<H, torvi::json::Float> ||
               std::is_same_v<H, std::string>;
    });
}

json initialize(const Value& params) {
    // A known version is echoed and anything else gets the fallback: asking for 2024-11-05 returns
    // it, while 2030-01-01 or a number returns 2025-03-26. The view may point into params, which
    // outlives the JSON built from it.
    std::string_view version = kFallbackProtocol;
    if (const Value* asked = last_member(params, "protocolVersion"); asked && asked->string()) {
        const std::string& text = *asked->string();
        if (std::find(kKnownProtocols.begin(), kKnownProtocols.end(), text) !=
            kKnownProtocols.end())
            version = text;
    }
    return {{"capabilities", {{"tools", json::object()}}},
            {"protocolVersion", version},
            {"serverInfo", {{"name", kServerName}, {"version", torvi::version}}}};
}

// The tool result of one validated call; nullopt when the call is refused.
std::optional<json> call_tool(std::string_view credential_path, const Value& params) {
    const Value* name_value = last_member(params, "name");
    // A missing name, or one that is not a string, becomes empty and is left for the argument
    // check to judge.
    const std::string name =
        name_value && name_value->string() ? *name_value->string() : std::string();
    const Value* given = last_member(params, "arguments");
    // Only absent arguments turn into an empty object; an explicit null is passed on as null.
    const Value arguments = given ? *given : Value(Value::Object{});
    // This has to come before the next line, which dereferences the tool's deadline without
    // testing it.
    if (!tool_arguments(name, arguments)) return std::nullopt;
    const transport::Deadline deadline = transport::Clock::now() + *tool_deadline(name);

    auto result =
        transport::request(credential_path, name, torvi::json::to_nlohmann(arguments), deadline);
    // A request that fails is still a successful JSON-RPC reply, with isError set and the reason
    // as text. Protocol errors are kept for calls that were refused before being sent.
    if (!result) return tool_result(json::array({text_item(result.error())}), true);
    if (tool_returns_image(name)) {
        auto content = image_content(std::move(*result));
        if (!content) return tool_result(json::array({text_item(content.error())}), true);
        return tool_result(std::move(*content), false);
    }
    return tool_result(json::array({text_item(torvi::json::dump(*result))}), false);
}

// The reply to one line, nullopt for a notification (never answered), or the encoding failure.
std::expected<std::optional<Value>, std::string> answer(std::string_view credential_path,
                                                        std::string_view line) {
    // Stands in for the identifier in replies to messages that are unreadable or malformed.
    const Value null_id;
    auto parsed = torvi::json::parse(line);
    if (!parsed) return error(null_id, codes::parse_error, sentences::invalid_json);
    const Value& message = *parsed;
    const Value* version = last_member(message, "jsonrpc");
    const Value* id = last_member(message, "id");
    const Value* method = last_member(message, "method");
    const std::string* version_text = version ? version->string() : nullptr;
    const std::string* method_name = method ? method->string() : nullptr;
    if (!message.object() || !version_text || *version_text != "2.0" ||
        (id && !valid_id(*id)) || !method_name)
        return error(null_id, codes::invalid_request, sentences::invalid_request);
    // The shape is checked first, so a malformed message without an identifier still gets an
    // error. A well-formed one ends here unanswered, and its method is not run, not even a tool
    // call.
    if (!id) return std::nullopt;

    const Value* given = last_member(message, "params");
    const Value params = given ? *given : Value(Value::Object{});
    const std::string& name = *method_name;
    std::optional<Value> reply;
    if (name == "ping") {
        reply = success(*id, json::object());
    } else if (name == "initialize") {
        reply = success(*id, initialize(params));
    } else if (name == "tools/list") {
        reply = success(*id, json{{"tools", tools()}});
    } else if (name == "tools/call") {
        auto result = call_tool(credential_path, params);
        if (!result) return error(*id, codes::invalid_params, sentences::invalid_arguments);
        reply = success(*id, *result);
    } else {
        return error(*id, codes::method_not_found, sentences::method_not_found);
    }
    // Only a value deeper than the reader allows fails to convert.
    if (!reply) return std::unexpected(std::string(sentences::encoding_failed));
    return reply;
}

std::unexpected<std::string> unverified() {
    return std::unexpected(std::string(sentences::image_unverified));
}

// No component of the absolute path, the file included, is a symbolic link
// or beyond examination.
bool no_link_on_path(const std::filesystem::path& path) {
    // lstat reports on the last component only and follows links in those before it, so each level
    // needs its own look. For /a/b.png it examines /a/b.png and then /a, and stops at the root.
    for (std::filesystem::path at = path; at != at.root_path(); at = at.parent_path()) {
        struct stat metadata {};
        if (::lstat(at.c_str(), &metadata) != 0 || S_ISLNK(metadata.st_mode)) return false;
    }
    return true;
}

const json& field(const json& object, std::string_view key) {
    return torvi::json::member(object, key);
}

// A non-negative integer written as one: 1.0 and true are not.
std::optional<std::uint64_t> exact_integer(const json& value) {
    // Integers may be held as signed or unsigned, so both forms are accepted; a negative one falls
    // through to no value.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Reads four bytes, most significant first: 00 00 01 00 gives 256. The cast keeps bytes of 0x80
// and above from being sign-extended, and the caller makes sure that four bytes exist at that
// position.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i)
        word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
    return word;
}

}  // namespace

Value error(const Value& id, int code, std::string_view message) {
    return Value(Value::Object{
        {"error", Value(Value::Object{{"code", Value(static_cast<std::int64_t>(code))},
                                      {"message", Value(std::string(message))}})},
        {"id", id},
        {"jsonrpc", "2.0"}});
}

// Works on a copy so that the caller's reply keeps its order. The line is checked as UTF-8 before
// any of it is written, so a bad reply puts nothing on the output. A client that does not take the
// line within the reply budget causes a failure, which ends the server.
std::expected<void, std::string> send(const Value& reply) {
    Value sorted = reply;
    sort_keys(sorted);
    torvi::json::StringSink sink;
    torvi::json::write_value(sink, sorted);
    std::string line = sink.take();
    if (!torvi::unicode::is_valid_utf8(line))
        return std::unexpected(std::string(sentences::encoding_failed));
    line.push_back('\n');
    // Standard output is written straight to its descriptor, so a written line is flushed.
    if (!transport::write_all(STDOUT_FILENO, line, transport::Clock::now() + kReplyBudget))
        return std::unexpected(std::string(sentences::output_unavailable));
    return {};
}

// Turns a tool reply that points to an image file into a text item and an image item. Every
// mismatch gives the same sentence, so the client does not learn which check failed.
std::expected<json, std::string> image_content(json result) {
    if (!result.is_object() || !result.contains("image_transfer")) return unverified();
    // The transfer is taken out of the reply before anything is dumped, so the file's path does
    // not reach the client. Only the image description is put back at the end.
    const json transfer = std::move(result["image_transfer"]);
    result.erase("image_transfer");
    if (!transfer.is_object() || !transfer.contains("path") || !transfer["path"].is_string() ||
        !transfer.contains("image") || !transfer["image"].is_object())
        return unverified();
    const std::string path = transfer["path"].get<std::string>();
    const json& image = transfer["image"];
    if (path.empty() || path.front() != '/') return unverified();
    // An empty optional is unequal to any number, so a missing or wrongly typed field is refused
    // by the same comparison. The length, width and height checks are just as strict.
    if (!torvi::json::text_equals(field(image, "mime_type"), "image/png") ||
        exact_integer(field(image, "media_version")) != 1u)
        return unverified();
    if (!transport::check_parent(path) || !no_link_on_path(path)) return unverified();

    // Non-blocking, so a named pipe in the file's place is refused instead of waited on.
    torvi_control::FileHandle file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return unverified();
    struct stat metadata {};
    // Examines the opened descriptor rather than the path, so the answer holds for the very file
    // that is read below, even if the name is changed meanwhile.
    if (::fstat(file.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) ||
        !transport::private_node(metadata))
        return unverified();
    const auto byte_length = exact_integer(field(image, "byte_length"));
    // The size limit is applied before the buffer is allocated from this number.
    if (!byte_length || *byte_length != static_cast<std::uint64_t>(metadata.st_size) ||
        *byte_length > kMaxImageFile)
        return unverified();
    // The extra byte reveals a file that grew after it was examined: with 100 bytes declared the
    // buffer holds 101, and reading 101 fails the length check. A file that shrank ends early and
    // fails it too.
    std::string bytes(static_cast<std::size_t>(*byte_length) + 1, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unverified();
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    if (used != *byte_length || used < kMinPng) return unverified();
    // The minimum length checked above guarantees that these positions exist.
    if (std::string_view(bytes).substr(0, 8) != kPngSignature ||
        std::string_view(bytes).substr(12, 4) != "IHDR")
        return unverified();
    // The digest is taken over the same bytes in memory that are encoded below, so the file is not
    // read a second time.
    const json& digest = field(image, "sha256");
    if (!digest.is_string() || digest.get<std::string>() != torvi::crypto::sha256_hex(bytes))
        return unverified();
    // Width starts at byte 16 and height at byte 20, and both must equal the description that goes
    // to the client with the image.
    if (exact_integer(field(image, "width")) != big_endian(bytes, 16) ||
        exact_integer(field(image, "height")) != big_endian(bytes, 20))
        return unverified();
    file.reset();

    result["image"] = image;
    return json::array({text_item(torvi::json::dump(result)),
                        {{"data", torvi::crypto::base64_encode(bytes)},
                         {"mimeType", "image/png"},
                         {"type", "image"}}});
}

// Runs until the input ends, which is a normal finish. A reply that cannot be encoded or written
// ends it with that failure.
std::expected<void, std::string> mcp(std::string_view credential_path) {
    transport::LineReader input(STDIN_FILENO);
    for (;;) {
        // There is no deadline here, since a client may stay silent for as long as it likes
        // between messages.
        auto line = input.read_line(kMaxMessage, std::nullopt);
        if (!line) {
            // Whether this last reply could be written changes nothing: the server stops.
            (void)send(error(Value(), codes::invalid_request, sentences::frame_limit));
            return {};
        }
        if (!*line) return {};
        const auto reply = answer(credential_path, **line);
        if (!reply) return std::unexpected(reply.error());
        // A notification has no reply, so the loop goes straight to the next line.
        if (!*reply) continue;
        if (auto sent = send(**reply); !sent) return sent;
    }
}

}  // namespace torvi_bridge::protocol
