/*
 * Runs a real control server and looks at it from outside: through the files it publishes, the
 * frames it answers and the descriptors it holds. The bind tests arrange what an earlier owner may
 * have left at the endpoint path and check whether bind replaces it, refuses it or reports a
 * running owner. The connection tests start a server, read its socket path and capability, and
 * speak the framed protocol to it, a four-byte length and then JSON. Tests that need a dying or
 * starved server fork before creating a runtime, because a forked child keeps only the calling
 * thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "frame.h"
#include "torvi/control/client.h"
#include "torvi/control/private_paths.h"
#include "torvi/control/sentences.h"
#include "torvi/platform/notify.h"
#include "torvi/platform/timer.h"
#include "torvi/testing/failing_call.h"

namespace torvi_control::server_test {
namespace {

using namespace std::chrono_literals;
using testing::ControlChannel;
using testing::envelope_text;
using testing::exchange_frame;
using testing::frame_of;
using testing::frame_with_length;
using testing::make_directory;
using testing::mode_of;
using testing::read_endpoint_file;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kPrivacy(sentences::privacy);
const std::string kRunningOwner(sentences::running_owner);

// Gives "bound" or the failure's sentence. In calls such as outcome_of(bind()) the server is a
// temporary, so one that did bind is dropped again at the end of that statement.
std::string outcome_of(const std::expected<Server, BindFailure>& bound) {
    return bound ? std::string("bound") : bound.error().sentence;
}

// An endpoint file that names `socket_path`, as a crashed or foreign owner left it.
void leave_endpoint(const std::string& path, const std::string& socket_path, mode_t mode = 0600) {
    // The capability is well formed, 64 hexadecimal digits, so that bind gets past decoding the
    // file and has to judge the socket it names.
    write_file(path, encode(Endpoint{socket_path, std::string(64, 'a')}), mode);
}

using ServerBind = ControlChannel;

TEST_F(ServerBind, PublishesOwnerOnlyFilesAndNoTemporaryFile) {
    auto server = bind();
    ASSERT_TRUE(server) << server.error().sentence;
    auto endpoint = read_endpoint_file(endpoint_path);
    EXPECT_EQ(endpoint.socket_path, server->socket_path());
    EXPECT_EQ(endpoint.capability.size(), 64u);
    EXPECT_EQ(endpoint.capability.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(endpoint.socket_path.starts_with("/tmp/torvi-control-"));
    EXPECT_EQ(fs::path(endpoint.socket_path).filename(), "control.sock");
    // The name keeps the template's length, 20 characters: "torvi-control-" is 14, and six more
    // take the place of the X's.
    EXPECT_EQ(fs::path(endpoint.socket_path).parent_path().filename().string().size(),
              std::string("torvi-control-XXXXXX").size());

    EXPECT_EQ(mode_of(endpoint_path), 0600u);
    EXPECT_EQ(mode_of(endpoint_path + ".lock"), 0600u);
    EXPECT_EQ(mode_of(endpoint.socket_path), 0600u);
    EXPECT_EQ(mode_of(temp / "data/control"), 0700u);
    EXPECT_EQ(mode_of(fs::path(endpoint.socket_path).parent_path()), 0700u);
    EXPECT_TRUE(socket_is_private(endpoint.socket_path));
    // The dot-prefixed name belongs to the temporary file; one left behind would mean that
    // publishing did not finish its last step.
    for (const auto& entry : fs::directory_iterator(temp / "data/control"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".endpoint-")) << entry.path();
}

TEST_F(ServerBind, ASecondBindWhileTheFirstLivesHasARunningOwner) {
    // The first server has to stay in scope, since dropping it would free the lock and remove the
    // endpoint before the second bind.
    auto first = bind();
    ASSERT_TRUE(first);
    std::string before = testing::read_file(endpoint_path);
    EXPECT_EQ(outcome_of(bind()), kRunningOwner);
    // The refused bind must leave the living owner's file byte for byte as it was, or clients
    // would lose the way to that owner.
    EXPECT_EQ(testing::read_file(endpoint_path), before);
}

TEST_F(ServerBind, ReplacesTheEndpointOfACrashedOwner) {
    // The crashed owner's socket node stays behind and refuses connections.
    make_directory(temp / "crashed", 0700);
    { auto gone = testing::listen_at(temp / "crashed/control.sock", 0600); }
    // leave_endpoint writes into this directory before any bind has had the chance to create it,
    // and 0700 is the mode that bind accepts.
    make_directory(temp / "data/control", 0700);
    leave_endpoint(endpoint_path, temp / "crashed/control.sock");

    auto server = bind();
    ASSERT_TRUE(server) << server.error().sentence;
    auto endpoint = read_endpoint_file(endpoint_path);
    EXPECT_NE(endpoint.socket_path, temp / "crashed/control.sock");
    // The old capability was 64 times the letter a, so a new server that carried it over from the
    // stale file would show here.
    EXPECT_NE(endpoint.capability, std::string(64, 'a'));
    // The stale owner's directory is not ours to clean.
    EXPECT_TRUE(fs::exists(temp / "crashed/control.sock"));
}

TEST_F(ServerBind, AnEndpointWhoseSocketStillAcceptsHasARunningOwnerEvenWithTheLockFree) {
    make_directory(temp / "live", 0700);
    // The listening socket must outlive the bind below: once it is closed, its node refuses
    // connections and the case becomes that of a crashed owner.
    auto live = testing::listen_at(temp / "live/control.sock", 0600);
    make_directory(temp / "data/control", 0700);
    leave_endpoint(endpoint_path, temp / "live/control.sock");
    EXPECT_EQ(outcome_of(bind()), kRunningOwner);

    // Busy: its queue is full and nobody accepts. Still a live owner.
    make_directory(temp / "busy", 0700);
    // A backlog of 0 leaves next to no room for waiting connections, so a few connects are enough
    // to fill the queue.
    auto busy = testing::listen_at(temp / "busy/control.sock", 0600, 0);
    std::vector<FileHandle> queued;
    for (int i = 0; i < 4; ++i) {
        // Once the queue is full a connect can only wait, so each attempt gets 50 ms; those that
        // time out are not kept.
        auto connected = connect_deadline(temp / "busy/control.sock", Clock::now() + 50ms);
        if (connected) queued.push_back(std::move(*connected));
    }
    ::unlink(endpoint_path.c_str());
    leave_endpoint(endpoint_path, temp / "busy/control.sock");
    // A connect that finds no room is not a refusal. Taking it for a dead socket would let a
    // second server push out a busy one.
    EXPECT_EQ(outcome_of(bind()), kRunningOwner);
}

TEST_F(ServerBind, RefusesAnEndpointFileItCannotTrust) {
    make_directory(temp / "live", 0700);
    auto live = testing::listen_at(temp / "live/control.sock", 0600);
    // The contents are in order and name a socket that accepts connections. A bind that believed
    // the file would therefore report a running owner, which sets the expected sentences apart
    // from that outcome.
    std::string good = encode(Endpoint{temp / "live/control.sock", std::string(64, 'b')});
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        std::string expected;
    } cases[] = {
        {"mode 0644", [&](const std::string& p) { write_file(p, good, 0644); }, kPrivacy},
        {"two links",
         [&](const std::string& p) {
             // The mode and contents stay right here; the second name raises the link count to 2,
             // and that alone is the reason to refuse.
             write_file(p, good, 0600);
             ::link(p.c_str(), (p + ".second").c_str());
         },
         kPrivacy},
        {"symbolic link",
         [&](const std::string& p) {
             // The link leads to a file that would pass every check if it were opened through the
             // link, so the refusal shows that the link is not followed.
             write_file(temp / "elsewhere.json", good, 0600);
             ::symlink((temp / "elsewhere.json").c_str(), p.c_str());
         },
         kPrivacy},
        {"damaged", [&](const std::string& p) { write_file(p, "{\"socket_path\":", 0600); },
         std::string(sentences::invalid_endpoint)},
        {"short capability",
         [&](const std::string& p) {
             // One digit short of 64. This gives the privacy sentence, while JSON that breaks off,
             // as in the row before, gives invalid_endpoint.
             write_file(p, encode(Endpoint{temp / "live/control.sock", std::string(63, 'b')}),
                        0600);
         },
         kPrivacy},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty directory, so neither the endpoint nor the extra link of
        // the previous one can influence it.
        fs::remove_all(temp / "data/control");
        make_directory(temp / "data/control", 0700);
        c.arrange(endpoint_path);
        // symlink_status does not follow a link, so a link reads as a link. Had bind put a regular
        // file in its place, the comparison after it would see the type change.
        auto before = fs::symlink_status(endpoint_path).type();
        EXPECT_EQ(outcome_of(bind()), c.expected) << c.name;
        EXPECT_EQ(fs::symlink_status(endpoint_path).type(), before) << c.name;
    }
}

TEST_F(ServerBind, ReplacesAnEndpointWhoseSocketIsNotPrivate) {
    make_directory(temp / "open", 0700);
    // The directory is private and the socket accepts, but its mode is 0666. Such a socket does
    // not count as a running owner, so bind goes on and publishes its own endpoint.
    auto open = testing::listen_at(temp / "open/control.sock", 0666);
    make_directory(temp / "data/control", 0700);
    leave_endpoint(endpoint_path, temp / "open/control.sock");
    auto server = bind();
    ASSERT_TRUE(server) << server.error().sentence;
    EXPECT_NE(read_endpoint_file(endpoint_path).socket_path, temp / "open/control.sock");
}

TEST_F(ServerBind, RefusesALinkOnTheWayToTheEndpoint) {
    make_directory(temp / "real", 0700);
    // The target has the right owner and mode 0700, so the refusal comes from the link. The last
    // check makes sure that nothing was written through it either.
    ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "data/control").c_str()), 0);
    EXPECT_EQ(outcome_of(bind()), kPrivacy);
    EXPECT_FALSE(fs::exists(temp / "real/endpoint.json"));
}

TEST_F(ServerBind, DroppingRemovesWhatItPublishedButNotTheLockOrAReplacement) {
    std::string socket_directory;
    {
        auto server = bind();
        ASSERT_TRUE(server);
        // Kept for the checks after the block, when the server and its socket_path() are gone.
        socket_directory = fs::path(server->socket_path()).parent_path();
    }
    EXPECT_FALSE(fs::exists(endpoint_path));
    EXPECT_FALSE(fs::exists(socket_directory));
    // The lock file outlives its owner. Removing it could let two servers each hold a lock on a
    // different file under the same name.
    EXPECT_TRUE(fs::exists(endpoint_path + ".lock"));

    {
        auto server = bind();
        ASSERT_TRUE(server);
        socket_directory = fs::path(server->socket_path()).parent_path();
        // A later owner's file in its place.
        ::unlink(endpoint_path.c_str());
        // The path now names a file the server did not write, so dropping the server has to tell
        // its own file from this one and leave it, while still removing its socket directory.
        write_file(endpoint_path, "theirs", 0600);
    }
    EXPECT_EQ(testing::read_file(endpoint_path), "theirs");
    EXPECT_FALSE(fs::exists(socket_directory));
    // And the lock is free again.
    ::unlink(endpoint_path.c_str());
    // The foreign file is removed first because its text is no endpoint and bind would refuse it.
    // What is left to stop this bind is the lock.
    EXPECT_TRUE(bind());
}

using ServerConnection = ControlChannel;

TEST_F(ServerConnection, AnswersEachFrameOrItsFailure) {
    auto endpoint = start(testing::echo_handler());
    std::string good = envelope_text(endpoint.capability, "status", JsonValue{{"k", 1}});
    // Pad the payload so that the body is exactly the request limit.
    std::string at_limit = envelope_text(endpoint.capability, "status", "");
    // The first text, with an empty payload, gives the size of everything around the payload.
    // Filling in the difference to kMaxRequest lands exactly on the limit, since the quotes are
    // already counted and p needs no escape.
    at_limit = envelope_text(endpoint.capability, "status",
                             std::string(frame::kMaxRequest - at_limit.size(), 'p'));
    ASSERT_EQ(at_limit.size(), frame::kMaxRequest);
    // Only the last digit differs and it is still hexadecimal, so a comparison that stopped early
    // would take this capability for the right one.
    std::string last_changed = endpoint.capability;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    std::string upper = endpoint.capability;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A capability made of digits alone has no letter to raise and would still be valid. Changing
    // its first digit keeps the expected answer "unauthorized" in that case too.
    if (upper == endpoint.capability) upper[0] = '0' == upper[0] ? '1' : '0';
    std::string extra_key = good;
    // The text ends in three braces: payload, request, envelope. Inserting before the last one
    // adds the key to the envelope; two places from the end, as done below, adds it to the
    // request.
    extra_key.insert(extra_key.size() - 1, ",\"extra\":1");
    std::string extra_inner = good;
    extra_inner.insert(extra_inner.size() - 2, ",\"extra\":1");

    // Frames that cannot be read as an envelope give invalid_request, and only a readable one gets
    // as far as the capability, whose failure is unauthorized. A length above the limit has its
    // own code and is answered although no body follows it.
    struct Case {
        const char* name;
        std::string bytes;
        std::string code;  // empty: the echo
        std::string_view message = {};
    } cases[] = {
        {"good", frame_of(good), ""},
        {"body at the limit", frame_of(at_limit), ""},
        {"length 0", frame_with_length(0, ""), "invalid_request", messages::invalid_request},
        {"length above the limit", frame_with_length(frame::kMaxRequest + 1, ""),
         "request_too_large", messages::request_too_large},
        {"short prefix", std::string("\0\0", 2), "invalid_request", messages::invalid_request},
        {"short body", frame_with_length(100, "{}"), "invalid_request", messages::invalid_request},
        {"not JSON", frame_of("{nope"), "invalid_request", messages::invalid_request},
        {"additional key", frame_of(extra_key), "invalid_request", messages::invalid_request},
        {"additional key in request", frame_of(extra_inner), "invalid_request",
         messages::invalid_request},
        {"capability differs at its end", frame_of(envelope_text(last_changed, "status", nullptr)),
         "unauthorized", messages::capability_invalid},
        {"capability in upper case", frame_of(envelope_text(upper, "status", nullptr)),
         "unauthorized", messages::capability_invalid},
    };
    for (auto& c : cases) {
        std::string bytes = c.bytes;
        // A short frame is followed by closing our side, so the server sees the end.
        auto response = [&] {
            auto connection = connect_deadline(endpoint.socket_path, Clock::now() + 5s);
            // EXPECT and not ASSERT, because ASSERT contains a plain return and this lambda
            // returns a value.
            EXPECT_TRUE(connection);
            (void)write_deadline(connection->get(),
                                 std::as_bytes(std::span(bytes.data(), bytes.size())),
                                 Clock::now() + 5s);
            ::shutdown(connection->get(), SHUT_WR);
            std::array<unsigned char, 4> prefix{};
            EXPECT_TRUE(read_deadline(connection->get(), std::as_writable_bytes(std::span(prefix)),
                                      Clock::now() + 5s));
            // The prefix says how long the body is, so the next read knows how many bytes to wait
            // for.
            std::string body(frame::decode_length(prefix), '\0');
            EXPECT_TRUE(read_deadline(connection->get(),
                                      std::as_writable_bytes(std::span(body.data(), body.size())),
                                      Clock::now() + 5s));
            return read_response(body);
        }();
        ASSERT_TRUE(response) << c.name;
        if (c.code.empty()) {
            EXPECT_TRUE(response->ok) << c.name;
            EXPECT_EQ((*response->result)["operation"], "status") << c.name;
        } else {
            // Comparing the whole record also pins the message and the absence of a result.
            EXPECT_EQ(*response, Response::failure(c.code, c.message)) << c.name;
        }
    }
}

TEST_F(ServerConnection, AClientTooSlowWithItsFrameTimesOut) {
    auto endpoint = start(testing::echo_handler());
    std::string frame = frame_of(envelope_text(endpoint.capability, "status", nullptr));
    // Both clients run at the same time, each on its own thread, so the test waits about one
    // request limit and not two.
    auto silent =
        std::async(std::launch::async, [&] { return exchange_frame(endpoint.socket_path, ""); });
    auto trickle = std::async(std::launch::async, [&]() -> std::optional<Response> {
        auto connection = connect_deadline(endpoint.socket_path, Clock::now() + 5s);
        if (!connection) return std::nullopt;
        // One byte at a time, with the wait for an answer serving as the pause of up to a second
        // between bytes. The frame holds a capability of 64 characters, so sending all of it would
        // take over a minute. The timeout must therefore cover the whole frame and not start again
        // with each byte.
        for (std::size_t sent = 0; sent < frame.size(); ++sent) {
            auto byte = std::as_bytes(std::span(frame.data() + sent, 1));
            if (!write_deadline(connection->get(), byte, Clock::now() + 1s)) break;
            // Readable means that the server has already replied, so the rest of the frame is not
            // sent.
            if (wait_ready(connection->get(), POLLIN, Clock::now() + 1s)) break;
        }
        std::array<unsigned char, 4> prefix{};
        if (!read_deadline(connection->get(), std::as_writable_bytes(std::span(prefix)),
                           Clock::now() + 5s))
            return std::nullopt;
        std::string body(frame::decode_length(prefix), '\0');
        if (!read_deadline(connection->get(),
                           std::as_writable_bytes(std::span(body.data(), body.size())),
                           Clock::now() + 5s))
            return std::nullopt;
        auto response = read_response(body);
        return response ? std::optional(*response) : std::nullopt;
    });
    auto timeout = Response::failure(codes::request_timeout, messages::request_timeout);
    EXPECT_EQ(silent.get(), timeout);
    EXPECT_EQ(trickle.get(), timeout);
}

TEST_F(ServerConnection, AHandlerPastItsLimitIsStoppedAndAnswered) {
    std::atomic<bool> stopped_cleanly{true};
    auto endpoint = start(
        [&](Request) -> torvi::platform::Task<Response> {
            // The flag starts as true and is cleared on entry, so a handler that never ran would
            // leave it true and fail the last check.
            stopped_cleanly = false;
            co_await torvi::platform::sleep_for(1h);
            stopped_cleanly = true;  // never reached
            co_return Response::success(nullptr);
        },
        ServerLimits{.handler = 100ms});
    auto response = exchange_frame(endpoint.socket_path,
                                   frame_of(envelope_text(endpoint.capability, "slow", nullptr)));
    EXPECT_EQ(response, Response::failure(codes::handler_timeout, messages::handler_timeout));
    // False shows both that the handler was entered and that it did not get past its sleep.
    EXPECT_FALSE(stopped_cleanly);
}

TEST_F(ServerConnection, AResponseAboveOneMebibyteIsReplaced) {
    // {"ok":true,"result":"…","error":null} around the text.
    const std::size_t overhead = std::string(R"({"ok":true,"result":"","error":null})").size();
    auto endpoint = start([&](Request request) -> torvi::platform::Task<Response> {
        // The payload of the request is the number of bytes above the limit. The fixed part is 36
        // bytes, so 0 gives kMaxResponse - 36 characters and a response of exactly kMaxResponse,
        // and 1 gives one byte too many.
        co_return Response::success(
            std::string(frame::kMaxResponse - overhead + request.payload.get<std::size_t>(), 'r'));
    });
    auto fits = exchange_frame(endpoint.socket_path,
                               frame_of(envelope_text(endpoint.capability, "big", 0)));
    ASSERT_TRUE(fits);
    EXPECT_TRUE(fits->ok);
    EXPECT_EQ(fits->result->get<std::string>().size(), frame::kMaxResponse - overhead);
    auto over = exchange_frame(endpoint.socket_path,
                               frame_of(envelope_text(endpoint.capability, "big", 1)));
    // The client receives a well-formed failure in place of the long result, not a cut-off frame.
    EXPECT_EQ(over, Response::failure(codes::response_too_large, messages::response_too_large));
}

TEST_F(ServerConnection, ServesAtMostEightConnectionsAtOnce) {
    std::atomic<int> entered{0};
    torvi::platform::Notify release;
    auto endpoint = start([&](Request) -> torvi::platform::Task<Response> {
        // Counts handlers that were ever entered and never goes down, so the ninth shows up as 9
        // even after another has finished.
        ++entered;
        co_await release.wait();
        co_return Response::success(nullptr);
    });
    std::string frame = frame_of(envelope_text(endpoint.capability, "wait", nullptr));
    std::vector<std::future<std::optional<Response>>> clients;
    // Nine clients, one more than the server takes at once. They run on threads of their own
    // because each blocks until its handler is released.
    for (int i = 0; i < 9; ++i)
        clients.push_back(std::async(std::launch::async,
                                     [&] { return exchange_frame(endpoint.socket_path, frame); }));
    // Waits up to two seconds (200 times 10 ms) for the count to arrive, then 200 ms more. Without
    // the second wait a ninth handler entering slightly late would go unnoticed.
    auto settle = [&](int expected) {
        for (int i = 0; i < 200 && entered < expected; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        return entered.load();
    };
    EXPECT_EQ(settle(8), 8);
    // Letting one handler finish frees one place, and the ninth connection moves into it.
    release.notify();
    EXPECT_EQ(settle(9), 9);
    // Of the nine handlers entered one has been released, which leaves eight to wake. The futures
    // below would otherwise block on clients that are still waiting.
    for (int i = 0; i < 8; ++i) release.notify(), std::this_thread::sleep_for(20ms);
    for (auto& client : clients) {
        auto response = client.get();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->ok);
    }
}

// Open descriptors of this process.
rlim_t open_descriptors() {
    rlim_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

// Lowers the soft descriptor limit for the scope.
class DescriptorLimit {
  public:
    // The limit applies to new descriptors; those already open stay usable. Only the soft value is
    // lowered, because an unprivileged process may raise it again up to the hard limit, which the
    // destructor relies on.
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would put the saved limit back as soon as it went out of scope, while the original
    // still counted on the lower one.
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    struct rlimit saved_ {};
};

// Takes a socket that already exists, so that a test can connect while no new descriptor can be
// made. The address starts zeroed and at most its size less one is copied, which keeps a
// terminating zero.
bool connect_to(int fd, const std::string& socket_path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The length of the response frame that arrives on `fd` within five seconds; none otherwise.
std::optional<std::uint32_t> response_length(int fd) {
    struct pollfd ready {fd, POLLIN, 0};
    unsigned char header[4];
    if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
    // The length is sent with its highest byte first: 0, 0, 1, 2 gives 258. The first byte is
    // widened before its shift because a value of 128 or more shifted by 24 does not fit a signed
    // int; the other shifts do.
    return (std::uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
}

TEST_F(ServerConnection, RunningOutOfDescriptorsPausesAcceptingUntilOneIsFree) {
    // The holding connection below sends no request, so a short request limit would end it during
    // the test and free the descriptor it is meant to occupy.
    auto endpoint = start(testing::echo_handler(), ServerLimits{.request = 10s});
    const std::string frame = frame_of(envelope_text(endpoint.capability, "ping", nullptr));
    // Exchanges first: the sanitizers' runtime opens what it needs while descriptors are free,
    // and checks the types of the server's timed waits (a frame sent in two pieces ends one)
    // while it can still open the pipe that its check of a type not seen before needs.
    ASSERT_TRUE(exchange_frame(endpoint.socket_path, frame));
    {
        auto connection = connect_deadline(endpoint.socket_path, Clock::now() + 5s);
        ASSERT_TRUE(connection);
        const auto half = frame.size() / 2;
        ASSERT_TRUE(write_deadline(connection->get(), std::as_bytes(std::span(frame.data(), half)),
                                   Clock::now() + 5s));
        // The pause lets the first half arrive alone, so the server has to wait for the rest.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(write_deadline(connection->get(),
                                   std::as_bytes(std::span(frame.data() + half, frame.size() - half)),
                                   Clock::now() + 5s));
        ASSERT_TRUE(response_length(connection->get()));
    }
    // The clients' sockets exist before the limit, so only the server's side needs new ones.
    int holding = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holding, 0);
    ASSERT_GE(waiting, 0);
    // These stay open until after the last check, so it is the raised limit, and not a closed
    // file, that lets the server accept again.
    std::vector<int> spare;
    {
        // Room for one accepted connection and two more: the sanitizers' memory probe opens a
        // pipe, and while it cannot, a vptr check that misses its cache reports a valid object.
        DescriptorLimit limit(open_descriptors() + 3);
        ASSERT_TRUE(connect_to(holding, endpoint.socket_path));
        // Gives the server time to accept the connection and take its descriptor before the loop
        // below uses up the rest.
        std::this_thread::sleep_for(300ms);
        // Then the last free descriptors go to this test, and the next accept fails for want of one.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
        // Confirms that the loop ended for want of descriptors and not for some other error of
        // open.
        ASSERT_EQ(errno, EMFILE);
        // Connecting and sending succeed without an accept: the kernel queues the connection and
        // buffers the bytes, which wait there until the server can take them.
        ASSERT_TRUE(connect_to(waiting, endpoint.socket_path));
        ASSERT_EQ(::send(waiting, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
        std::this_thread::sleep_for(500ms);
        struct pollfd answered {waiting, POLLIN, 0};
        // poll returns 0 when nothing has arrived and the peer has not closed, so this also shows
        // that the waiting client was not turned away.
        EXPECT_EQ(::poll(&answered, 1, 0), 0) << "no connection is served while none can be accepted";
    }
    // The limit raised again frees room at once.
    EXPECT_TRUE(response_length(waiting)) << "the server accepted again once a descriptor was free";
    for (int fd : spare) ::close(fd);
    ::close(holding);
    ::close(waiting);
}

// Out of descriptors, a server survives its failing accepts and, when it is dropped, still
// removes its endpoint, so that a client is told the channel is unavailable rather than refused
// for privacy by a stale file. Run in a forked child, before this process starts a runtime of its
// own. There every call that would make a descriptor fails with EMFILE from a chosen moment on:
// a descriptor limit would do the same, but would also take the pipe through which the
// sanitizers' vptr check probes memory, and that check then reports valid objects as invalid.
TEST(ServerOutOfDescriptors, SurvivesFailingAcceptsAndStillRemovesItsEndpoint) {
    testing::TempDir temp;
    make_directory(temp / "data", 0700);
    const std::string endpoint_path = temp / "data/control/endpoint.json";
    // The forked child has its own memory, so it hands the socket's path to the parent through
    // this file.
    const std::string socket_path_file = temp / "socket-path";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports by number because a gtest failure recorded in it would not reach the
        // parent. The lambda ends the lifetime of the runtime before _exit, which runs no
        // destructors; temp lies outside and is left to the parent.
        const int result = [&] {
            torvi::platform::Runtime runtime(
                torvi::platform::Runtime::Options{.threads = 1, .blocking_threads = 1});
            auto server = runtime.block_on(Server::bind(endpoint_path));
            if (!server) return 2;
            // The server is moved into its task, so ending the task is what drops it.
            auto task = runtime.spawn(
                Server::run(std::move(*server), testing::echo_handler(), ServerLimits{}));
            const Endpoint endpoint = read_endpoint_file(endpoint_path);
            // The parent removes what a server without descriptors cannot.
            write_file(socket_path_file, endpoint.socket_path, 0600);
            const std::string frame = frame_of(envelope_text(endpoint.capability, "ping", nullptr));
            // An exchange that works beforehand ties the silence seen later to the missing
            // descriptors.
            if (!exchange_frame(endpoint.socket_path, frame)) return 3;
            // Created while sockets can still be made; connecting it later needs no further
            // descriptor.
            const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (waiting < 0) return 4;

            if (!torvi::testing::fail_calls_from_now_on(torvi::testing::out_of_descriptors()))
                return 5;
            // Tries the injected failure itself, since the checks below would prove nothing if
            // descriptors were still to be had.
            if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) return 6;
            if (!connect_to(waiting, endpoint.socket_path)) return 7;
            if (::send(waiting, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(frame.size()))
                return 8;
            std::this_thread::sleep_for(500ms);
            struct pollfd answered {waiting, POLLIN, 0};
            if (::poll(&answered, 1, 0) != 0) return 9;  // no connection can be accepted
            if (task.finished()) return 10;              // but the server goes on
            // Cancelling only asks the task to end. Joining waits for it, so the look at the
            // endpoint comes after the server has been dropped, and descriptors are still refused
            // at that point.
            task.cancel();
            task.join_blocking();
            // ENOENT is required because another error, such as a denied search, would also make
            // the call fail without showing that the file is gone.
            return ::faccessat(AT_FDCWD, endpoint_path.c_str(), F_OK, AT_EACCESS) != 0 &&
                           errno == ENOENT
                       ? 0
                       : 11;
        }();
        ::_exit(result);
    }
    int status = 0;
    // Waiting for the child first means that the file read next is complete.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string socket_path = testing::read_file(socket_path_file);
    ASSERT_FALSE(socket_path.empty());
    // The cleanup comes before the checks of the child's status, as a failed ASSERT returns at
    // once and would leave the directory in /tmp.
    fs::remove_all(fs::path(socket_path).parent_path());
    // A child ended by a signal has no exit code to read; one that exited returns the number of
    // the step that failed.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(endpoint_path));
    EXPECT_TRUE(fs::exists(endpoint_path + ".lock"));
    // The client's view of the result: with the endpoint file gone it is told that the channel is
    // unavailable.
    auto answered = request(endpoint_path, Request{"ping", nullptr}, 5s);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), RequestError(Failed(sentences::unavailable)));
}

// A killed server cannot remove its socket directory. The next server to bind removes it, whether
// it binds the same endpoint or another, and leaves a live server's alone. The killed one runs in
// a forked child, before this process starts a runtime of its own.
TEST(ServerKilled, TheNextBindRemovesTheSocketDirectoryItLeft) {
    testing::TempDir temp;
    make_directory(temp / "killed", 0700);
    make_directory(temp / "live", 0700);
    make_directory(temp / "next", 0700);
    const std::string socket_path_file = temp / "socket-path";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        torvi::platform::Runtime runtime(
            torvi::platform::Runtime::Options{.threads = 1, .blocking_threads = 1});
        auto server = runtime.block_on(Server::bind(temp / "killed/control/endpoint.json"));
        if (!server) ::_exit(2);
        // The file doubles as the signal that the bind is done; the parent polls for it before it
        // kills this process.
        write_file(socket_path_file, server->socket_path(), 0600);
        ::pause();
        ::_exit(0);
    }
    // Up to 20 seconds, 1000 times 20 ms. If the child gives up early the loop runs out and the
    // check of made reports it.
    for (int i = 0; i < 1000 && !fs::exists(socket_path_file); ++i)
        std::this_thread::sleep_for(20ms);
    // The file can exist a moment before its text has been written, so the parent waits a little
    // before reading it.
    std::this_thread::sleep_for(50ms);
    // Looked at while its owner lives: once it is killed, a server that another test binds at
    // the same moment may be the one to take the directory away.
    const fs::path killed = fs::path(testing::read_file(socket_path_file)).parent_path();
    const bool made = !killed.empty() && fs::is_directory(killed);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes certain that the owner is gone, and whatever it held with it, before
    // the next server binds.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked only now, because a failed ASSERT before the kill would leave the child paused.
    ASSERT_TRUE(made) << killed;

    torvi::platform::Runtime runtime;
    auto live = runtime.block_on(Server::bind(temp / "live/control/endpoint.json"));
    ASSERT_TRUE(live) << live.error().sentence;
    // This server bound a different endpoint, so it found the abandoned directory without any
    // endpoint file pointing to it.
    EXPECT_FALSE(fs::exists(killed));
    auto next = runtime.block_on(Server::bind(temp / "next/control/endpoint.json"));
    ASSERT_TRUE(next) << next.error().sentence;
    // The second bind goes through the same cleaning while live still runs, and has to spare the
    // directory of a living owner.
    EXPECT_TRUE(fs::is_directory(fs::path(live->socket_path()).parent_path()));
}

// Sockets of this process that a child process would inherit.
int inheritable_sockets() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = fs::read_symlink(entry.path(), error);
        // A descriptor can be closed by another thread between the listing and the lookup; such an
        // entry is skipped. The others are told apart by their link text, which starts with
        // "socket:" for a socket.
        if (error || !target.string().starts_with("socket:")) continue;
        int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ++count;
    }
    return count;
}

TEST_F(ServerConnection, KeepsItsSocketsFromChildProcesses) {
    // -1 is a count that cannot occur, so a handler that never ran is not mistaken for a clean
    // result.
    std::atomic<int> seen{-1};
    auto endpoint = start([&](Request) -> torvi::platform::Task<Response> {
        // Counted inside the handler, while the listening socket and the accepted connection are
        // both open.
        seen = inheritable_sockets();
        co_return Response::success(nullptr);
    });
    ASSERT_TRUE(
        exchange_frame(endpoint.socket_path, frame_of(envelope_text(endpoint.capability, "x", 1))));
    EXPECT_EQ(seen, 0);
}

TEST_F(ServerConnection, RefusesAPeerOfAnotherUserBeforeReadingAnything) {
    auto endpoint = start(testing::echo_handler());
    // Open the way so that the other user can reach the socket at all.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    // 0711 lets others pass through the directory without listing it. With the socket at 0666 the
    // file modes no longer keep the other user out, so the refusal has to come from the server's
    // look at its peer.
    ASSERT_EQ(::chmod(fs::path(endpoint.socket_path).parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(endpoint.socket_path.c_str(), 0666), 0);
    // Encoded before the other process exists, so that process only has to compare bytes.
    std::string expected = encode(Response::failure(codes::unauthorized, messages::same_user));
    std::string path = endpoint.socket_path;

    int status = testing::run_as_other_user([&] {
        // Only system calls here: the parent has threads running.
        auto connection = connect_deadline(path, Clock::now() + 5s);
        if (!connection) return 1;
        char reply[512] = {};
        // Four bytes of length and then the body. The client sends nothing at all, so an answer
        // shows that the server decided before it read.
        std::size_t total = 4 + expected.size();
        if (total > sizeof reply) return 2;
        if (!read_deadline(connection->get(), std::as_writable_bytes(std::span(reply, total)),
                           Clock::now() + 5s))
            return 3;
        // Skips the length prefix and compares the body alone.
        return std::memcmp(reply + 4, expected.data(), expected.size()) == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace torvi_control::server_test
