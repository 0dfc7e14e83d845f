/*
 * Carries out one request as a chain of steps, where the first failure ends the call with its own
 * error. The endpoint file is located, checked and decoded, then the socket it names is checked
 * and the envelope encoded, all before connecting, so a bad endpoint or an oversized request never
 * reaches the server. One deadline, taken at the start, is shared by connect, write and read. The
 * file steps use up that time too but are not cut short by it.
 */
#include "torvi/control/client.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "frame.h"
#include "reply.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/private_paths.h"
#include "torvi/control/sentences.h"
#include "torvi/platform/peer_credentials.h"

namespace torvi_control {
namespace {

std::unexpected<RequestError> request_failed(std::string_view sentence) {
    return std::unexpected(RequestError(Failed(sentence)));
}

std::span<const std::byte> bytes_of(const auto& container) {
    return std::as_bytes(std::span(container.data(), container.size()));
}

}  // namespace

// The comparisons match because connect_deadline reports errno in the generic category. A connect
// that ran out of time also ends as the unavailable sentence.
RequestError connect_error(std::error_code error) {
    if (error == std::errc::operation_not_permitted || error == std::errc::permission_denied)
        return AccessDenied{};
    return Failed(sentences::unavailable);
}

std::expected<Response, RequestError> request(std::string_view endpoint_path,
                                              const Request& request) {
    return torvi_control::request(endpoint_path, request, kRequestDeadline);
}

std::expected<Response, RequestError> request(std::string_view endpoint_path,
                                              const Request& request,
                                              std::chrono::steady_clock::duration budget) {
    const Deadline deadline = Clock::now() + budget;

    Endpoint endpoint;
    {
        auto located = endpoint_directory(endpoint_path, false);
        if (!located) return request_failed(located.error());
        auto file = located->first.open(located->second, O_RDONLY);
        if (!file) return request_failed(sentences::unavailable);
        struct stat metadata {};
        // The check looks at the opened descriptor, not the name, so the file that passes is the
        // one decoded below even if the name is replaced meanwhile.
        if (::fstat(file->get(), &metadata) != 0 || !private_file(metadata))
            return request_failed(sentences::privacy);
        auto decoded = decode_endpoint(std::move(*file));
        if (!decoded) return request_failed(decoded.error());
        endpoint = std::move(*decoded);
    }
    if (auto checked = socket_is_private(endpoint.socket_path); !checked)
        return request_failed(checked.error());

    auto encoded = encode_bounded(Envelope{endpoint.capability, request}, frame::kMaxRequest);
    if (!encoded) return request_failed(sentences::request_size);

    auto connection = connect_deadline(endpoint.socket_path, deadline);
    if (!connection) return std::unexpected(connect_error(connection.error()));
    auto peer = torvi::platform::peer_uid(connection->get());
    // This must come before the write, since the frame carries the capability.
    if (!peer || *peer != torvi::platform::current_uid()) return request_failed(sentences::privacy);

    // The frame in one write, so that the server reads it in one go. From here on the server
    // may have received and carried out the operation.
    const auto prefix = frame::encode_length(static_cast<std::uint32_t>(encoded->size()));
    // The prefix goes in after encode_bounded has applied its limit, so the limit counts the body
    // alone, as does the encoded length.
    encoded->insert(encoded->begin(), prefix.begin(), prefix.end());
    if (!write_deadline(connection->get(), bytes_of(*encoded), deadline))
        return request_failed(sentences::incomplete_response);
    return read_reply(connection->get(), deadline);
}

}  // namespace torvi_control
