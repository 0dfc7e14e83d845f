// `torvi bridge hook` as a program against a stand-in engine: the events as
// both agent clients write them, the exact request lines and output, and the
// neutral {} whenever anything is missing, late, too long or unwritable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_program.h"
#include "torvi/testing/bridge_engine.h"
#include "torvi/testing/temp_directory.h"

namespace hook_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using torvi::testing::BridgeAnswer;
using torvi::testing::BridgeEngine;

std::string event_file(const std::string& name) {
    return torvi::testing::read_file(fs::path(TORVI_TEST_DATA_DIR) / "hooks" / name);
}

using HookRun = torvi::bridge_testing::ProgramRun;

struct HookOptions {
    std::chrono::milliseconds input_delay{0};
    bool close_output = false;  // standard output a pipe whose reader has gone
};

// Runs `torvi bridge hook --connection CREDENTIAL` with `input` on a pipe.
HookRun run_hook(const std::string& credential, const std::string& input, HookOptions options = {}) {
    // Everything goes in as one piece, so the delay holds back the whole event and standard input
    // closes right after it is written.
    return torvi::bridge_testing::run_bridge("hook", credential, {{options.input_delay, input}},
                                             {options.close_output});
}

// Builds the request line byte for byte, its newline included. The payload goes in as raw JSON
// text, so the caller must pass it in the exact key order and spacing the program writes.
std::string expected_request(const BridgeEngine& engine, const std::string& operation,
                             const std::string& payload) {
    return R"({"capability":")" + engine.capability() + R"(","operation":")" + operation +
           R"(","payload":)" + payload + "}\n";
}

TEST(BridgeHook, RelaysTheThreeEventsOfBothClients) {
    for (const char* name : {"claude_session_start.json", "claude_user_prompt_submit.json",
                             "claude_post_tool_use.json", "codex_session_start.json",
                             "codex_user_prompt_submit.json", "codex_post_tool_use.json"}) {
        SCOPED_TRACE(name);
        BridgeEngine engine;
        // The quotation marks in the context must survive being decoded from this reply and
        // encoded again into the program's output.
        engine.script("observe_hook",
                      BridgeAnswer::result(R"({"attempt_id":"a-1","context":"Teammate says \"hi\"."})"));
        engine.script("record_provided", BridgeAnswer::result(R"({"state":"provided"})"));
        const std::string input = event_file(name);
        // The expected event name, cwd and session_id come from the same file the program reads,
        // so one test body serves both clients. dump() writes the keys sorted: cwd, event,
        // session_id.
        const json event = json::parse(input);
        const HookRun run = run_hook(engine.credential_path().string(), input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.output, R"({"hookSpecificOutput":{"additionalContext":"Teammate says \"hi\".",)"
                              R"("hookEventName":")" +
                                  event["hook_event_name"].get<std::string>() + "\"}}\n");
        // Waits for both requests before comparing the list. Order counts: record_provided comes
        // second and carries a-1, the attempt_id from the first reply.
        ASSERT_TRUE(engine.wait_for_requests(2));
        EXPECT_EQ(engine.requests(),
                  (std::vector<std::string>{
                      expected_request(engine, "observe_hook",
                                       json{{"cwd", event["cwd"]},
                                            {"event", event["hook_event_name"]},
                                            {"session_id", event["session_id"]}}
                                           .dump()),
                      expected_request(engine, "record_provided", R"({"attempt_id":"a-1"})")}));
    }
}

// Each case must end with status 0, an empty error stream and exactly {} with a newline. The
// exchanges number tells how far the hook got: 0 when it stopped before asking the engine, 1 when
// it asked but got nothing it could pass on, so no record_provided followed.
TEST(BridgeHook, PrintsNothingForTheAgentWhenAnyPartIsMissing) {
    const std::string prompt = event_file("claude_user_prompt_submit.json");
    // Starts from a valid event and blanks one field, so that nothing but the cwd can cause the
    // refusal.
    json empty_cwd = json::parse(prompt);
    empty_cwd["cwd"] = "";
    struct Case {
        const char* name;
        std::string input;
        std::string reply;  // the observe_hook result; empty: silent until released
        std::size_t exchanges;
        HookOptions options;
    };
    // An overlong context or attempt id is refused whole: the output is {}, not a shortened text.
    const std::vector<Case> cases = {
        {"a Stop event", event_file("claude_stop.json"), "null", 0, {}},
        {"an empty cwd", empty_cwd.dump() + "\n", "null", 0, {}},
        {"not an event", "{\"hook_event_name\":7}\n", "null", 0, {}},
        {"no offer", prompt, R"({"attempt_id":null,"context":null})", 1, {}},
        {"a context of 4097 bytes", prompt,
         R"({"attempt_id":"a","context":")" + std::string(4097, 'x') + "\"}", 1, {}},
        {"no attempt id", prompt, R"({"context":"c"})", 1, {}},
        {"an attempt id of 257 bytes", prompt,
         R"({"attempt_id":")" + std::string(257, 'a') + R"(","context":"c"})", 1, {}},
        // 300 ms after the hook starts: counted here from the fork, which comes before
        // the sanitized program's own start-up.
        {"input 300 ms late", prompt, R"({"attempt_id":"a","context":"c"})", 0,
         {std::chrono::milliseconds(800), false}},
        {"a silent engine", prompt, "", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEngine engine;
        if (c.reply.empty()) {
            engine.script("observe_hook", BridgeAnswer{BridgeAnswer::Kind::silent, "", 0, {}});
        } else {
            engine.script("observe_hook", BridgeAnswer::result(c.reply));
        }
        const HookRun run = run_hook(engine.credential_path().string(), c.input, c.options);
        // run_hook returns after the program has ended, so with the silent engine the hook must
        // have given up by itself; the release comes too late to help it.
        engine.release();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "{}\n");
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(engine.requests().size(), c.exchanges);
    }
}

TEST(BridgeHook, NeitherAMissingCredentialNorAGoneReaderFailsTheHook) {
    const std::string prompt = event_file("claude_user_prompt_submit.json");
    const HookRun missing = run_hook("/nonexistent/credential.json", prompt);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.output, "{}\n");
    EXPECT_EQ(missing.error, "");

    BridgeEngine engine;
    engine.script("observe_hook", BridgeAnswer::result(R"({"attempt_id":"a","context":"c"})"));
    // No input delay, and the reading end of standard output is closed before the program starts.
    const HookRun gone = run_hook(engine.credential_path().string(), prompt, {{}, true});
    // Not killed by the broken pipe, and the context was never handed over.
    EXPECT_EQ(gone.status, 0);
    EXPECT_EQ(gone.error, "");
    ASSERT_TRUE(engine.wait_for_requests(1));
    // A record_provided request sent after the failed write could still arrive during this pause;
    // counting at once might miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.requests().size(), 1u);
}

}  // namespace
}  // namespace hook_test
