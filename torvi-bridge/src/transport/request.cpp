/*
 * Sends one operation to the local server over a Unix socket and returns the `result` of its
 * reply. `request` reads the credential file, checks the socket node it names, connects, and
 * checks who is listening before it writes the line that carries the capability. That order
 * matters: nothing is sent until the file, the node and the listener have each been found to
 * belong to this user. The deadline bounds the connection, the write and the reply. Callers get
 * one of a few fixed sentences on failure, not the cause.
 */
#include "torvi_bridge/transport/request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "torvi/control/deadline_io.h"
#include "torvi/control/file_handle.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"
#include "torvi/platform/peer_credentials.h"
#include "torvi_bridge/transport/sentences.h"

namespace torvi_bridge::transport {
namespace {

std::unexpected<std::string> unavailable() {
    return std::unexpected(std::string(sentences::unavailable));
}

std::expected<Credential, std::string> read_credential(std::string_view path) {
    if (path.empty() || path.front() != '/') return unavailable();
    if (auto checked = check_parent(path); !checked) return std::unexpected(checked.error());
    // Non-blocking, so a named pipe in its place is refused instead of waited on.
    torvi_control::FileHandle file(
        ::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return unavailable();
    struct stat metadata {};
    // `fstat` looks at the opened file and not at its path, so the file checked is the file read
    // even if the name is replaced meanwhile.
    if (::fstat(file.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) ||
        !private_node(metadata))
        return unavailable();
    std::string bytes;
    char block[4096];
    // Reads up to one byte beyond the limit, which tells a file of exactly the permitted size from
    // a longer one without relying on the size in its metadata.
    while (bytes.size() <= kMaxCredentialFile) {
        const std::size_t room = std::min(sizeof block, kMaxCredentialFile + 1 - bytes.size());
        const ssize_t got = ::read(file.get(), block, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unavailable();
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    if (bytes.size() > kMaxCredentialFile) return unavailable();
    auto credential = torvi::json::read_text<Credential>(bytes);
    if (!credential || credential->capability.size() < kMinCapability) return unavailable();
    return std::move(*credential);
}

// `lstat` does not follow links, so a symbolic link to a socket is refused.
std::expected<void, std::string> check_socket(const std::string& socket_path) {
    if (auto checked = check_parent(socket_path); !checked) return checked;
    struct stat metadata {};
    if (::lstat(socket_path.c_str(), &metadata) != 0 || !S_ISSOCK(metadata.st_mode) ||
        !private_node(metadata))
        return unavailable();
    return {};
}

// Both strings go through `write_string`, so quotes or line feeds inside them are escaped and the
// only raw line feed is the one that ends the request.
std::string request_line(const Credential& credential, std::string_view operation,
                         const nlohmann::json& payload) {
    torvi::json::StringSink sink;
    sink.append(std::string_view(R"({"capability":)"));
    torvi::json::write_string(sink, credential.capability);
    sink.append(std::string_view(R"(,"operation":)"));
    torvi::json::write_string(sink, operation);
    sink.append(std::string_view(R"(,"payload":)"));
    torvi::json::write_value(sink, payload);
    sink.append(std::string_view("}\n"));
    return sink.take();
}

}  // namespace

// 077 covers every permission of group and others: mode 0600 leaves 0 and passes, 0640 leaves 040
// and fails.
bool private_node(const struct stat& metadata) {
    return metadata.st_uid == ::geteuid() && (metadata.st_mode & 077) == 0;
}

std::expected<Clock::duration, std::string> remaining(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return unavailable();
    return left;
}

// A bare file name has no parent part and is refused, as is a parent that is itself a symbolic
// link.
std::expected<void, std::string> check_parent(std::string_view path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return unavailable();
    struct stat metadata {};
    if (::lstat(parent.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode) ||
        !private_node(metadata))
        return unavailable();
    return {};
}

std::expected<void, std::error_code> write_all(int descriptor, std::string_view bytes,
                                               std::optional<Deadline> deadline) {
    while (!bytes.empty()) {
        if (auto waited = ready(descriptor, POLLOUT, deadline); !waited)
            return std::unexpected(waited.error());
        const std::size_t size = std::min(bytes.size(), kMaxWrite);
        // `MSG_NOSIGNAL` turns a closed peer into an EPIPE error in place of a signal that would
        // end the process. `MSG_DONTWAIT` makes a full buffer return EAGAIN, so the waiting is
        // done in `ready`, where the deadline applies.
        ssize_t put = ::send(descriptor, bytes.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // `send` works on sockets only; for a pipe or a file the same bytes go through `write`.
        if (put < 0 && errno == ENOTSOCK) put = ::write(descriptor, bytes.data(), size);
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (put < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        // No progress without an error would otherwise repeat the loop for ever.
        if (put == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

std::expected<nlohmann::json, std::string> request(std::string_view credential_path,
                                                   std::string_view operation,
                                                   nlohmann::json payload, Deadline deadline) {
    auto credential = read_credential(credential_path);
    if (!credential) return std::unexpected(credential.error());
    if (auto checked = check_socket(credential->socket_path); !checked)
        return std::unexpected(checked.error());
    const std::string line = request_line(*credential, operation, payload);
    if (line.size() > kMaxRequestLine) return std::unexpected(std::string(sentences::too_large));

    if (!remaining(deadline)) return unavailable();
    auto socket = torvi_control::connect_deadline(credential->socket_path, deadline);
    if (!socket) return unavailable();
    // Only the node was checked so far: the listener itself must be ours too.
    const auto peer = torvi::platform::peer_uid(socket->get());
    if (!peer || *peer != torvi::platform::current_uid()) return unavailable();
    if (!write_all(socket->get(), line, deadline)) return unavailable();

    LineReader reader(socket->get());
    auto reply = reader.read_line(kMaxReplyLine, deadline);
    // Covers both a failed read and an end of stream before any byte.
    if (!reply || !*reply) return unavailable();
    auto parsed = torvi::json::parse(**reply);
    if (!parsed) return unavailable();
    const nlohmann::json value = torvi::json::to_nlohmann(*parsed);
    // A reply that is not an object takes the `end` value, so it is rejected together with an `ok`
    // that is absent, not a boolean or false.
    const auto ok = value.is_object() ? value.find("ok") : value.end();
    if (ok == value.end() || !ok->is_boolean() || !ok->get<bool>())
        return std::unexpected(std::string(sentences::rejected));
    // A null `result` is returned as null; only an absent one counts as a failure.
    const auto result = value.find("result");
    if (result == value.end()) return unavailable();
    return *result;
}

}  // namespace torvi_bridge::transport
