// The bridge client against a stand-in engine: the credential file's and the
// socket's checks, the request line it writes, and every form of reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/bridge_engine.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_bridge/transport/request.h"
#include "torvi_bridge/transport/sentences.h"

namespace transport_test {
namespace {

namespace fs = std::filesystem;
namespace transport = torvi_bridge::transport;
namespace sentences = torvi_bridge::transport::sentences;
using nlohmann::json;
using torvi::testing::BridgeAnswer;
using torvi::testing::BridgeEngine;

// A deadline is a fixed point in time, not a duration. It is computed anew on each call, so one
// slow request doesn't use up the time of the next.
transport::Deadline ample() {
    return transport::Clock::now() + std::chrono::seconds(5);
}

// The smallest request, with an empty payload. The tests use it wherever the credential file, the
// socket or the reply is in question and not the payload.
std::expected<json, std::string> connection_status(const fs::path& credential) {
    return transport::request(credential.string(), "get_connection_status", json::object(), ample());
}

// Folds both outcomes into one string, so comparing it with a sentence also fails readably when a
// request unexpectedly succeeds. The reply table relies on the "succeeded: " prefix to state the
// results it expects.
std::string failed(const std::expected<json, std::string>& result) {
    return result ? "succeeded: " + result->dump() : result.error();
}

// A private directory of ours with a credential file in it.
struct CredentialFile {
    void write(const std::string& text, mode_t mode = 0600) const {
        // Starting from a new file means that neither the mode nor a link left by an earlier write
        // carries over.
        fs::remove(path);
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the mode changes. The explicit chmod then makes the mode independent of the
        // umask.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }
    // Must stay the first member: directory and path are initialised from it in declaration order.
    torvi::testing::TempDirectory scratch;
    fs::path directory = scratch.path();
    fs::path path = directory / "connection.json";
};

// The extra text goes in unescaped right after the socket path's closing quote, so it has to begin
// with its own comma, as in ,"x":1.
std::string credential_text(const BridgeEngine& engine, const std::string& extra = "") {
    return R"({"capability":")" + engine.capability() + R"(","socket_path":")" +
           engine.socket_path().string() + "\"" + extra + "}";
}

TEST(BridgeTransport, WritesOneLineWithSortedPayloadKeys) {
    BridgeEngine engine;
    engine.script("observe_hook", BridgeAnswer::result(R"({"attempt_id":null,"context":null})"));
    // The keys are deliberately out of order at both levels, so the sorted line expected below
    // can't come from insertion order.
    const json payload = {{"session_id", "s"}, {"event", "SessionStart"}, {"cwd", "/w"},
                          {"nested", {{"z", 1}, {"a", 2}}}};
    auto result = transport::request(engine.credential_path().string(), "observe_hook", payload,
                                     ample());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json{{"attempt_id", nullptr}, {"context", nullptr}}));
    // Comparing the whole list proves that exactly one line was sent, ending in a single line
    // feed. Sorting applies inside the payload as well, where a comes before z.
    EXPECT_EQ(engine.requests(),
              std::vector<std::string>{R"({"capability":")" + engine.capability() +
                                       R"(","operation":"observe_hook","payload":{"cwd":"/w",)"
                                       R"("event":"SessionStart","nested":{"a":2,"z":1},)"
                                       R"("session_id":"s"}})"
                                       "\n"});
}

TEST(BridgeTransport, TheCredentialFileMustBeAPrivateRegularFile) {
    BridgeEngine engine;
    struct Case {
        const char* name;
        std::function<void(const CredentialFile&)> make;
        bool accepted;
    };
    const std::string good = credential_text(engine);
    // Each case changes one property of a file that would otherwise be accepted. The size cases
    // pad with spaces, which JSON allows after the value, so 16,384 and 16,385 bytes differ in
    // length alone. Opening a named pipe for reading normally blocks until a writer appears, so
    // the client has to refuse it without waiting.
    const std::vector<Case> cases = {
        {"as written", [&](const CredentialFile& f) { f.write(good); }, true},
        {"an extra key", [&](const CredentialFile& f) { f.write(credential_text(engine, R"(,"x":1)")); },
         true},
        {"16384 bytes",
         [&](const CredentialFile& f) { f.write(good + std::string(16'384 - good.size(), ' ')); },
         true},
        {"16385 bytes",
         [&](const CredentialFile& f) { f.write(good + std::string(16'385 - good.size(), ' ')); },
         false},
        {"a 31-byte capability",
         [&](const CredentialFile& f) {
             // The socket path is the engine's real one, so the capability is all that differs
             // from the accepted file.
             f.write(R"({"capability":")" + std::string(31, 'c') + R"(","socket_path":")" +
                     engine.socket_path().string() + "\"}");
         },
         false},
        {"a repeated key", [&](const CredentialFile& f) { f.write(credential_text(engine, R"(,"capability":"x")")); },
         false},
        {"mode 0640", [&](const CredentialFile& f) { f.write(good, 0640); }, false},
        {"owned by another user",
         [&](const CredentialFile& f) {
             f.write(good);
             // Giving a file to another user takes privileges, so this case fails in an ordinary
             // account. An ASSERT inside a lambda leaves only the lambda, and the loop below still
             // goes on to make the request.
             ASSERT_EQ(::chown(f.path.c_str(), torvi::testing::other_user, torvi::testing::other_user), 0);
         },
         false},
        {"a symbolic link",
         [&](const CredentialFile& f) {
             // The link's target is itself a valid file with mode 0600, which leaves the link as
             // the only reason to refuse.
             std::ofstream(f.directory / "real.json") << good;
             ::chmod((f.directory / "real.json").c_str(), 0600);
             fs::create_symlink(f.directory / "real.json", f.path);
         },
         false},
        {"a named pipe", [&](const CredentialFile& f) { ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); },
         false},
        {"in a 0750 directory",
         [&](const CredentialFile& f) {
             // The file keeps mode 0600; only its directory is opened to the group.
             f.write(good);
             ::chmod(f.directory.c_str(), 0750);
         },
         false},
        {"a relative path", [&](const CredentialFile& f) { f.write(good); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps a widened mode, a link or a pipe from affecting the
        // next one.
        CredentialFile file;
        c.make(file);
        // The same file under a relative spelling. The case is picked out by its name, so renaming
        // it in the table alone would silently turn it into an ordinary accepted file.
        const fs::path used = std::string(c.name) == "a relative path"
                                  ? fs::relative(file.path, fs::current_path())
                                  : file.path;
        const auto result = connection_status(used);
        if (c.accepted) {
            EXPECT_TRUE(result) << failed(result);
        } else {
            // All refusals give the same sentence, so the caller doesn't learn which check failed.
            EXPECT_EQ(failed(result), sentences::unavailable);
        }
    }
}

TEST(BridgeTransport, TheSocketMustBeAPrivateSocketOfTheSameUser) {
    CredentialFile file;
    {
        SCOPED_TRACE("a regular file in the socket's place");
        std::ofstream(file.directory / "bridge.sock") << "";
        ::chmod((file.directory / "bridge.sock").c_str(), 0600);
        // The 64-byte capability is clear of the length rule, where 31 bytes are too few, so the
        // refusal has to come from what lies at the socket path.
        file.write(R"({"capability":")" + std::string(64, 'c') + R"(","socket_path":")" +
                   (file.directory / "bridge.sock").string() + "\"}");
        EXPECT_EQ(failed(connection_status(file.path)), sentences::unavailable);
    }
    {
        SCOPED_TRACE("a group-readable socket directory");
        BridgeEngine engine;
        file.write(credential_text(engine));
        ::chmod(engine.socket_path().parent_path().c_str(), 0750);
        EXPECT_EQ(failed(connection_status(file.path)), sentences::unavailable);
        ::chmod(engine.socket_path().parent_path().c_str(), 0700);
        // With the directory back at 0700 and the credential file untouched, the request succeeds.
        // That pins the earlier refusal on the directory's mode.
        EXPECT_TRUE(connection_status(file.path));
    }
    {
        SCOPED_TRACE("a listener of another user: nothing is written");
        const fs::path socket_path = file.directory / "theirs.sock";
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address was zero-initialised, so a path shorter than sun_path ends in a null byte
        // without one being copied.
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
        // The current user binds, and so owns the socket file, and the mode set next is private.
        // Checks on the file alone would therefore pass, and only the peer's credentials give the
        // other user away.
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::chmod(socket_path.c_str(), 0600), 0);
        // The peer's credentials are those of whoever called listen.
        ASSERT_EQ(torvi::testing::run_as_other_user([&] { return ::listen(listener, 8) == 0 ? 0 : 1; }),
                  0);
        file.write(R"({"capability":")" + std::string(64, 'c') + R"(","socket_path":")" +
                   socket_path.string() + "\"}");
        EXPECT_EQ(failed(connection_status(file.path)), sentences::unavailable);
        // The client's connection is already waiting in the backlog, as connect completes without
        // an accept. SOCK_NONBLOCK applies to the accepted socket, not to this call.
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(accepted, 0);
        char byte = 0;
        // Zero means the client closed its end without sending a byte. A capability sent before
        // the peer check would make this return 1.
        EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), 0);
        ::close(accepted);
        ::close(listener);
    }
}

TEST(BridgeTransport, RepliesAreUsedOnlyWhenOkIsTrue) {
    BridgeEngine engine;
    struct Case {
        const char* name;
        BridgeAnswer answer;
        std::string outcome;  // the result's text, or the sentence
    };
    const std::string result = "succeeded: ";
    // A reply that parses but lacks a true ok gives the rejected sentence, and the engine's own
    // error text is not passed on. With ok true, a missing result gives unavailable, while a null
    // one counts as success. A reply cut off by the close still counts if its JSON is complete.
    const std::vector<Case> cases = {
        {"a failure", BridgeAnswer::line(R"({"ok":false,"error":"Engine text."})"),
         std::string(sentences::rejected)},
        {"ok as a string", BridgeAnswer::line(R"({"ok":"true","result":1})"),
         std::string(sentences::rejected)},
        {"not an object", BridgeAnswer::line(R"([true])"), std::string(sentences::rejected)},
        {"no result", BridgeAnswer::line(R"({"ok":true})"), std::string(sentences::unavailable)},
        {"a null result", BridgeAnswer::line(R"({"ok":true,"result":null})"), result + "null"},
        {"not JSON", BridgeAnswer::line("{"), std::string(sentences::unavailable)},
        {"closed without a line feed",
         BridgeAnswer{BridgeAnswer::Kind::without_newline, R"({"ok":true,"result":2})", 0, {}},
         result + "2"},
        {"closed without a reply", BridgeAnswer{BridgeAnswer::Kind::close, "", 0, {}},
         std::string(sentences::unavailable)},
        {"65536 bytes", BridgeAnswer{BridgeAnswer::Kind::sized, "", 65'536, {}}, ""},
        {"65537 bytes", BridgeAnswer{BridgeAnswer::Kind::sized, "", 65'537, {}},
         std::string(sentences::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.script("get_connection_status", c.answer);
        const auto outcome = connection_status(engine.credential_path());
        // An empty outcome marks the case at the size limit, whose result is too long to spell out
        // in the table.
        if (c.outcome.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            // The wrapper {"ok":true,"result":""} takes 23 bytes, which leaves 65,513 for the
            // string. The limit thus covers the whole reply and not just the result.
            EXPECT_EQ(outcome->template get<std::string>().size(), 65'536u - 23u);
        } else {
            EXPECT_EQ(failed(outcome), c.outcome);
        }
    }
}

TEST(BridgeTransport, NothingIsSentPastTheDeadlineOrTheSizeLimit) {
    BridgeEngine engine;
    // The deadline is the present moment, so it has been reached by the time the client looks at
    // it.
    const auto late = transport::request(engine.credential_path().string(), "get_connection_status",
                                         json::object(), transport::Clock::now());
    EXPECT_EQ(failed(late), sentences::unavailable);

    engine.script("get_connection_status",
                  BridgeAnswer{BridgeAnswer::Kind::silent, "", 0, {}});
    // Here the request does go out, and the 200 milliseconds bound the wait for a reply that
    // doesn't come.
    const auto silent = transport::request(engine.credential_path().string(), "get_connection_status",
                                           json::object(),
                                           transport::Clock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(failed(silent), sentences::unavailable);
    engine.release();
    // The request that got no answer must still have arrived. Waiting for it keeps the count at
    // the end of the test from depending on timing.
    ASSERT_TRUE(engine.wait_for_requests(1));

    // A socket bound with nobody listening: the size is decided before connecting.
    CredentialFile file;
    const fs::path socket_path = file.directory / "bridge.sock";
    const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::chmod(socket_path.c_str(), 0600);
    file.write(R"({"capability":")" + std::string(64, 'c') + R"(","socket_path":")" +
               socket_path.string() + "\"}");
    // The cwd value alone fills 16,384 bytes, so the keys, capability and operation around it push
    // the line beyond that.
    const auto large = transport::request(file.path.string(), "observe_hook",
                                          json{{"cwd", std::string(16'384, 'x')}}, ample());
    EXPECT_EQ(failed(large), sentences::too_large);
    // A small request to the same socket gets as far as connecting and fails there. The different
    // sentence for the large one shows that its size was judged first.
    EXPECT_EQ(failed(connection_status(file.path)), sentences::unavailable);
    ::close(bound);
    // The single request is the one left unanswered, so the call whose deadline had already passed
    // sent nothing.
    EXPECT_EQ(engine.requests().size(), 1u);
}

TEST(BridgeTransport, CheckParentWantsAPrivateDirectoryOfTheUser) {
    CredentialFile file;
    // The file x doesn't exist; the check concerns the directory that would hold it.
    EXPECT_TRUE(transport::check_parent((file.directory / "x").string()));
    EXPECT_FALSE(transport::check_parent("x"));
    EXPECT_FALSE(transport::check_parent("/tmp/x"));
    // The link points to the very directory accepted above, so being a link is enough for refusal.
    // It sits beside the scratch directory, not inside it, and is therefore removed by hand.
    fs::create_directory_symlink(file.directory, file.directory.string() + "-link");
    EXPECT_FALSE(transport::check_parent(file.directory.string() + "-link/x"));
    fs::remove(file.directory.string() + "-link");
    // No time left is an error and not a zero duration, so a caller can't go on to wait with an
    // empty timeout.
    EXPECT_EQ(transport::remaining(transport::Clock::now()).error(), sentences::unavailable);
    EXPECT_GT(transport::remaining(ample()).value(), transport::Clock::duration::zero());
}

}  // namespace
}  // namespace transport_test
