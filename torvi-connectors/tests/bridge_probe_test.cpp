// The bridge client against the real engine, both as the probe's programs:
// `serve` runs a started engine over a seeded store, `request` makes one
// exchange through the bridge client. Shown: a status, an unknown capability,
// the reply size limit from both ends, the credential file following the
// socket of a new opening, and the synchronisation loop's calls answered
// from a replies file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "torvi/platform/child_process.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/text.h"

extern char** environ;

namespace torvi_connectors::testing::bridge_probe_test {
namespace {

// `probe serve DIR VIEW_FILE` while the value lives; its first line names the
// socket, closing its input stops it.
class ServingProbe {
  public:
    ServingProbe(const fs::path& directory, const fs::path& view_file,
                 const std::vector<std::string>& more = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
        std::vector<std::string> words = {TORVI_CONNECTORS_PROBE, "serve", directory.string(),
                                          view_file.string()};
        words.insert(words.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        first_line = next_line();
    }
    ~ServingProbe() { stop(); }

    // Ends its input; everything it printed afterwards and its exit status.
    std::pair<std::string, int> stop() {
        if (pid_ < 0) return {};
        ::close(input_);
        std::string rest;
        for (std::string line; !(line = next_line()).empty();) rest += line;
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    // The next line it prints; empty at its end.
    std::string line() { return next_line(); }

    std::string first_line;

  private:
    std::string next_line() {
        std::string line;
        char byte = 0;
        while (::read(output_, &byte, 1) == 1) {
            line.push_back(byte);
            if (byte == '\n') break;
        }
        return line;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// What the probe prints for an exchange that got no reply.
constexpr const char* kUnavailable = R"({"ok":false,"error":"Local Torvi connection unavailable"})"
                                     "\n";

class BridgeProbeTest : public BridgeTest {
  protected:
    // A quick operation that should be answered: on a loaded machine the engine's 250 ms for
    // the exchange can pass before its reply is written, which the client sees as no reply at
    // all, so it is asked again. Only for operations that change nothing.
    std::string answered(const fs::path& credential, const std::string& operation,
                         const std::string& payload) {
        std::string reply = request(credential, operation, payload);
        for (int attempt = 1; reply == kUnavailable && attempt < 5; ++attempt)
            reply = request(credential, operation, payload);
        return reply;
    }

    std::string request(const fs::path& credential, const std::string& operation,
                        const std::string& payload) {
        const fs::path input = root_ / "payload.json";
        std::ofstream(input) << payload;
        torvi::platform::ChildCommand command{
            "bash",
            {"-c", std::string(TORVI_CONNECTORS_PROBE) + " request '" + credential.string() +
                       "' " + operation + " < " + input.string()},
            torvi::platform::inherited_environment(),
            {}};
        torvi::platform::ChildLimits limits;
        limits.standard_output.max_bytes = 1 << 20;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto output = torvi::platform::run_child(command, limits);
        EXPECT_TRUE(output);
        return output ? output->standard_output : "";
    }

    fs::path credential() const { return Engine::credential_path(directory_, kConnection); }

    // Seeds the store, writes the view file and leaves the engine closed.
    fs::path prepare(const Record& record, const torvi_client::ClientView& view) {
        seed({record});
        const fs::path view_file = root_ / "view.json";
        std::ofstream(view_file) << torvi_client::view_text(view);
        return view_file;
    }

    // The probe runs on the real clock.
    Record live(Record record) const {
        record.created = torvi_connectors::now() - 10;
        record.expires = torvi_connectors::now() + 86'000;
        return record;
    }
};

TEST_F(BridgeProbeTest, TheBridgeClientMeetsTheRealEngine) {
    const auto view = linked_view().build();
    Record record = live(bound_record());
    auto attempt = torvi::testing::provided_attempt("attempt-1", kDelivery);
    attempt.delivery = view.deliveries.at(0);
    attempt.feedback = view.feedback.at(0);
    record.attempts = {attempt};
    const fs::path view_file = prepare(record, view);

    std::string first_socket;
    {
        ServingProbe serving(directory_, view_file);
        ASSERT_TRUE(serving.first_line.starts_with(R"({"socket_path":"/tmp/torvi-)"))
            << serving.first_line;
        first_socket = serving.first_line;
        EXPECT_TRUE(answered(credential(), "get_connection_status", "{}")
                        .starts_with(R"({"ok":true,"result":{"binding_generation":3,)"));

        // The engine's own sentence stays behind the client's.
        const fs::path unknown = root_ / "unknown.json";
        std::ofstream(unknown) << nlohmann::json{
            {"capability", capability_of('z')},
            {"socket_path", nlohmann::json::parse(serving.first_line)["socket_path"]}}
                                      .dump();
        ::chmod(unknown.c_str(), 0600);
        ::chmod(root_.c_str(), 0700);
        EXPECT_EQ(answered(unknown, "get_connection_status", "{}"),
                  R"({"ok":false,"error":"Torvi rejected the local operation"})"
                  "\n");
        EXPECT_EQ(serving.stop(), (std::pair<std::string, int>{"{\"stopped\":true}\n", 0}));
    }
    {
        SCOPED_TRACE("a new opening rewrites the credential file for its socket");
        ServingProbe serving(directory_, view_file);
        EXPECT_NE(serving.first_line, first_socket);
        EXPECT_TRUE(answered(credential(), "get_connection_status", "{}")
                        .starts_with(R"({"ok":true,"result":)"));
    }
}

TEST_F(BridgeProbeTest, AReplyOf65535BytesIsReadWholeAndOneMoreIsNotSent) {
    // The probe prints the result as the engine wrote it, so its line is the
    // reply line.
    auto reply_with_body = [&](std::size_t body, bool sent) {
        TearDown();
        SetUp();
        auto view = linked_view().build();
        Record record = live(bound_record());
        auto attempt = torvi::testing::provided_attempt("attempt-1", kDelivery);
        attempt.delivery = view.deliveries.at(0);
        attempt.feedback = view.feedback.at(0);
        attempt.feedback["body"] = std::string(body, 'b');
        record.attempts = {attempt};
        const fs::path view_file = prepare(record, view);
        ServingProbe serving(directory_, view_file);
        const std::string payload = std::string(R"({"delivery_id":")") + kDelivery + "\"}";
        return sent ? answered(credential(), "get_feedback", payload)
                    : request(credential(), "get_feedback", payload);
    };
    const std::string small = reply_with_body(100, true);
    ASSERT_TRUE(small.starts_with(R"({"ok":true,"result":)")) << small;
    const std::size_t fitting = 100 + (65'535 + 1) - small.size();
    EXPECT_EQ(reply_with_body(fitting, true).size(), 65'536u);
    EXPECT_EQ(reply_with_body(fitting + 1, false), kUnavailable);
}

TEST_F(BridgeProbeTest, ServedWithRepliesTheLoopPrintsEachCallItMakes) {
    Record record = live(bound_record());
    record.view.session_id.reset();
    record.view.binding_generation.reset();
    record.binding_id.reset();
    const fs::path view_file = prepare(record, linked_view().build());
    const fs::path replies = root_ / "replies.json";
    std::ofstream(replies) << R"({"register_session":[{"ok":{"session_id":")" << kSession
                           << R"("}}],"bind_session":[{"failure":{"kind":"unavailable",)"
                           << R"("sentence":"Busy for now."}}]})";

    ServingProbe serving(directory_, view_file, {"--replies", replies.string()});
    ASSERT_TRUE(serving.first_line.starts_with(R"({"socket_path":)")) << serving.first_line;
    EXPECT_EQ(serving.line(),
              std::string(R"({"call":"register_session","key":")") + kConnection +
                  R"(:register","target":null,"group":false,"body":{"capabilities":)"
                  R"({"acknowledgment":true,"context":true,"live_push":false},)"
                  R"("conversation_key":"7e5058a668e6244f80914b6c56f820b025947fa1a960500eb843eb6d1abcc83c",)"
                  R"("provider":"claude_code","worktree_ids":[")" +
                  torvi::testing::kWorktreeId + R"("]}})" "\n");
    // The last reply answers every later call: the binding is retried under its key.
    const std::string binding = std::string(R"({"call":"bind_session","key":")") + kConnection +
                                R"(:bind","target":")" + kTask +
                                R"(","group":false,"body":{"expected_generation":2,)"
                                R"("session_id":")" + kSession + R"(","worktree_ids":[")" +
                                torvi::testing::kWorktreeId + R"("]}})" "\n";
    EXPECT_EQ(serving.line(), binding);
    EXPECT_EQ(serving.line(), binding);
    const auto [rest, status] = serving.stop();
    EXPECT_TRUE(rest.ends_with("{\"stopped\":true}\n")) << rest;
    EXPECT_EQ(status, 0);
    const Record after = StoreFile(store_path()).records().at(0);
    EXPECT_EQ(after.view.session_id, kSession);
    EXPECT_EQ(after.view.error, "Busy for now.");
}

TEST_F(BridgeProbeTest, ServedWithRepliesAGroupContextReadIsAnsweredAndPrinted) {
    Record record = live(bound_record());
    record.view.task_id.clear();
    record.view.group_id = kGroup;
    torvi::testing::ViewBuilder view;
    view.session(torvi::testing::rows::session(kSession, torvi::testing::kDeviceId, "claude_code",
                                               {torvi::testing::kWorktreeId}))
        .group_binding(torvi::testing::rows::group_binding(
            kBinding, kGroup, kSession, 3, {torvi::testing::kWorktreeId}, torvi::testing::kUserId));
    const fs::path view_file = prepare(record, view.build());
    const fs::path replies = root_ / "replies.json";
    std::ofstream(replies) << R"({"group_context_page":[{"ok":{"tasks":[]}},{"failure":"Gone."}]})";

    ServingProbe serving(directory_, view_file, {"--replies", replies.string()});
    EXPECT_EQ(request(credential(), "get_group_context", "{}"),
              R"({"ok":true,"result":{"tasks":[]}})"
              "\n");
    const std::string call = std::string(R"({"call":"group_context_page","key":null,"target":")") +
                             kGroup + R"(","group":true,"body":{"binding_id":")" + kBinding +
                             R"(","generation":3}})" "\n";
    EXPECT_EQ(serving.line(), call);
    // The last reply, a failure, answers every later read.
    EXPECT_EQ(request(credential(), "get_group_context", "{}"),
              R"({"ok":false,"error":"Torvi rejected the local operation"})"
              "\n");
    EXPECT_EQ(serving.line(), call);
}

}  // namespace
}  // namespace torvi_connectors::testing::bridge_probe_test
