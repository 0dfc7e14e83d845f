// `torvi agent` as a program: the texts and the wrong forms without reading its input, every
// input case of a request against the real control server (the fake desktop end), what that
// server receives, and the client's failures made real: no server, a server that closes, a
// listener of another user, a wrong capability and a sandbox that refuses `connect`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/control/records.h"
#include "torvi/control/sentences.h"
#include "torvi/testing/children.h"
#include "torvi/testing/fake_control.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_bridge/agent/command.h"
#include "torvi_bridge/agent/texts.h"

extern char** environ;

namespace agent_command_test {
namespace {

namespace fs = std::filesystem;
namespace agent = torvi_bridge::agent;
using torvi::testing::TempDirectory;

// The stored texts have no final line feed of the command's output; tests that compare output add
// it.
std::string golden(const std::string& name) {
    return torvi::testing::read_file(fs::path(TORVI_TEST_DATA_DIR) / "agent" / name);
}

// The expected line is built with the control library's own encoder, so these comparisons pin the
// code and message. The literal layout of a response is pinned by the tests that spell it out.
std::string failure_line(const agent::LocalFailure& failure) {
    return torvi_control::encode(torvi_control::Response::failure(failure.code, failure.message)) +
           "\n";
}

// Standard error carries this one fixed line on failure, while the details go to standard output
// as a response.
const std::string run_failure_line = std::string(agent::run_failure) + "\n";

struct AgentRun {
    // Stays -1 when the pipes could not be made, and is -1 as well when a signal ended the
    // command.
    int status = -1;
    std::string output;
    std::string error;
    std::string unread;  // what was left in standard input when it ended
};

// The defaults describe a plain `torvi agent` with empty, closed input, so a test names only what
// it changes.
struct AgentOptions {
    std::vector<std::string> arguments = {};                             // after "agent"
    std::map<std::string, std::optional<std::string>> environment = {};  // nullopt removes
    std::string input = {};
    bool close_input = true;    // else standard input stays open until the command ends
    bool deny_connect = false;  // a seccomp filter fails every connect with EACCES
};

// Refuses `connect` with EACCES, as a sandbox does; kept across the exec.
bool deny_connect() {
#if defined(__x86_64__)
    // System call numbers differ between architectures, so the filter has to know for which one
    // `SYS_connect` holds.
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    // The two numbers after each opcode are how many instructions to skip when the test is true or
    // false. A matching architecture skips the first return; any other is allowed everything. A
    // call number equal to `SYS_connect` then falls through to the EACCES return, and a different
    // one skips that return and is allowed.
    sock_filter filter[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch)},
        {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, arch},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_connect},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)},
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The first call has to come first: without it an unprivileged process may not install a
    // filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `torvi agent …` with standard input a pipe that this process keeps a read end of, so
// that whatever the command left unread can be seen afterwards.
AgentRun run_agent(const AgentOptions& options, const fs::path& home) {
    // Later settings win: the inherited environment, then HOME, then the case's own entries, so a
    // case can replace HOME or remove it altogether.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign only, so `A=b=c` becomes the name `A` with the value
        // `b=c`.
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["HOME"] = home.string();
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    // The pointers refer to the text inside `entries`, so that vector must be complete before they
    // are taken and must not change until the exec. The same holds for `words` and `argv`.
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {TORVI_EXECUTABLE, "agent"};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Close-on-exec matters for the input pipe above all. If the command inherited the write end
    // of its own standard input, it would never see that input end. The copies made by `dup2` do
    // not carry the flag and survive the exec.
    int input[2], output[2], error[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(error, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // Arguments and environment are ready before the fork, so the child allocates nothing before
    // the exec. Some tests have a server thread running at this moment, and such a thread could
    // hold the allocator's lock in the copied process.
    const pid_t child = ::fork();
    if (child == 0) {
        // The exit codes 120 and 127 mark a failed setup and a failed exec, apart from the 0 and 1
        // that the tests expect of the command itself.
        if (options.deny_connect && !deny_connect()) ::_exit(120);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(error[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(error[1]);
    // The input fits a pipe's buffer, so this never waits for the reader.
    for (std::size_t written = 0; written < options.input.size();) {
        // This process still holds the read end, so a command that has already exited does not
        // cause a SIGPIPE here.
        const ssize_t n =
            ::write(input[1], options.input.data() + written, options.input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Closing the write end is what ends the command's input. When the input is to be held open,
    // this waits until the command has been reaped.
    if (options.close_input) ::close(input[1]);

    AgentRun run;
    // This process has closed its own write ends by now, so each stream comes to its end once the
    // command has gone. Both are watched together, because reading one to the end first could
    // leave the command blocked on the other's full pipe.
    pollfd streams[] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
    std::string* sinks[] = {&run.output, &run.error};
    for (int open = 2; open > 0;) {
        // Thirty seconds without any output or end of stream stop the collecting.
        if (::poll(streams, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(streams[i].fd);
                // `poll` ignores a negative descriptor, so a finished stream drops out while the
                // other is still read.
                streams[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Has to happen before the loop below: with a write end still open here, reading the emptied
    // pipe would wait for ever instead of reporting its end.
    if (!options.close_input) ::close(input[1]);
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(input[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.unread.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(input[0]);
    return run;
}

// A small valid request, used where the content of the request is not the point.
const std::string status_operation = R"({"operation":"status","payload":{}})";

// Two different identifiers, placed alternately in the payloads, so that neighbouring fields that
// changed places would show.
constexpr const char* uuid_a = "0f8e7a2c-3b1d-4c5e-9a6f-1b2c3d4e5f60";
constexpr const char* uuid_b = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

// Kept as JSON text and not as a value, so that it can be spliced into raw input whose exact
// spelling matters.
const std::string profile =
    std::string(R"({"server_url":"https://torvi.example","workspace_id":")") + uuid_a +
    R"(","user_id":")" + uuid_b + R"(","device_id":")" + uuid_a + R"("})";

// Every case has a valid request waiting on standard input, with the pipe held open. A command
// that read any of it would leave less behind, and one that waited for the end of input would not
// finish by itself.
TEST(AgentCommand, TextsAndWrongFormsReadNoInput) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        std::string output;
        std::string error;
        int status;
    };
    const std::string help = golden("help.txt") + "\n";
    const std::string guide = golden("instructions.txt") + "\n";
    const std::string invalid = failure_line(agent::local_failures::invalid_arguments);
    // The first three rows are the forms that succeed. The others show that words are matched
    // exactly and with their case, that extra words are refused, and that `--endpoint` needs a
    // value and must follow `request`.
    const std::vector<Case> cases = {
        {{}, {}, help, "", 0},
        {{"--help"}, {}, help, "", 0},
        {{"instructions"}, {}, guide, "", 0},
        {{"-h"}, {}, invalid, run_failure_line, 1},
        {{"help"}, {}, invalid, run_failure_line, 1},
        {{"Request"}, {}, invalid, run_failure_line, 1},
        {{"--HELP"}, {}, invalid, run_failure_line, 1},
        {{"--help", "x"}, {}, invalid, run_failure_line, 1},
        {{"instructions", "x"}, {}, invalid, run_failure_line, 1},
        {{"request", "x"}, {}, invalid, run_failure_line, 1},
        {{"request", "--endpoint"}, {}, invalid, run_failure_line, 1},
        {{"--endpoint", "/e.json"}, {}, invalid, run_failure_line, 1},
        {{"request", "/e.json", "--endpoint"}, {}, invalid, run_failure_line, 1},
        {{"request", "--endpoint", "/e.json", "x"}, {}, invalid, run_failure_line, 1},
        {{"--endpoint", "/e.json", "request"}, {}, invalid, run_failure_line, 1},
        {{""}, {}, invalid, run_failure_line, 1},
        // The endpoint must be absolute; nothing is read before that is known.
        {{"request"}, {{"HOME", "relative/home"}}, invalid, run_failure_line, 1},
        {{"request"}, {{"HOME", ""}}, invalid, run_failure_line, 1},
        {{"request"}, {{"HOME", std::nullopt}}, invalid, run_failure_line, 1},
        {{"request", "--endpoint", "relative/endpoint.json"}, {}, invalid, run_failure_line, 1},
        {{"request", "--endpoint", ""}, {}, invalid, run_failure_line, 1},
    };
    TempDirectory home;
    for (const auto& c : cases) {
        // The brackets make an empty word visible in a failure message: no arguments show nothing,
        // a single empty argument shows `[]`.
        std::string shown;
        for (const auto& word : c.arguments) shown += "[" + word + "]";
        const AgentRun run = run_agent({.arguments = c.arguments,
                                        .environment = c.environment,
                                        .input = status_operation + "\n",
                                        .close_input = false},
                                       home.path());
        EXPECT_EQ(run.output, c.output) << shown;
        EXPECT_EQ(run.error, c.error) << shown;
        EXPECT_EQ(run.status, c.status) << shown;
        // The decisive check: the whole request, line feed included, is still in the pipe.
        EXPECT_EQ(run.unread, status_operation + "\n") << shown;
    }
}

TEST(AgentCommand, TheTextsAreTheGoldenOnes) {
    // The guide is also what the agent connections view shows.
    EXPECT_EQ(agent::help_text, golden("help.txt"));
    // Compared without a line feed, which is not part of the text and is added when the command
    // prints it.
    EXPECT_EQ(agent::setup_guide, golden("instructions.txt"));
}

// The arguments are well formed and the paths absolute, so these runs get past the checks of the
// previous tests. What fails is finding a desktop, and each way of not finding one gives the same
// answer.
TEST(AgentCommand, WithoutADesktopTheCoordinatorIsUnavailable) {
    TempDirectory home;
    const std::string unavailable = failure_line(agent::local_failures::unavailable);
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
    };
    for (const Case& c : std::vector<Case>{
             {{"request", "--endpoint", "/nonexistent/endpoint.json"}, {}},
             {{"request"}, {}},  // the default endpoint, nothing bound there
             {{"request"}, {{"HOME", "/nonexistent/home"}}},  // absolute but unresolvable
         }) {
        const AgentRun run = run_agent(
            {.arguments = c.arguments, .environment = c.environment, .input = status_operation},
            home.path());
        EXPECT_EQ(run.output, unavailable);
        EXPECT_EQ(run.error, run_failure_line);
        EXPECT_EQ(run.status, 1);
    }
}

// A fake desktop below a fresh home that answers "status" with an empty object.
class AgentRequest : public ::testing::Test {
  protected:
    // ASSERT_TRUE leaves only this method, not the calling test. When the start fails, `control`
    // keeps its earlier value.
    void start(torvi::testing::ControlScript script) {
        auto started = torvi::testing::FakeControl::start(home.path(), std::move(script));
        ASSERT_TRUE(started) << started.error();
        control = std::move(*started);
    }
    void SetUp() override {
        torvi::testing::ControlScript script;
        script.responses.emplace("status",
                                 torvi_control::Response::success(nlohmann::json::object()));
        start(std::move(script));
    }
    // Names no endpoint, so the command has to find the fake through the default path below HOME.
    AgentRun request(std::string input, bool close_input = true) {
        return run_agent(
            {.arguments = {"request"}, .input = std::move(input), .close_input = close_input},
            home.path());
    }

    // Declared before `control` so that it is destroyed after it: the fake goes away while its
    // directory still exists.
    TempDirectory home;
    std::unique_ptr<torvi::testing::FakeControl> control;
};

// For 127 levels this writes three objects and 124 nested arrays. `levels` must be at least 3,
// because a negative count would turn into an enormous string length.
std::string nested_query(int levels) {
    // The envelope is level 1, the payload 2, the query 3; the members query ignores "deep".
    return R"({"operation":"task_query","payload":{"profile":)" + profile +
           R"(,"query":{"kind":"members","deep":)" + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + "}}}";
}

// All rows share one fake desktop, which makes its count of requests a running total.
TEST_F(AgentRequest, EveryInputCase) {
    const std::string ok_line = R"({"ok":true,"result":{},"error":null})"
                                "\n";
    // The operation is 35 bytes long, so 16,348 spaces bring the text to 16,383 bytes. With a line
    // feed that makes 16,384, the largest input that the rows below expect to pass.
    const std::string padded_line =
        status_operation + std::string(16383 - status_operation.size(), ' ');
    struct Case {
        std::string name;
        std::string input;
        // True when the request should reach the desktop, whatever the desktop then answers.
        bool passes;
        bool close_input = true;
    };
    // The size rows stand on both sides of one boundary: 16,384 bytes pass if the last is a line
    // feed, on one line or several, and fail if it is not. JSON counts only space, tab, line feed
    // and carriage return as white space, hence the refused form feed. The last row is a valid
    // request whose input never ends, and it is refused too.
    const std::vector<Case> cases = {
        {"one line", status_operation + "\n", true},
        {"without a final line feed", status_operation, true},
        {"white space around", " \t\r\n" + status_operation + " \r\n\t \n", true},
        {"spread over lines", "{\n\"operation\"\r\n:\n\"status\",\n\"payload\":\n{\n}\n}\n", true},
        {"16384 bytes ending in a line feed", padded_line + "\n", true},
        {"16383 bytes without a line feed", padded_line, true},
        {"16384 bytes in several lines",
         status_operation + "\n" + std::string(16383 - status_operation.size() - 1, ' ') + "\n",
         true},
        {"16384 bytes without a line feed", padded_line + " ", false},
        {"a line of 16385 bytes", padded_line + "  \n", false},
        {"empty", "", false},
        {"only white space", " \n\t\r\n", false},
        {"an empty object", "{}", false},
        {"two operations", status_operation + "\n" + status_operation + "\n", false},
        {"trailing text", status_operation + " x", false},
        {"a form feed after it", status_operation + "\f", false},
        {"a byte order mark", "\xef\xbb\xbf" + status_operation, false},
        {"an unknown operation", R"({"operation":"statuses","payload":{}})", false},
        {"127 levels", nested_query(127), true},
        {"128 levels", nested_query(128), false},
        {"a task identifier that is not a UUID",
         R"({"operation":"update_task","payload":{"profile":)" + profile +
             R"(,"task_id":"not-a-uuid","operation_id":null,"request":{"expected_version":1,"title":"T","description":"","acceptance_criteria":"","assignee_user_id":null,"status":"todo","blocked_reason":null}}})",
         false},
        {"input held open", status_operation + "\n", false, false},
    };
    // One failure serves every refused row; the command does not tell the user which rule the
    // input broke.
    const std::string invalid = failure_line(agent::local_failures::invalid_request);
    std::size_t expected_requests = 0;
    for (const auto& c : cases) {
        const AgentRun run = request(c.input, c.close_input);
        if (c.passes) {
            ++expected_requests;
            // Only the row of 127 levels has this prefix. It passes the input check, but its
            // operation has no scripted answer.
            if (c.name.starts_with("127")) {
                // The fake has no answer for task_query: its own failure comes back unchanged.
                EXPECT_NE(run.output.find(R"("code":"unscripted")"), std::string::npos) << c.name;
                EXPECT_EQ(run.status, 1) << c.name;
            } else {
                EXPECT_EQ(run.output, ok_line) << c.name;
                EXPECT_EQ(run.error, "") << c.name;
                EXPECT_EQ(run.status, 0) << c.name;
            }
        } else {
            EXPECT_EQ(run.output, invalid) << c.name;
            EXPECT_EQ(run.error, run_failure_line) << c.name;
            EXPECT_EQ(run.status, 1) << c.name;
        }
        // Only what passes reaches the desktop, once.
        EXPECT_EQ(control->requests().size(), expected_requests) << c.name;
    }
}

// Compares what was typed with what arrives. Records may be typed as arrays in field order or as
// objects with their keys in any order, and the desktop gets the same object form with omitted
// defaults filled in.
TEST_F(AgentRequest, TheDesktopReceivesTheWrittenForm) {
    const std::string p = profile;
    const nlohmann::json profile_value = nlohmann::json::parse(profile);
    struct Case {
        std::string input;
        std::string operation;
        // Null marks the one row whose payload is checked field by field in the loop.
        nlohmann::json payload;
    };
    // The first two rows give the whole request as an array of operation and payload; the second
    // gives its payload as an array too. The third puts the payload first and leaves out
    // `enabled`, which arrives as false.
    const std::vector<Case> cases = {
        {R"(["status",{}])", "status", nlohmann::json::object()},
        {R"(["retry_import",[)" + p + ",\"" + uuid_b + "\"]]",
         "retry_import",
         {{"profile", profile_value}, {"import_id", uuid_b}}},
        {R"({"payload":{"task_id":")" + std::string(uuid_a) + R"(","repository_id":")" + uuid_b +
             R"(","worktree_id":")" + uuid_a +
             R"(","base_revision":"HEAD","mode":"manual","expected_identity":null,"profile":)" + p +
             R"(},"operation":"save_review_source"})",
         "save_review_source",
         {{"profile", profile_value},
          {"task_id", uuid_a},
          {"repository_id", uuid_b},
          {"worktree_id", uuid_a},
          {"base_revision", "HEAD"},
          {"mode", "manual"},
          {"enabled", false},
          {"expected_identity", nullptr}}},
        {R"({"operation":"import_tasks","payload":{"profile":)" + p +
             R"(,"request":{"source_namespace":"tracker","tasks":[{"source_key":"B-1","title":"T","source_status":"open","repository_keys":["web"]}]},"repository_bindings":[["web",")" +
             uuid_a + R"("]]}})",
         "import_tasks", nullptr},
        {R"({"operation":"review_operations_page","payload":{"profile":)" + p + "}}",
         "review_operations_page",
         {{"profile", profile_value}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const AgentRun run = request(cases[i].input);
        // An assertion that stops the test, since `back` on an empty list would be undefined. The
        // fake keeps earlier requests, so row `i` must bring the count to `i + 1`.
        ASSERT_EQ(control->requests().size(), i + 1) << cases[i].input << run.output;
        const torvi_control::Request received = control->requests().back();
        EXPECT_EQ(received.operation, cases[i].operation);
        if (!cases[i].payload.is_null()) {
            EXPECT_EQ(received.payload, cases[i].payload) << received.payload.dump();
        } else {
            // The import's preview default is written, and its bindings arrive as objects.
            EXPECT_EQ(received.payload.at("dry_run"), true);
            EXPECT_EQ(received.payload.at("repository_bindings"),
                      nlohmann::json::parse(R"([{"repository_key":"web","worktree_id":")" +
                                            std::string(uuid_a) + R"("}])"));
        }
    }
}

// The exit status follows `ok` in the response: 0 for true, even with a null result, and 1 for
// false.
TEST_F(AgentRequest, AReceivedResponseIsPrintedSortedWithTheExitStatusOfItsOk) {
    // The fake from `SetUp` is dropped first, because the new one is started in the same home with
    // a script of its own.
    control.reset();
    torvi::testing::ControlScript script;
    script.responses.emplace(
        "status", torvi_control::Response::success(nlohmann::json::parse(
                      R"({"zeta":[{"b":1,"a":"é\u0001"}],"alpha":{"y":null,"x":true}})")));
    script.responses.emplace("tasks", torvi_control::Response::success(nullptr));
    script.responses.emplace("repositories",
                             torvi_control::Response::failure("no_connection", "Connect first."));
    start(std::move(script));
    struct Case {
        std::string operation;
        std::string output;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"status",
              "{\"ok\":true,\"result\":{\"alpha\":{\"x\":true,\"y\":null},\"zeta\":[{\"a\":"
              "\"\xc3\xa9\\u0001\",\"b\":1}]},\"error\":null}\n",
              0},
             {"tasks", "{\"ok\":true,\"result\":null,\"error\":null}\n", 0},
             {"repositories",
              "{\"ok\":false,\"result\":null,\"error\":{\"code\":\"no_connection\",\"message\":"
              "\"Connect first.\"}}\n",
              1},
         }) {
        const AgentRun run = request(R"({"operation":")" + c.operation + R"(","payload":{}})");
        EXPECT_EQ(run.output, c.output) << c.operation;
        // A failure that the desktop itself reports gets the same line on standard error as a
        // local one.
        EXPECT_EQ(run.error, c.status == 0 ? "" : run_failure_line) << c.operation;
        EXPECT_EQ(run.status, c.status) << c.operation;
    }
    // The default endpoint below $HOME/.local/share/dev.torvi.desktop was the one reached.
    EXPECT_EQ(control->endpoint_path(),
              (home.path() / ".local/share/dev.torvi.desktop/control/endpoint.json").string());
    // Counts only what the second fake received, one request for each row.
    EXPECT_EQ(control->requests().size(), 3u);
}

// The limit is applied to the frame as it would be sent, not just to the input as typed.
TEST_F(AgentRequest, AnOversizeFrameIsRefusedBeforeTheClient) {
    // Each binding written as an array grows about fourfold as an object: the input fits, the
    // frame would not.
    std::string bindings;
    // One pair is 9 bytes and a comma, so the loop ends after 1,501 pairs at 15,009 bytes. Written
    // as an object with `repository_key` and `worktree_id`, each pair takes 40 bytes and a comma,
    // which makes 61,540 bytes in all.
    while (bindings.size() < 15000)
        bindings += std::string(bindings.empty() ? "" : ",") + R"(["r","w"])";
    const std::string input =
        R"({"operation":"import_tasks","payload":{"profile":)" + profile +
        R"(,"request":{"source_namespace":"tracker","tasks":[{"source_key":"B-1","title":"T","source_status":"open","repository_keys":["r"]}]},"repository_bindings":[)" +
        bindings + "]}}";
    // Guards the point of the test: an input above its own limit would be refused for another
    // reason with the same message.
    ASSERT_LT(input.size(), agent::input_limit);
    const AgentRun run = request(input);
    EXPECT_EQ(run.output, failure_line(agent::local_failures::invalid_request));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(control->requests().size(), 0u);
}

// The client cannot know that its capability is wrong, so the request is sent and the answer
// printed is the server's, not a local failure.
TEST_F(AgentRequest, AWrongCapabilityGetsTheServersOwnAnswer) {
    // The endpoint file rewritten with another capability, still private.
    const std::string endpoint = control->endpoint_path();
    const std::string rewritten = torvi_control::encode(
        torvi_control::Endpoint{control->socket_path(), std::string(64, 'a')});
    // The mode given to `open` applies only to a file that it creates, so the old file is removed
    // first and `O_EXCL` makes sure that a new one is made.
    ASSERT_EQ(::unlink(endpoint.c_str()), 0);
    const int file = ::open(endpoint.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, rewritten.data(), rewritten.size()),
              static_cast<ssize_t>(rewritten.size()));
    ::close(file);

    const AgentRun run = request(status_operation);
    const auto printed = torvi_control::read_response(run.output);
    ASSERT_TRUE(printed) << run.output;
    ASSERT_TRUE(printed->error.has_value());
    EXPECT_EQ(printed->error->code, torvi_control::codes::unauthorized);
    EXPECT_EQ(printed->error->message, torvi_control::messages::capability_invalid);
    // Encoding the parsed response again must give the same bytes, so the command added nothing to
    // what the server said.
    EXPECT_EQ(run.output, torvi_control::encode(*printed) + "\n");
    EXPECT_EQ(run.error, run_failure_line);
    EXPECT_EQ(run.status, 1);
    // The fake does not list a request that it refused for its capability.
    EXPECT_EQ(control->requests().size(), 0u);
}

// The fake desktop is running and its endpoint is in order, so the filter alone makes the
// difference. EACCES from `connect` must be reported as denied access and not as an absent
// desktop.
TEST_F(AgentRequest, ASandboxThatRefusesConnectIsAccessDenied) {
    const AgentRun run = run_agent(
        {.arguments = {"request"}, .input = status_operation, .deny_connect = true}, home.path());
    EXPECT_EQ(run.output, failure_line(agent::local_failures::access_denied));
    EXPECT_EQ(run.error, run_failure_line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(control->requests().size(), 0u);
}

// A private socket directory and endpoint file in `home`'s data directory naming a socket
// bound there (mode 0600), for raw stand-ins of the desktop.
struct RawEndpoint {
    // Bound but not yet listening; the test decides when, and in which process, listening begins.
    // The test also closes it.
    int listener = -1;
    std::string socket_path;
};

// Uses EXPECT and not ASSERT inside, because an ASSERT needs a function that returns nothing.
RawEndpoint raw_endpoint(const fs::path& home) {
    const fs::path data = home / ".local/share/dev.torvi.desktop";
    const fs::path sockets = home / "sockets";
    fs::create_directories(data / "control");
    fs::create_directories(sockets);
    // New directories get their mode through the umask, so the private mode is set explicitly
    // afterwards.
    for (const fs::path& directory : {data, data / "control", sockets}) {
        ::chmod(directory.c_str(), 0700);
    }
    RawEndpoint raw;
    raw.socket_path = (sockets / "control.sock").string();
    raw.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts as all zeros and one byte is left free, so the path stays terminated.
    raw.socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(raw.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(raw.socket_path.c_str(), 0600);
    // The capability is a filler, since neither raw listener looks at what it is sent.
    const std::string text =
        torvi_control::encode(torvi_control::Endpoint{raw.socket_path, std::string(64, 'b')});
    const fs::path endpoint = data / "control/endpoint.json";
    const int file = ::open(endpoint.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(file);
    return raw;
}

// Accepts one connection and reads from it, to its end or only its first bytes; the number of
// bytes received, or -1 when nobody connected.
long accept_and_read(int listener, bool to_the_end) {
    pollfd waiting{listener, POLLIN, 0};
    // The time limit lets the thread that runs this finish, and be joined, even if the command
    // never connects.
    if (::poll(&waiting, 1, 20000) != 1) return -1;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return -1;
    long received = 0;
    for (;;) {
        pollfd readable{connection, POLLIN, 0};
        // A silent connection ends the reading after 20 seconds; the bytes counted until then are
        // still returned.
        if (::poll(&readable, 1, 20000) != 1) break;
        char buffer[4096];
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        received += n;
        if (!to_the_end) break;
    }
    ::close(connection);
    return received;
}

// The frame is delivered in this case, and only the answer is missing. The user sees the same
// failure as without any desktop.
TEST(AgentCommand, AServerThatClosesWithoutAResponseIsUnavailable) {
    TempDirectory home;
    RawEndpoint raw = raw_endpoint(home.path());
    // Listening begins before the thread starts, so a connection made early waits in the queue and
    // is not refused.
    ASSERT_EQ(::listen(raw.listener, 4), 0);
    // Written by the server thread and read only after the join, so it needs no lock.
    long received = -1;
    std::thread server([&] { received = accept_and_read(raw.listener, false); });
    // The server reads the frame and closes without answering: the agent reads end of stream.
    const AgentRun run =
        run_agent({.arguments = {"request"}, .input = status_operation}, home.path());
    server.join();
    ::close(raw.listener);
    // Shows that the command got as far as sending, so the failure below comes from the missing
    // answer and not from the connection.
    EXPECT_GT(received, 0);
    EXPECT_EQ(run.output, failure_line(agent::local_failures::unavailable));
    EXPECT_EQ(run.status, 1);
}

// Ownership and mode of the socket node pass every check here, which leaves the identity of the
// peer as the only reason to stop.
TEST(AgentCommand, AListenerOfAnotherUserIsSentNothing) {
    TempDirectory home;
    RawEndpoint raw = raw_endpoint(home.path());
    // Signals that the other process is listening. Without this wait the command might connect too
    // early and be refused, and the peer check would never be reached.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The socket node is ours, but the process that listens on it runs as another user, which
    // the client sees through the peer's credentials.
    int other_status = -1;
    std::thread other([&] {
        other_status = torvi::testing::run_as_other_user([&] {
            // For a Unix socket, Linux reports to the client the credentials of the process that
            // called `listen`, so that call has to be made as the other user.
            if (::listen(raw.listener, 4) != 0) return 2;
            if (::write(ready[1], "x", 1) != 1) return 3;
            const long received = accept_and_read(raw.listener, true);
            // Zero bytes up to the end of the stream is the only success: the command connected,
            // looked at the peer and closed without writing. Reading to the end makes sure that
            // nothing came later.
            return received == 0 ? 0 : received < 0 ? 4 : 5;
        });
    });
    char signal = 0;
    // Blocks until the byte arrives, so the command is started only once a connection can succeed.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    const AgentRun run =
        run_agent({.arguments = {"request"}, .input = status_operation}, home.path());
    other.join();
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(raw.listener);
    EXPECT_EQ(other_status, 0) << "4: nobody connected, 5: bytes were sent";
    // The user is told only that the coordinator is unavailable, not that a listener of another
    // user was found.
    EXPECT_EQ(run.output, failure_line(agent::local_failures::unavailable));
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace agent_command_test
