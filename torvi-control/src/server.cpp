#include "torvi/control/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "serve.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/private_paths.h"
#include "torvi/control/sentences.h"
#include "torvi/crypto/random.h"
#include "torvi/platform/local_listener.h"
#include "torvi/platform/peer_credentials.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/socket_directory.h"
#include "torvi/platform/task_set.h"
#include "torvi/platform/timer.h"

namespace torvi_control {
namespace asio = boost::asio;
using torvi::platform::PrivateDirectory;
using torvi::platform::Task;

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(200);
constexpr int kListenBacklog = 64;

std::unexpected<BindFailure> bind_failed(std::string_view sentence, std::error_code cause = {}) {
    return std::unexpected(BindFailure{std::string(sentence), cause});
}

std::unexpected<BindFailure> bind_failed(std::string sentence) {
    return std::unexpected(BindFailure{std::move(sentence), {}});
}

// A directory that takes no new bytes: full, over quota or read-only. Neither ownership nor
// modes are at fault, so it is no privacy failure.
bool unwritable(std::error_code error) {
    return error == std::errc::no_space_on_device || error.value() == EDQUOT ||
           error == std::errc::read_only_file_system || error == std::errc::permission_denied;
}

// Why `name` could not be made or opened for writing in the checked directory. Refused access
// to a file that exists is its own mode's doing; to a new file, the folder's.
std::unexpected<BindFailure> open_failed(const PrivateDirectory& directory, std::string_view name,
                                         std::error_code error) {
    if (error == std::errc::permission_denied && directory.inspect(name)) return bind_failed(sentences::privacy);
    if (unwritable(error)) return bind_failed(sentences::unavailable, error);
    return bind_failed(sentences::privacy);
}

// The last system error, for a write, fsync or rename that failed.
std::error_code errno_now() { return {errno, std::generic_category()}; }

// True when something accepts (or holds queued) connections at `socket_path`.
// A blocking connect bounded by the probe limit, on the blocking pool: Linux
// refuses a non-blocking connect to a full backlog at once, which would make a
// busy owner look stale.
bool probe_answers(const std::string& socket_path) {
    auto connected = connect_deadline(socket_path, Clock::now() + kProbeLimit);
    return connected.has_value() || connected.error() == std::errc::timed_out;
}

Task<bool> owner_answers(std::string socket_path) {
    // Built outside the co_await expression: g++ 12 frees temporaries of a
    // lambda made inside one twice.
    std::move_only_function<bool()> probe = [socket_path] { return probe_answers(socket_path); };
    auto outcome = co_await torvi::platform::run_blocking<bool>(
        std::move(probe), std::string(sentences::unavailable));
    // No answer from the pool: assume a live owner rather than replace it.
    co_return outcome.value_or(true);
}

// A listening socket at `path`, mode 0600, or a sentence.
std::expected<FileHandle, BindFailure> listen_at(const std::string& path) {
    auto listening = torvi::platform::listen_private(path, kListenBacklog);
    if (!listening)
        return bind_failed(listening.error() == torvi::platform::ListenStep::protect
                               ? sentences::privacy
                               : sentences::unavailable);
    return FileHandle(*listening);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

struct EndpointIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    // Held open for the server's life: an unlinked file's inode number could
    // otherwise be reused by a later owner's endpoint and pass for ours.
    FileHandle pin;
};

// Publishes `endpoint` as `name` by renaming a complete temporary file over it.
std::expected<EndpointIdentity, BindFailure> write_endpoint(const PrivateDirectory& directory,
                                                            const std::string& name,
                                                            const Endpoint& endpoint) {
    auto suffix = torvi::crypto::random_secret_hex();
    if (!suffix) return bind_failed(sentences::unavailable);
    std::string temporary = ".endpoint-" + *suffix;
    auto file = directory.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return open_failed(directory, temporary, file.error());

    auto written = [&]() -> std::expected<EndpointIdentity, BindFailure> {
        std::string text = encode(endpoint);
        if (!write_all(file->get(), text)) return bind_failed(sentences::unavailable, errno_now());
        if (::fsync(file->get()) != 0) return bind_failed(sentences::unavailable, errno_now());
        struct stat metadata {};
        if (::fstat(file->get(), &metadata) != 0) return bind_failed(sentences::unavailable);
        if (auto renamed = directory.rename(temporary, name); !renamed)
            return bind_failed(sentences::unavailable, renamed.error());
        return EndpointIdentity{metadata.st_dev, metadata.st_ino, FileHandle()};
    }();
    if (!written) {
        file->reset();
        (void)directory.unlink(temporary);
        return written;
    }
    written->pin = std::move(*file);
    return written;
}

}  // namespace

struct Server::impl {
    // Declared first so that it is removed last, after everything below.
    torvi::platform::SocketDirectory socket_directory;
    asio::local::stream_protocol::acceptor listener;
    std::string capability;
    std::string socket_path;
    std::string endpoint_name;
    std::shared_ptr<FileHandle> lock;
    PrivateDirectory directory;
    EndpointIdentity endpoint_identity;

    ~impl() {
        // Leave the endpoint alone when a later owner has replaced it. Compared through what
        // is already open, since a process out of descriptors must still remove its own.
        auto current = directory.inspect(endpoint_name);
        if (current && current->st_dev == endpoint_identity.device &&
            current->st_ino == endpoint_identity.inode)
            (void)directory.unlink(endpoint_name);
        boost::system::error_code ignored;
        listener.close(ignored);
        // The lock itself is released when the last connection lets go of it too.
        lock.reset();
    }
};

Server::Server(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

const std::string& Server::socket_path() const {
    return impl_->socket_path;
}

// What binding holds once the lock is taken and the old endpoint looked at.
struct Server::Claim {
    PrivateDirectory directory;
    std::string endpoint_name;
    FileHandle lock;
    // The socket of a previous endpoint that may still have a live owner.
    std::optional<std::string> previous_socket;
};

std::expected<Server::Claim, BindFailure> Server::claim(std::string_view endpoint_path) {
    auto located = endpoint_directory(endpoint_path, true);
    if (!located) return bind_failed(std::move(located.error()));
    Claim claim{std::move(located->first), std::move(located->second), FileHandle(), std::nullopt};

    const std::string lock_name = claim.endpoint_name + ".lock";
    auto lock_file = claim.directory.open(lock_name, O_RDWR | O_CREAT, 0600);
    if (!lock_file) return open_failed(claim.directory, lock_name, lock_file.error());
    struct stat lock_metadata {};
    if (::fstat(lock_file->get(), &lock_metadata) != 0 || !private_file(lock_metadata))
        return bind_failed(sentences::privacy);
    if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0)
        return bind_failed(sentences::running_owner);
    claim.lock = std::move(*lock_file);

    auto existing = claim.directory.open(claim.endpoint_name, O_RDONLY);
    if (!existing) {
        if (existing.error() != std::errc::no_such_file_or_directory)
            return bind_failed(sentences::privacy);
        return claim;
    }
    struct stat metadata {};
    if (::fstat(existing->get(), &metadata) != 0) return bind_failed(sentences::privacy);
    if (auto checked = private_file(metadata); !checked) return bind_failed(std::move(checked.error()));
    // A damaged endpoint stops binding until someone removes it.
    auto previous = decode_endpoint(std::move(*existing));
    if (!previous) return bind_failed(std::move(previous.error()));
    // A socket that is not private cannot be a live owner of ours: stale.
    if (socket_is_private(previous->socket_path)) claim.previous_socket = previous->socket_path;
    return claim;
}

std::expected<std::unique_ptr<Server::impl>, BindFailure> Server::publish(
    Claim& claim, const torvi::platform::Executor& executor) {
    // Also removes the socket directories that killed servers left, whatever their endpoint.
    auto socket_directory = torvi::platform::SocketDirectory::create("/tmp", "torvi-control-");
    if (!socket_directory) {
        return bind_failed(socket_directory.error() == torvi::platform::FileError::protect_failed
                               ? sentences::privacy
                               : sentences::unavailable);
    }

    std::string socket_path = socket_directory->path().string() + "/control.sock";
    auto listening = listen_at(socket_path);
    if (!listening) return std::unexpected(listening.error());

    auto capability = random_capability();
    if (!capability) return bind_failed(std::move(capability.error()));
    auto identity =
        write_endpoint(claim.directory, claim.endpoint_name, Endpoint{socket_path, *capability});
    if (!identity) return std::unexpected(identity.error());

    asio::local::stream_protocol::acceptor listener(executor);
    boost::system::error_code error;
    listener.assign(asio::local::stream_protocol(), listening->get(), error);
    if (error) return bind_failed(sentences::unavailable);
    listening->release();

    return std::unique_ptr<impl>(new impl{std::move(*socket_directory), std::move(listener),
                                          std::move(*capability), std::move(socket_path),
                                          std::move(claim.endpoint_name),
                                          std::make_shared<FileHandle>(std::move(claim.lock)),
                                          std::move(claim.directory), std::move(*identity)});
}

Task<std::expected<Server, BindFailure>> Server::bind(std::string endpoint_path) {
    auto claimed = claim(endpoint_path);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (claimed->previous_socket) {
        bool live = co_await owner_answers(*claimed->previous_socket);
        if (live) co_return bind_failed(sentences::running_owner);
    }
    auto executor = co_await asio::this_coro::executor;
    auto state = publish(*claimed, executor);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return Server(std::move(*state));
}

namespace {

// What is left of a step's `limit` that began at `started`.
torvi::platform::Duration left_of(torvi::platform::Duration limit,
                                  std::chrono::steady_clock::time_point started) {
    return limit - (std::chrono::steady_clock::now() - started);
}

Task<void> serve(Connection connection, std::string capability,
                 std::shared_ptr<const Handler> handler, std::shared_ptr<FileHandle> lock,
                 ServerLimits limits, torvi::platform::Semaphore::Permit permit) {
    using torvi::platform::with_timeout;
    Response response;
    auto peer = torvi::platform::peer_uid(connection.fd());
    if (!peer || *peer != torvi::platform::current_uid()) {
        response = Response::failure(codes::unauthorized, messages::same_user);
    } else {
        // A client sends its frame with the connection: what is there already needs no timer,
        // and the rest waits within what is left of the step's limit.
        const auto started = std::chrono::steady_clock::now();
        RequestReader reader(capability);
        auto read = reader.read_available(connection.fd());
        if (!read) {
            if (Socket* socket = connection.waitable())
                read = co_await with_timeout(left_of(limits.request, started),
                                             reader.read_rest(*socket));
            else
                read = std::unexpected(
                    Response::failure(codes::invalid_request, messages::invalid_request));
        }
        if (!read) {
            response = Response::failure(codes::request_timeout, messages::request_timeout);
        } else if (!*read) {
            response = std::move(read->error());
        } else {
            auto answered = co_await with_timeout(limits.handler, (*handler)(std::move(**read)));
            response = answered
                           ? std::move(*answered)
                           : Response::failure(codes::handler_timeout, messages::handler_timeout);
        }
    }
    const auto writing_started = std::chrono::steady_clock::now();
    ResponseWriter writer(response);
    if (!writer.write_available(connection.fd())) {
        if (Socket* socket = connection.waitable())
            (void)co_await with_timeout(left_of(limits.response, writing_started),
                                        writer.write_rest(*socket));
    }
    connection.close();
    (void)lock;
    (void)permit;
}

}  // namespace

Task<void> Server::run(Server server, Handler handler, ServerLimits limits) {
    auto shared_handler = std::make_shared<const Handler>(std::move(handler));
    torvi::platform::Semaphore slots(kMaxConnections);
    torvi::platform::TaskSet connections;
    auto& state = *server.impl_;
    for (;;) {
        auto permit = co_await slots.acquire();
        if (!permit) co_return;
        connections.prune();
        const std::optional<int> accepted =
            co_await torvi::platform::accept_connection(state.listener);
        if (!accepted) co_return;
        Connection connection(FileHandle(*accepted), state.listener.get_executor());
        connections.tasks.push_back(
            torvi::platform::spawn(serve(std::move(connection), state.capability, shared_handler,
                                         state.lock, limits, std::move(*permit))));
    }
}

}  // namespace torvi_control
