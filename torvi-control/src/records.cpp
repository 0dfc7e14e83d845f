/*
 * Builds the two forms of a response, parses the JSON records and loads an endpoint from an open
 * file. Loading applies its checks in a fixed order: size first, then JSON form, then the form of
 * the capability, each failure giving its own kind of sentence.
 */
#include "torvi/control/records.h"

#include <unistd.h>

#include <cerrno>

#include "torvi/control/sentences.h"
#include "torvi/crypto/random.h"

namespace torvi_control {
namespace {

constexpr std::size_t kMaxEndpointFile = 4096;

bool hexadecimal_capability(std::string_view capability) {
    // The length must match exactly, so an empty or shortened capability is refused before its
    // characters are looked at.
    if (capability.size() != kCapabilityLength) return false;
    for (char c : capability) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

}  // namespace

Response Response::success(JsonValue value) {
    // A success carries a value and no error; failure() fills them the other way round.
    return Response{true, std::move(value), std::nullopt};
}

Response Response::failure(std::string_view code, std::string_view message) {
    return Response{false, std::nullopt, ControlError{std::string(code), std::string(message)}};
}

std::expected<std::string, std::string> random_capability() {
    auto secret = torvi::crypto::random_secret_hex();
    if (!secret) return std::unexpected(std::string(sentences::unavailable));
    return std::move(*secret);
}

torvi::json::Read<Endpoint> read_endpoint(std::string_view text) {
    return torvi::json::read_text<Endpoint>(text);
}

torvi::json::Read<Envelope> read_envelope(std::string_view text) {
    return torvi::json::read_text<Envelope>(text);
}

torvi::json::Read<Response> read_response(std::string_view text) {
    return torvi::json::read_text<Response>(text);
}

// Takes over the file and reads from its current position, so the caller must not have read from
// it before.
std::expected<Endpoint, std::string> decode_endpoint(FileHandle file) {
    // One byte more than allowed tells an oversized file from one at the limit.
    std::string content(kMaxEndpointFile + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        // An interrupted read has delivered nothing and is simply repeated; a short read advances
        // filled and the loop goes on.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::string(sentences::unavailable));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    file.reset();
    // A file of 4096 bytes stops at end of file with filled at 4096 and passes; one of 5000 fills
    // all 4097 bytes and is refused.
    if (filled > kMaxEndpointFile) return std::unexpected(std::string(sentences::privacy));
    content.resize(filled);
    auto endpoint = read_endpoint(content);
    if (!endpoint) return std::unexpected(std::string(sentences::invalid_endpoint));
    if (!hexadecimal_capability(endpoint->capability))
        return std::unexpected(std::string(sentences::privacy));
    return std::move(*endpoint);
}

}  // namespace torvi_control
