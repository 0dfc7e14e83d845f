/*
 * Tests request, the client call that reads an endpoint file, connects to the socket named there,
 * sends one envelope and reads one response, along with the mapping of connect errors. One fixture
 * runs it against the real server. The other writes its own endpoint file and answers from a
 * thread, which lets a test send broken replies, stay silent or spoil the files on disk. The
 * outcomes of request pass through failure_of where a table or an assertion compares them with a
 * fixed sentence.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "frame.h"
#include "torvi/control/client.h"
#include "torvi/control/private_paths.h"
#include "torvi/control/sentences.h"

namespace torvi_control::client_test {
namespace {

using namespace std::chrono_literals;
using testing::ControlChannel;
using testing::frame_of;
using testing::frame_with_length;
using testing::make_directory;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const Request kStatus{"status", JsonValue{{"verbose", true}}};
// The letter c is a hexadecimal digit, so this has the accepted form; a value of the same length
// that ends in g is refused further down.
const std::string kCapability(64, 'c');

// A Response with ok false still gives "response", because only a failed exchange is an error
// here. AccessDenied has to be handled before std::get<Failed>, which would throw on it.
std::string failure_of(const std::expected<Response, RequestError>& outcome) {
    if (outcome) return "response";
    if (std::holds_alternative<AccessDenied>(outcome.error())) return "access denied";
    return std::get<Failed>(outcome.error()).sentence;
}

using ClientWithServer = ControlChannel;

TEST_F(ClientWithServer, ARequestReachesTheHandlerAndItsResponseComesBack) {
    start(testing::echo_handler());
    auto response = request(endpoint_path, kStatus);
    ASSERT_TRUE(response) << failure_of(response);
    EXPECT_TRUE(response->ok);
    EXPECT_EQ(response->result, (JsonValue{{"operation", "status"}, {"payload", kStatus.payload}}));
    EXPECT_EQ(response->error, std::nullopt);

    // A failure Response is returned as read, not turned into an error.
    stop();
    // The first server must be stopped by now: both use the same endpoint path, and start throws
    // when it cannot bind.
    start([](Request) -> torvi::platform::Task<Response> {
        co_return Response::failure(codes::operation_failed, "The task was not found.");
    });
    auto failed = request(endpoint_path, kStatus);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, Response::failure(codes::operation_failed, "The task was not found."));
}

TEST_F(ClientWithServer, AnEnvelopeAboveSixteenKibibytesIsNeverSent) {
    std::atomic<int> handled{0};
    // The counter is atomic because the handler runs while the test thread is blocked inside
    // request, so the two are on different threads.
    start([&](Request) -> torvi::platform::Task<Response> {
        ++handled;
        co_return Response::success(nullptr);
    });
    // Measures the encoded envelope instead of assuming how much JSON surrounds the padding.
    auto envelope_size = [&](std::size_t padding) {
        return encode_bounded(Envelope{kCapability, Request{"x", std::string(padding, 'p')}},
                              1 << 20)
            ->size();
    };
    // Each p adds one byte, so the padding that exactly fills the limit is the limit minus the
    // unpadded size: with 16384 and an unpadded envelope of 120 bytes it would be 16264. This
    // carries over to the real request only while the server's own capability is as long as
    // kCapability.
    std::size_t fits = frame::kMaxRequest - envelope_size(0);
    ASSERT_EQ(envelope_size(fits), frame::kMaxRequest);
    EXPECT_EQ(failure_of(request(endpoint_path, Request{"x", std::string(fits, 'p')})), "response");
    EXPECT_EQ(failure_of(request(endpoint_path, Request{"x", std::string(fits + 1, 'p')})),
              sentences::request_size);
    // Two requests were made but one was handled, so the larger one failed before it reached the
    // server's handler.
    EXPECT_EQ(handled, 1);
}

// Has to run as root, since it gives files to another user and then acts as that user. The
// temporary directory is opened to 0755 so that this user can pass through it.
TEST_F(ClientWithServer, ASameUserPeerCheckRefusesAServerOfAnotherUser) {
    // The other user owns the data directory and the socket file, so every
    // path check passes for it; only the listening process is root's.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    make_directory(temp / "theirs", 0700);
    make_directory(temp / "theirs/control", 0700);
    make_directory(temp / "theirs/sockets", 0700);
    auto listener = testing::listen_at(temp / "theirs/sockets/control.sock", 0600);
    write_file(temp / "theirs/control/endpoint.json",
               encode(Endpoint{temp / "theirs/sockets/control.sock", kCapability}), 0600);
    write_file(temp / "theirs/control/roots.json",
               encode(Endpoint{temp / "theirs/sockets/control.sock", kCapability}), 0600);
    // The file roots.json is not in this list, so with mode 0600 it stays readable by root alone.
    for (const char* path : {"theirs", "theirs/control", "theirs/sockets",
                             "theirs/sockets/control.sock", "theirs/control/endpoint.json"})
        ASSERT_EQ(::lchown((temp / path).c_str(), testing::kOtherUser, testing::kOtherUser), 0)
            << path;
    std::string endpoint = temp / "theirs/control/endpoint.json";
    std::string roots = temp / "theirs/control/roots.json";
    std::string privacy(sentences::privacy);
    std::string unavailable(sentences::unavailable);

    // The callback reports by number which expectation failed: 1 for the root-run server that was
    // not refused for privacy, 2 for the unreadable endpoint file, 0 when both held.
    int status = testing::run_as_other_user([&] {
        if (failure_of(request(endpoint, kStatus, 5s)) != privacy) return 1;
        // An endpoint file that root keeps to itself cannot even be opened.
        if (failure_of(request(roots, kStatus, 5s)) != unavailable) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A client facing a stand-in server that does one thing with each connection.
class ClientWithStandIn : public ::testing::Test {
  protected:
    ClientWithStandIn() {
        make_directory(temp / "control", 0700);
        make_directory(temp / "sockets", 0700);
        socket_path = temp / "sockets/control.sock";
        endpoint_path = temp / "control/endpoint.json";
        write_file(endpoint_path, encode(Endpoint{socket_path, kCapability}), 0600);
    }
    // Destroying a std::thread that is still joinable ends the program, so a test that returns
    // early or never joins is covered here. The join also comes before the members that the thread
    // uses are destroyed.
    ~ClientWithStandIn() override {
        if (server.joinable()) server.join();
    }

    // Accepts one connection, reads its frame, and hands the socket to `act`.
    void serve_once(std::function<void(int)> act) {
        // Listening starts before the thread does, so a client may connect as soon as this method
        // returns; its connection queues until accept4 takes it.
        listener = testing::listen_at(socket_path, 0600);
        // The thread outlives this call, so act is moved into it. Whatever act captured by
        // reference must live until the join.
        server = std::thread([this, act = std::move(act)] {
            FileHandle connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::array<unsigned char, 4> prefix{};
            if (!read_deadline(connection.get(), std::as_writable_bytes(std::span(prefix)),
                               Clock::now() + 5s))
                return;
            std::string body(frame::decode_length(prefix), '\0');
            if (!read_deadline(connection.get(),
                               std::as_writable_bytes(std::span(body.data(), body.size())),
                               Clock::now() + 5s))
                return;
            // Stays empty unless the frame held a valid envelope. The thread writes this without a
            // lock, so a test may read it only after joining.
            received = read_envelope(body).has_value() ? body : "";
            act(connection.get());
        });
    }

    static void send(int fd, std::string_view bytes) {
        (void)write_deadline(fd, std::as_bytes(std::span(bytes.data(), bytes.size())),
                             Clock::now() + 5s);
    }

    TempDir temp;
    std::string socket_path;
    std::string endpoint_path;
    FileHandle listener;
    std::thread server;
    std::string received;
};

TEST_F(ClientWithStandIn, JudgesEveryResponseFrame) {
    std::string valid = encode(Response::success("done"));
    // The head is 16 bytes and the tail 2, so kMaxResponse - 18 filler characters give a valid
    // JSON object of exactly the limit.
    const std::string head = R"({"ok":true,"a":")", tail = "\"}";
    std::string at_limit =
        head + std::string(frame::kMaxResponse - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), frame::kMaxResponse);

    // The length is judged before the body is awaited: 0 and kMaxResponse + 1 arrive with no body
    // and still give the size sentence. A stream that ends inside the prefix or the body is
    // incomplete, and a whole frame whose text is not a Response is malformed.
    struct Case {
        const char* name;
        // The exact bytes to send, prefix included. The case with two zero bytes passes its length
        // explicitly, because a plain C string would end at the first zero.
        std::string reply;
        std::string expected;
    } cases[] = {
        {"valid", frame_of(valid), "response"},
        {"additional key",
         frame_of(R"({"ok":false,"extra":[1],"error":{"code":"c","message":"m","more":1}})"),
         "response"},
        {"at the response limit", frame_of(at_limit), "response"},
        {"length 0", frame_with_length(0, ""), std::string(sentences::response_size)},
        {"length above the limit", frame_with_length(frame::kMaxResponse + 1, ""),
         std::string(sentences::response_size)},
        {"closed after the request", "", std::string(sentences::incomplete_response)},
        {"closed inside the prefix", std::string("\0\0", 2),
         std::string(sentences::incomplete_response)},
        {"closed inside the body", frame_with_length(50, "{\"ok\":"),
         std::string(sentences::incomplete_response)},
        {"not JSON", frame_of("<html>"), std::string(sentences::malformed_response)},
        {"without ok", frame_of(R"({"result":1})"), std::string(sentences::malformed_response)},
        {"error without message", frame_of(R"({"ok":false,"error":{"code":"c"}})"),
         std::string(sentences::malformed_response)},
        {"repeated key", frame_of(R"({"ok":true,"ok":false})"),
         std::string(sentences::malformed_response)},
    };
    for (const auto& c : cases) {
        // The connection closes when this callback returns, so after a short reply the client
        // meets the end of the stream instead of waiting for its deadline.
        serve_once([&](int fd) { send(fd, c.reply); });
        auto outcome = request(endpoint_path, kStatus);
        // Must come before the next serve_once, since assigning to a joinable std::thread ends the
        // program, and before received is read.
        server.join();
        // The next case binds the same path, which fails while an old socket file is there, so the
        // listener is closed and the file unlinked.
        listener.reset();
        ::unlink(socket_path.c_str());
        EXPECT_EQ(failure_of(outcome), c.expected) << c.name;
        // Shows that the client had sent a valid envelope, so the outcome comes from the reply
        // alone.
        EXPECT_FALSE(received.empty()) << c.name;
    }
}

TEST_F(ClientWithStandIn, AServerThatAnswersTooLateGivesAnIncompleteResponse) {
    // The request has already been read, so the poll wakes when the client's close makes the
    // socket readable. The 10 seconds are only a ceiling in case it never closes.
    serve_once([](int fd) {
        struct pollfd entry {
            fd, POLLIN, 0
        };
        // Wait until the client gives up and closes.
        (void)::poll(&entry, 1, 10'000);
    });
    EXPECT_EQ(failure_of(request(endpoint_path, kStatus, 200ms)), sentences::incomplete_response);
}

TEST_F(ClientWithStandIn, ReadsTheEndpointOnlyWhenItIsPrivate) {
    // Lies outside the control directory, so it survives the rebuilding before each case.
    auto other_socket = testing::listen_at(temp / "sockets/open.sock", 0666);
    // The sentence depends on which step refuses. A missing or linked endpoint file is
    // unavailable, but a missing or linked control directory is a privacy failure. An additional
    // key makes the endpoint invalid, while a capability that is not hexadecimal counts as a
    // privacy failure.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    } cases[] = {
        {"no endpoint file", [&] { ::unlink(endpoint_path.c_str()); },
         std::string(sentences::unavailable)},
        {"no control directory", [&] { fs::remove_all(temp / "control"); },
         std::string(sentences::privacy)},
        {"mode 0644", [&] { ::chmod(endpoint_path.c_str(), 0644); },
         std::string(sentences::privacy)},
        // Not followed, so there is no endpoint file to read.
        {"a link to a private file",
         [&] {
             ::rename(endpoint_path.c_str(), (temp / "control/real.json").c_str());
             ::symlink((temp / "control/real.json").c_str(), endpoint_path.c_str());
         },
         std::string(sentences::unavailable)},
        {"a link in place of the control directory",
         [&] {
             // The same private files remain reachable through the link, so the link itself is the
             // only ground for refusal.
             fs::rename(temp / "control", temp / "elsewhere");
             fs::create_directory_symlink(temp / "elsewhere", temp / "control");
         },
         std::string(sentences::privacy)},
        {"above 4096 bytes",
         [&] {
             // Trailing spaces are valid JSON, so nothing but the size is wrong; the 4097 spaces
             // alone exceed 4096.
             write_file(endpoint_path,
                        encode(Endpoint{socket_path, kCapability}) + std::string(4097, ' '), 0600);
         },
         std::string(sentences::privacy)},
        {"an additional key",
         [&] {
             write_file(endpoint_path,
                        R"({"socket_path":")" + socket_path + R"(","capability":")" + kCapability +
                            R"(","pid":1})",
                        0600);
         },
         std::string(sentences::invalid_endpoint)},
        {"a capability with a g",
         [&] {
             // 63 letters and the g keep the length at 64, so only the last character is at fault.
             write_file(endpoint_path, encode(Endpoint{socket_path, std::string(63, 'a') + "g"}),
                        0600);
         },
         std::string(sentences::privacy)},
        {"socket missing", [] {}, std::string(sentences::unavailable)},
        {"socket not private",
         [&] {
             // The endpoint file itself is private and well formed; only the socket's mode 0666 is
             // left to object to.
             write_file(endpoint_path, encode(Endpoint{temp / "sockets/open.sock", kCapability}),
                        0600);
         },
         std::string(sentences::privacy)},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh private directory and file, so damage from the one before
        // does not carry over. On a symbolic link remove_all deletes the link and leaves its
        // target.
        fs::remove_all(temp / "control");
        make_directory(temp / "control", 0700);
        write_file(endpoint_path, encode(Endpoint{socket_path, kCapability}), 0600);
        c.arrange();
        EXPECT_EQ(failure_of(request(endpoint_path, kStatus)), c.expected) << c.name;
    }
}

// The inner block closes the listener but leaves its socket file on disk, as a killed process
// would, so the path exists and the connect is refused.
TEST_F(ClientWithStandIn, ACrashedApplicationsSocketIsRefusedAtOnce) {
    { auto gone = testing::listen_at(socket_path, 0600); }
    // A generous budget: the refusal must not wait for it.
    EXPECT_EQ(failure_of(request(endpoint_path, kStatus, 1h)), sentences::unavailable);
}

TEST(ConnectError, TellsPermissionRefusalsFromTheRest) {
    // Only the two permission codes become AccessDenied. The rest, a timeout included, share the
    // unavailable sentence.
    struct Case {
        std::errc error;
        RequestError expected;
    } cases[] = {
        {std::errc::permission_denied, AccessDenied{}},
        {std::errc::operation_not_permitted, AccessDenied{}},
        {std::errc::connection_refused, Failed(sentences::unavailable)},
        {std::errc::no_such_file_or_directory, Failed(sentences::unavailable)},
        {std::errc::timed_out, Failed(sentences::unavailable)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connect_error(std::make_error_code(c.error)), c.expected)
            << static_cast<int>(c.error);
}

}  // namespace
}  // namespace torvi_control::client_test
