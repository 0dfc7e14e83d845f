// The probe's two commands, run as the separate program the crash runs use.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi/platform/child_process.h"
#include "torvi_client/client_view.h"

namespace torvi_connectors::testing::probe_test {
namespace {

// Result of one run of the probe. The exit code stays -1 if the program could not be run or did
// not exit by itself.
struct ProbeOutcome {
    int exit_code = -1;
    std::string line;
};

// bash interprets the words, which is what makes the "<" redirection below work. Paths go in
// unquoted, so they must not contain spaces.
ProbeOutcome probe(const std::string& shell_words) {
    torvi::platform::ChildCommand command{
        "bash",
        {"-c", std::string(TORVI_CONNECTORS_PROBE) + " " + shell_words},
        torvi::platform::inherited_environment(),
        {}};
    torvi::platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto output = torvi::platform::run_child(command, limits);
    EXPECT_TRUE(output);
    // ASSERT_TRUE needs a function returning void, so the failure is noted with EXPECT_TRUE and
    // the function returns the empty outcome here.
    if (!output) return {};
    // WEXITSTATUS has a meaning only after a normal exit. A child ended by a signal gives -1
    // instead.
    return {WIFEXITED(output->wait_status) ? WEXITSTATUS(output->wait_status) : -1,
            output->standard_output};
}

TEST_F(EngineTest, TheProbeRefreshesARecordAndOpensAnEngine) {
    Record record = torvi::testing::task_record("c1", "task", 100);
    const fs::path input = root_ / "state.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // probe reads it. The record was created at 100 and now is 701, one past the 600 a prepared
    // connection gets.
    std::ofstream(input) << R"({"record":)" << torvi::json::to_text(record) << R"(,"view":)"
                         << torvi_client::view_text(torvi::testing::ViewBuilder().build())
                         << R"(,"now":701})";
    // Changed after the input was written, so from here on the record describes the expected
    // answer.
    record.view.state = "expired";
    record.view.error = "Connection expired. Prepare a new connection.";
    EXPECT_EQ(
        probe("state < " + input.string()).line,
        R"({"view":)" + torvi::json::to_text(record.view) + R"(,"binding_current":false})" + "\n");

    const fs::path view_file = root_ / "view.json";
    std::ofstream(view_file) << torvi_client::view_text(torvi::testing::ViewBuilder().build());
    const ProbeOutcome opened = probe("open " + directory_.string() + " " + view_file.string());
    EXPECT_EQ(opened.exit_code, 0);
    // The middle of the socket path is not known beforehand, so the start and the end are compared
    // separately.
    EXPECT_TRUE(opened.line.starts_with(R"({"ok":true,"socket_path":"/tmp/torvi-)")) << opened.line;
    EXPECT_TRUE(opened.line.ends_with(R"(/bridge.sock","connections":[]})"
                                      "\n"))
        << opened.line;

    // Opening the stream empties the file first. The connector directory stays the same, and the
    // earlier run used it for another user.
    std::ofstream(view_file) << torvi_client::view_text(
        torvi::testing::ViewBuilder().user_id("someone-else").build());
    const ProbeOutcome refused = probe("open " + directory_.string() + " " + view_file.string());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.line,
              R"({"ok":false,"error":"This connector cache belongs to a different profile."})"
              "\n");
}

}  // namespace
}  // namespace torvi_connectors::testing::probe_test
