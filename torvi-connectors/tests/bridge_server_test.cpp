// The bridge server over real Unix sockets: the request line's limits and
// forms, its deadlines, the connection limit, stopping and starting again,
// the reply size limit and a peer of another user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "torvi/testing/children.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors::testing::bridge_server_test {
namespace {

using namespace std::chrono_literals;

// The line feed belongs to the constant, so a comparison with it covers the reply to its last
// byte.
const std::string kInvalid = R"({"error":"Invalid connector request.","ok":false})"
                             "\n";
const std::string kNotAuthorized =
    R"({"error":"This connection or delivery is no longer authorized.","ok":false})"
    "\n";

// A status request padded with spaces before its line feed to `size` bytes.
std::string padded_status(std::size_t size) {
    // The `z` capability is unknown to the store, so a line within the limit is answered with
    // kNotAuthorized and a longer one with kInvalid; the two replies tell the sides of the limit
    // apart.
    std::string line = request_line(capability_of('z'), "get_connection_status", "{}");
    line.pop_back();
    // The line feed counts towards `size`. A request of 100 bytes is 99 without it, takes 16,284
    // spaces for a size of 16,384, and the line feed fills the last byte. `size` must not be below
    // the request's own length, or the unsigned subtraction wraps.
    line.append(size - line.size() - 1, ' ');
    line.push_back('\n');
    return line;
}

class BridgeServerTest : public BridgeTest {
  protected:
    // The engine is already serving when a test body begins; a failed start is fatal here, and the
    // body is then not run.
    void SetUp() override {
        BridgeTest::SetUp();
        open_with({bound_record()}, linked_view().build());
        ASSERT_TRUE(start());
    }
};

TEST_F(BridgeServerTest, AnswersEachRequestLineByItsForm) {
    const std::string a = capability_of('a');
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply_start;
    };
    // A wrong form gets kInvalid even with the known capability `a`, while a well-formed line with
    // an unknown one gets kNotAuthorized. The array form carries the same three values by
    // position.
    const std::vector<Case> cases = {
        {"a line of 16384 bytes is served", padded_status(16'384), kNotAuthorized},
        {"a line of 16385 bytes is invalid", padded_status(16'385), kInvalid},
        {"an unknown capability", request_line(capability_of('z'), "get_connection_status", "{}"),
         kNotAuthorized},
        {"the status of a linked connection",
         request_line(a, "get_connection_status", "{}"), R"({"ok":true,"result":{)"},
        {"the array form", R"([")" + a + R"(","get_connection_status",{}])" "\n",
         R"({"ok":true,"result":{)"},
        {"an extra top-level member",
         R"({"capability":")" + a + R"(","operation":"get_connection_status","payload":{},"x":1})" "\n",
         kInvalid},
        {"no payload", R"({"capability":")" + a + R"(","operation":"get_connection_status"})" "\n",
         kInvalid},
        {"a repeated member",
         R"({"capability":")" + a + R"(","capability":")" + a +
             R"(","operation":"get_connection_status","payload":{}})" "\n",
         kInvalid},
        {"a status payload of null", request_line(a, "get_connection_status", "null"), kInvalid},
        {"a status payload with a member", request_line(a, "get_connection_status", R"({"x":1})"),
         kInvalid},
        {"an unknown operation word", request_line(a, "get_everything", "{}"), kInvalid},
        {"a context word with an unreadable payload", request_line(a, "get_code_context", "{}"),
         kInvalid},
        {"an image word", request_line(a, "list_staged_images", "{}"),
         R"({"ok":true,"result":{"stages":[]}})"},
        {"not JSON", "hello\n", kInvalid},
        {"an empty line", "\n", kInvalid},
        {"bytes after the line feed are not read", request_line(a, "nope", "{}") + "garbage",
         kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(c.bytes);
        // For the two whole-line constants this prefix is the entire reply: they end in a line
        // feed, and the last check of the loop allows the first line feed only at the end.
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        EXPECT_TRUE(reply.ends_with("}\n")) << reply;
        // An empty reply would pass this check alone, as find() gives npos and size() - 1 wraps to
        // the same value; the two checks before it catch that case.
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    }
}

TEST_F(BridgeServerTest, StatusRepliesAreCompactWithSortedKeys) {
    const std::string reply = exchange(request_line(capability_of('a'), "get_connection_status", "{}"));
    // The text is compared whole, so a new member, a space or another order of keys fails here.
    EXPECT_EQ(reply,
              std::string(R"({"ok":true,"result":{"binding_generation":3,"binding_id":")") +
                  kBinding + R"(","connection_id":")" + kConnection +
                  R"(","feedback_ready":true,"group_id":null,"provider":"claude_code",)"
                  R"("provider_session_id":"agent-session","session_cwd":")" +
                  tree_.string() + R"(","session_id":")" + kSession +
                  R"(","state":"linked","task_id":")" + kTask + R"(","worktree_ids":[")" +
                  torvi::testing::kWorktreeId + "\"]}}\n");
}

// End of input and silence are treated differently: a sender that finishes without a line feed is
// told kInvalid, while one that stays connected and sends too little is closed with no bytes.
TEST_F(BridgeServerTest, AnIncompleteOrSilentRequestGetsNoAnswer) {
    {
        SCOPED_TRACE("bytes without a line feed, then end of input");
        Client client(engine_->socket_path());
        ASSERT_TRUE(client.send(R"({"capability":"a","operation":"x","payload":{}})"));
        client.end_input();
        EXPECT_EQ(client.receive_all(), kInvalid);
    }
    {
        SCOPED_TRACE("silence: closed without a reply");
        Client client(engine_->socket_path());
        // receive_all() gives an optional, so an empty string here means an end without bytes and
        // does not match an empty optional.
        EXPECT_EQ(client.receive_all(), "");
    }
    {
        SCOPED_TRACE("half a line, then silence");
        Client client(engine_->socket_path());
        ASSERT_TRUE(client.send(R"({"capability":)"));
        EXPECT_EQ(client.receive_all(), "");
    }
}

TEST_F(BridgeServerTest, ASeventeenthConnectionIsClosedAtOnce) {
    const std::string status = request_line(capability_of('a'), "get_connection_status", "{}");
    // Sixteen silent connections hold every permit for 250 ms; should this
    // machine be too slow to connect a seventeenth within that time, the
    // round is tried again.
    bool shown = false;
    for (int round = 0; round < 5 && !shown; ++round) {
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i < 16; ++i)
            silent.push_back(std::make_unique<Client>(engine_->socket_path()));
        // The sixteen are accepted before the one behind them in the queue.
        Client extra(engine_->socket_path());
        (void)extra.send(status);
        // The result of the send is ignored because the server may close this connection before
        // the request is written; the verdict rests on what is received.
        const auto reply = extra.receive_all();
        ASSERT_TRUE(reply);
        bool all_held = true;
        // Asked after the extra connection has ended: if the sixteen are still open now, they held
        // the permits when it was closed. With one of them gone a permit may have been free, and
        // the round proves nothing.
        for (auto& client : silent) all_held = all_held && !client->closed_by_server();
        if (!all_held) continue;
        EXPECT_EQ(*reply, "");
        shown = true;
        // Reading each to its end waits until the server has closed it, so the permits can come
        // back before the ordinary request after the loop.
        for (auto& client : silent) EXPECT_EQ(client->receive_all(), "");
    }
    EXPECT_TRUE(shown);
    EXPECT_TRUE(exchange(status).starts_with(R"({"ok":true,"result":)"));
}

TEST_F(BridgeServerTest, StopRemovesTheSocketAndStartBindsItAgain) {
    const fs::path socket = engine_->socket_path();
    EXPECT_EQ(mode_of(socket), 0600u);
    stop();
    // symlink_status() does not follow links, so even a dangling link at the path would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_FALSE(Client(socket).connected());

    // A leftover regular file is replaced by the socket.
    std::ofstream(socket) << "left over";
    ASSERT_TRUE(start());
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(mode_of(socket), 0600u);
    EXPECT_TRUE(exchange(request_line(capability_of('a'), "get_connection_status", "{}"))
                    .starts_with(R"({"ok":true,"result":)"));
    // A second start while serving changes nothing.
    ASSERT_TRUE(start());
    EXPECT_TRUE(exchange(request_line(capability_of('a'), "get_connection_status", "{}"))
                    .starts_with(R"({"ok":true,"result":)"));
}

TEST_F(BridgeServerTest, APeerOfAnotherUserIsRefusedUnread) {
    const fs::path socket = engine_->socket_path();
    // The modes are opened up so that the other user can reach the socket and connect; the refusal
    // must then come from the server and not from the file system.
    ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    const std::string line = request_line(capability_of('a'), "get_connection_status", "{}");
    // The outcome comes back as a number: 2 for no connection, 3 for no reply, 4 for another
    // reply, 0 for the expected one. The client sends nothing before it reads, so the refusal
    // can't depend on a request.
    const int status = torvi::testing::run_as_other_user([&] {
        Client client(socket);
        if (!client.connected()) return 2;
        auto reply = client.receive_all();
        if (!reply) return 3;
        return *reply == kNotAuthorized ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(BridgeServerTest, AReplyOf65536BytesOrMoreIsNotSent) {
    // get_feedback replies with the offer's copy of the body, so its length
    // sets the reply's.
    auto feedback_reply = [&](std::size_t body, bool answered) {
        {
            // The store's lock lasts for this block alone, because the server needs the same store
            // to answer the exchange below.
            auto store = engine_->inner().store.lock();
            auto attempt = torvi::testing::provided_attempt("attempt-1", kDelivery);
            attempt.delivery = linked_view().build().deliveries[0];
            attempt.feedback = linked_view().build().feedback[0];
            attempt.feedback["body"] = std::string(body, 'b');
            store->records[0].attempts = {attempt};
        }
        const std::string line = request_line(capability_of('a'), "get_feedback",
                                              std::string(R"({"delivery_id":")") + kDelivery + "\"}");
        // On a loaded machine the exchange's 250 ms can pass before the reply is written, which
        // also leaves nothing: a reply that should come is asked for again.
        std::string reply = exchange(line);
        for (int attempt = 1; answered && reply.empty() && attempt < 5; ++attempt) reply = exchange(line);
        return reply;
    };
    const std::string small = feedback_reply(100, true);
    ASSERT_TRUE(small.starts_with(R"({"ok":true,"result":)")) << small;
    // `small` less its 100 body bytes is the fixed part of the reply, and each `b` adds one byte.
    // With a `small` of 400 bytes the fixed part is 300, `fitting` is 65,236, and the reply is
    // 65,535 bytes of JSON plus the line feed.
    const std::size_t fitting = 100 + (65'535 + 1) - small.size();
    EXPECT_EQ(feedback_reply(fitting, true).size(), 65'536u);
    // One more body byte brings the JSON to 65,536 bytes. `answered` is false because an empty
    // reply is the expected result and must not be asked for again.
    EXPECT_EQ(feedback_reply(fitting + 1, false), "");
}

}  // namespace
}  // namespace torvi_connectors::testing::bridge_server_test
