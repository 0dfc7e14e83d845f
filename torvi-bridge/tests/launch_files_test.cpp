// The agents' launch files: golden bytes and modes, the command line read back by a real POSIX
// shell with stand-in agent programs, each Codex override read back by Python's TOML reader,
// and the failure table with what each case leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/child_process.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/version.h"
#include "torvi_bridge/launch/launch_files.h"
#include "torvi_bridge/launch/running_executable.h"
#include "torvi_bridge/launch/sentences.h"

namespace launch_files_test {
namespace {

namespace fs = std::filesystem;
namespace launch = torvi_bridge::launch;
namespace sentences = torvi_bridge::launch::sentences;
using torvi::testing::TempDirectory;

// Paths that need not exist: only the launch directory is touched.
const std::string awkward = "/srv/it's a \"quoted\" back\\slash \xc3\xa9";
// The three paths share the awkward prefix, with its spaces, apostrophe, double quotes, backslash
// and two-byte character, so the golden files cover shell quoting and string escaping together.
// They are initialized after the prefix because they stand below it in the same source file.
const fs::path golden_executable = awkward + "/bin/torvi";
const fs::path golden_credential = awkward + "/connections/credential.json";
const fs::path golden_folder = awkward + "/work tree";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a stray one fails the comparison. A path that cannot be read
// gives 0, which matches neither 0700 nor 0600.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The notes that open the list for both agents, with or without a resume. They are spelled out
// here, so a change of wording in the launch code fails the tests until this text changes too.
std::vector<std::string> common_notes() {
    return {
        "Run this command in your terminal to activate this task connection in the official "
        "client.",
        "Torvi confirms the connection when the client runs its hook. Feedback arrives on the "
        "next supported session event.",
        "Provider permissions and tool approvals still apply. MCP acknowledgment records "
        "receipt, not an implemented fix or reviewer acceptance.",
    };
}

const std::string claude_resume_note =
    "Finish any active work, then exit this Claude session before running the command. It "
    "resumes the same conversation in its original folder with Torvi enabled. If this "
    "conversation has an idle background process, stop only that process so it can reload the "
    "plugin. Leave other conversations running.";
const std::string claude_closing_note =
    "Claude loads Torvi for this invocation. Your global Claude settings stay unchanged.";
const std::string codex_resume_note =
    "Finish any active work and exit the existing client before running this command. It "
    "resumes the same conversation in its selected folder with Torvi enabled.";
// Expected for Codex with and without a resume, always between the resume note, if there is one,
// and the closing note.
const std::string codex_review_note =
    "Review Torvi's handlers in Codex /hooks. If they require trust, review them there and "
    "relaunch this same command within 10 minutes so SessionStart can link it. Preparing a "
    "replacement changes the definitions and may require another review.";
const std::string codex_closing_note =
    "This command configures Torvi's SessionStart, UserPromptSubmit and PostToolUse handlers "
    "for this invocation. Check active handlers in /hooks before continuing.";

// The result is compared as a whole vector, so the order of the tail counts as much as its text.
std::vector<std::string> notes_with(std::vector<std::string> tail) {
    std::vector<std::string> notes = common_notes();
    notes.insert(notes.end(), tail.begin(), tail.end());
    return notes;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. The searched text must not
// be empty, since an empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A golden file, the application's version in place of "@VERSION@".
std::string golden(const std::string& name) {
    return replace_all(torvi::testing::read_file(fs::path(TORVI_TEST_DATA_DIR) / "launch" / name),
                       "@VERSION@", std::string(torvi::version));
}

// Runs a program to its end and returns what it wrote and its wait status. An empty environment
// means the inherited one, so a caller that wants to add a variable must pass the inherited list
// plus its own. When the child cannot be run, the test is marked failed and an empty output is
// returned, so callers need no check of their own.
torvi::platform::ChildOutput run(const std::string& program, std::vector<std::string> arguments,
                                 std::vector<std::string> environment = {}) {
    torvi::platform::ChildCommand child{
        program,
        std::move(arguments),
        environment.empty() ? torvi::platform::inherited_environment() : std::move(environment),
        {}};
    torvi::platform::ChildLimits limits;
    // The deadline is a point on the steady clock, not a duration, so it is worked out anew for
    // each child.
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto output = torvi::platform::run_child(child, limits);
    EXPECT_TRUE(output.has_value()) << program;
    return output ? *output : torvi::platform::ChildOutput{};
}

// What a stand-in agent program saw: its working folder and its arguments.
struct Seen {
    std::string program;
    std::string folder;
    // Without the program's own name, so index 0 is the first word after "claude" or "codex".
    std::vector<std::string> arguments;
};

// Runs the command line with `sh -c`, with stand-ins for "claude" and "codex" first on PATH
// that write their name, $PWD and every argument, each ended by a NUL byte.
Seen run_in_shell(const std::string& command_line, const fs::path& scratch) {
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    for (const char* name : {"claude", "codex"}) {
        // printf uses its format again for each further argument, so one '%s\0' ends the name, the
        // folder and all the arguments with a NUL. An argument cannot contain that byte, so
        // newlines and quotes inside the values stay unambiguous.
        torvi::testing::write_file(bin / name, std::string("#!/bin/sh\nprintf '%s\\0' ") + name +
                                                   " \"$PWD\" \"$@\" > \"$SEEN_FILE\"\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    const fs::path seen_file = scratch / "seen";
    std::vector<std::string> environment = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                                            "SEEN_FILE=" + seen_file.string()};
    const auto output = run("/bin/sh", {"-c", command_line}, environment);
    EXPECT_EQ(output.wait_status, 0) << output.standard_error;
    const std::string bytes = torvi::testing::read_file(seen_file);
    std::vector<std::string> fields;
    // For "claude\0/w\0-x\0" the fields start at 0, 7 and 10, and the loop ends when start reaches
    // 13, the size. Two NUL bytes in a row give an empty field, so an empty argument is kept.
    // Bytes behind the last NUL are dropped.
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) break;
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // The name and the folder must both be there before fields[1] and begin() + 2 may be used. An
    // empty Seen makes the caller's comparisons fail instead.
    if (fields.size() < 2) return {};
    return {fields[0], fields[1], {fields.begin() + 2, fields.end()}};
}

TEST(LaunchFiles, ClaudePluginMatchesGoldenFilesAndModes) {
    TempDirectory scratch;
    // The directory does not exist yet: its parent does, and write_launch_files has to make the
    // last level itself.
    const fs::path directory = scratch.path() / "launch";
    const auto written = launch::write_launch_files(directory, golden_executable, golden_credential,
                                                    "claude", golden_folder, std::nullopt);
    ASSERT_TRUE(written) << written.error();

    const fs::path plugin = directory / "claude-plugin";
    EXPECT_EQ(torvi::testing::read_file(plugin / "hooks" / "hooks.json"), golden("hooks.json"));
    EXPECT_EQ(torvi::testing::read_file(plugin / ".claude-plugin" / "plugin.json"),
              golden("plugin.json"));
    EXPECT_EQ(torvi::testing::read_file(plugin / ".mcp.json"), golden("mcp.json"));
    // The scratch path differs from run to run, so it is swapped for a fixed marker before the
    // comparison with the golden command.
    EXPECT_EQ(replace_all(written->command, directory.string(), "@LAUNCH@"),
              golden("claude-command.txt"));
    EXPECT_EQ(written->notes, notes_with({claude_closing_note}));

    // The modes are compared exactly, so neither an extra permission for others nor a missing one
    // for the owner gets through.
    for (const fs::path& made : {directory, plugin, plugin / "hooks", plugin / ".claude-plugin"}) {
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    for (const fs::path& file : {plugin / "hooks" / "hooks.json",
                                 plugin / ".claude-plugin" / "plugin.json", plugin / ".mcp.json"}) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    // The full listings show that no temporary or additional file stays beside the expected ones.
    EXPECT_EQ(torvi::testing::names_in(directory), std::vector<std::string>{"claude-plugin"});
    EXPECT_EQ(torvi::testing::names_in(plugin),
              (std::vector<std::string>{".claude-plugin", ".mcp.json", "hooks"}));
}

// For Codex the configuration travels in the command line as overrides, so the launch directory is
// made, private, but stays empty. The command is compared without a marker for the scratch path,
// hence the launch directory must not be named in it.
TEST(LaunchFiles, CodexWritesOnlyTheLaunchDirectoryAndMatchesGoldenCommand) {
    TempDirectory scratch;
    const fs::path directory = scratch.path() / "launch";
    const auto written = launch::write_launch_files(directory, golden_executable, golden_credential,
                                                    "codex", golden_folder, std::nullopt);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->command, golden("codex-command.txt"));
    EXPECT_EQ(written->notes, notes_with({codex_review_note, codex_closing_note}));
    EXPECT_EQ(mode_of(directory), 0700u);
    EXPECT_EQ(torvi::testing::names_in(directory), std::vector<std::string>{});
}

// An id that starts with a dash could be taken for an option by the agent. For "-abc" the Claude
// command therefore joins it to the option as '--resume=-abc', while the Codex command puts '--'
// in front of it. An id such as "abc-1" stays a plain word of its own.
TEST(LaunchFiles, ResumeWordsAndNotes) {
    struct Case {
        std::string word;
        std::string id;
        std::vector<std::string> tail;  // the command's last words, quoted
        std::vector<std::string> last_notes;
    };
    const std::vector<Case> cases = {
        {"claude", "abc-1", {"'--resume'", "'abc-1'"}, {claude_resume_note, claude_closing_note}},
        {"claude", "-abc", {"'--resume=-abc'"}, {claude_resume_note, claude_closing_note}},
        {"codex",
         "abc-1",
         {"'resume'", "'abc-1'"},
         {codex_resume_note, codex_review_note, codex_closing_note}},
        {"codex",
         "-abc",
         {"'resume'", "'--'", "'-abc'"},
         {codex_resume_note, codex_review_note, codex_closing_note}},
    };
    for (const auto& c : cases) {
        TempDirectory scratch;
        const auto written =
            launch::write_launch_files(scratch.path() / "launch", golden_executable,
                                       golden_credential, c.word, golden_folder, c.id);
        ASSERT_TRUE(written) << written.error();
        // Each word gets a space in front, so the match begins at a word boundary: " '--resume'
        // 'abc-1'" for the first case.
        std::string tail;
        for (const auto& word : c.tail) tail += " " + word;
        EXPECT_TRUE(written->command.ends_with(tail)) << written->command;
        // Nothing about a resume appears twice.
        EXPECT_EQ(written->command.find("resume"), written->command.rfind("resume"));
        EXPECT_EQ(written->notes, notes_with(c.last_notes)) << c.word << " " << c.id;
    }
}

TEST(LaunchFiles, AShellReadsTheCommandLineBackUnchanged) {
    for (const std::string& word : {std::string("claude"), std::string("codex")}) {
        TempDirectory scratch;
        // This folder must really exist, unlike the golden one, because the shell enters it before
        // the agent starts. Its name has an apostrophe, a newline, spaces and a component with a
        // leading dash.
        const fs::path folder = scratch.path() / "it's\na folder" / "-leading dash";
        fs::create_directories(folder);
        const fs::path directory = scratch.path() / "launch 'x'";
        // Combines the leading dash, which changes how the id is passed, with an apostrophe and a
        // newline, which test the quoting.
        const std::string resume = "-it's\nresumed";
        const fs::path credential = scratch.path() / "cred'ential.json";
        const auto written = launch::write_launch_files(directory, golden_executable, credential,
                                                        word, folder, resume);
        ASSERT_TRUE(written) << written.error();

        const Seen seen = run_in_shell(written->command, scratch.path());
        EXPECT_EQ(seen.program, word);
        // The folder is not among the arguments expected below; the command line conveys it by
        // changing directory.
        EXPECT_EQ(seen.folder, folder.string());
        if (word == "claude") {
            EXPECT_EQ(seen.arguments, (std::vector<std::string>{
                                          "--plugin-dir", (directory / "claude-plugin").string(),
                                          "--resume=" + resume}));
        } else {
            // Six pairs of "-c" and an override make 12 words, and "resume", "--" and the id make
            // 15. The size is asserted first because the lines below index into the vector and
            // count back from its end.
            ASSERT_EQ(seen.arguments.size(), 15u);
            // The flags are at the even places 0 to 10. The overrides between them are read by the
            // TOML test.
            for (std::size_t i = 0; i < 12; i += 2) EXPECT_EQ(seen.arguments[i], "-c") << i;
            EXPECT_EQ(std::vector<std::string>(seen.arguments.end() - 3, seen.arguments.end()),
                      (std::vector<std::string>{"resume", "--", resume}));
        }
    }
}

// Python's TOML reader merges every override's "key=value" as a document of its own, and the
// result comes back as JSON.
nlohmann::json read_overrides_as_toml(const std::vector<std::string>& overrides,
                                      const fs::path& scratch) {
    // The overrides are joined with NUL as the terminator, since they may contain newlines but no
    // argument can contain a NUL. A file carries them because the joined text itself could not be
    // passed as an argument.
    std::string joined;
    for (const auto& override : overrides) joined += override + '\0';
    torvi::testing::write_file(scratch / "overrides", joined);
    // merge goes down into tables that exist on both sides, so overrides for two keys under
    // "hooks" add up instead of the later one replacing the earlier. The [:-1] drops the empty
    // piece after the last terminator: "a=1\0b=2\0" splits into "a=1", "b=2" and "".
    const std::string script =
        "import json, sys, tomllib\n"
        "merged = {}\n"
        "def merge(into, value):\n"
        "    for key, item in value.items():\n"
        "        if isinstance(item, dict) and isinstance(into.get(key), dict):\n"
        "            merge(into[key], item)\n"
        "        else:\n"
        "            into[key] = item\n"
        "data = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
        "for override in data.split('\\0')[:-1]:\n"
        "    merge(merged, tomllib.loads(override))\n"
        "print(json.dumps(merged))\n";
    const auto output = run(TORVI_PYTHON3, {"-c", script, (scratch / "overrides").string()});
    EXPECT_EQ(output.wait_status, 0) << output.standard_error;
    // With exceptions switched off, output that is not JSON becomes a discarded value, which fails
    // the caller's comparison instead of throwing out of the test.
    return nlohmann::json::parse(output.standard_output, nullptr, false);
}

TEST(LaunchFiles, EveryCodexOverrideParsesAsToml) {
    TempDirectory scratch;
    // Characters that a TOML basic string cannot hold as they are. DEL is the special one: JSON
    // allows it unescaped and TOML does not, so plain JSON escaping would not be enough here.
    const std::string hard = "tab\there line\nfeed \"quote\" back\\slash del\x7f";
    // Only the folder has to exist, because the shell changes into it; the executable and the
    // credential are just text in the overrides.
    const fs::path folder = scratch.path() / hard;
    fs::create_directories(folder);
    const fs::path executable = "/opt/" + hard + "/torvi";
    const fs::path credential = "/var/" + hard + "/credential.json";
    const auto written = launch::write_launch_files(scratch.path() / "launch", executable,
                                                    credential, "codex", folder, std::nullopt);
    ASSERT_TRUE(written) << written.error();

    const Seen seen = run_in_shell(written->command, scratch.path());
    // Without a resume the command has nothing but the six "-c" pairs, so the overrides are at the
    // odd places 1 to 11.
    ASSERT_EQ(seen.arguments.size(), 12u);
    std::vector<std::string> overrides;
    for (std::size_t i = 1; i < seen.arguments.size(); i += 2) {
        overrides.push_back(seen.arguments[i]);
    }
    const nlohmann::json read = read_overrides_as_toml(overrides, scratch.path());

    // The hook command is one string that a shell will split again, so its words carry their own
    // single quotes inside the TOML value. Wrapping them by hand is enough because these paths
    // contain no apostrophe.
    const std::string hook_command = "'" + executable.string() +
                                     "' 'bridge' 'hook' '--connection' '" + credential.string() +
                                     "'";
    // array() keeps a list of one element an array; with bare braces it could be taken for the
    // element itself. The same group is expected under all three events.
    const nlohmann::json hooks = {
        {"hooks", nlohmann::json::array(
                      {{{"type", "command"}, {"command", hook_command}, {"timeout", 1}}})}};
    // The MCP server gets its arguments as separate words, so its paths appear here unquoted,
    // unlike those in the hook command.
    const nlohmann::json expected = {
        {"hooks",
         {{"SessionStart", nlohmann::json::array({hooks})},
          {"UserPromptSubmit", nlohmann::json::array({hooks})},
          {"PostToolUse", nlohmann::json::array({hooks})}}},
        {"mcp_servers",
         {{"torvi",
           {{"command", executable.string()},
            {"args", {"bridge", "mcp", "--connection", credential.string()}},
            {"cwd", folder.string()}}}}},
    };
    EXPECT_EQ(read, expected) << read.dump();
}

TEST(LaunchFiles, ASecondCallForTheSameClaudeDirectoryKeepsTheFirstFiles) {
    TempDirectory scratch;
    const fs::path directory = scratch.path() / "launch";
    ASSERT_TRUE(launch::write_launch_files(directory, golden_executable, golden_credential,
                                           "claude", golden_folder, std::nullopt));
    const fs::path hooks = directory / "claude-plugin" / "hooks" / "hooks.json";
    const std::string first = torvi::testing::read_file(hooks);
    // The other executable path would change hooks.json if it were written again, so the
    // comparison with the first bytes can tell a kept file from a rewritten one. The existing
    // directory is private and is accepted; the call fails at the file.
    const auto again = launch::write_launch_files(directory, "/other/torvi", golden_credential,
                                                  "claude", golden_folder, "id");
    EXPECT_EQ(again, std::unexpected(std::string(sentences::file_not_created)));
    EXPECT_EQ(torvi::testing::read_file(hooks), first);
    EXPECT_EQ(torvi::testing::read_file(directory / "claude-plugin" / ".mcp.json"),
              golden("mcp.json"));
}

TEST(LaunchFiles, FailuresAndWhatTheyLeaveBehind) {
    // The defaults describe a valid call for Claude, so a row names just the input that should be
    // refused, the way the directory is prepared and the expected sentence.
    struct Case {
        std::string name;
        // Prepares the scratch directory; returns the launch directory to use.
        std::function<fs::path(const fs::path&)> prepare;
        fs::path executable = golden_executable;
        fs::path folder = golden_folder;
        std::string word = "claude";
        std::optional<std::string> resume = std::nullopt;
        std::string_view sentence;
        // Set when the case itself puts something at "launch". That entry must then still be there
        // afterwards; otherwise no "launch" may appear.
        bool leaves_launch_directory = false;
    };
    const auto fresh = [](const fs::path& scratch) { return scratch / "launch"; };
    // The mode is captured by value because the returned function is called long after this one
    // has ended. chmod follows the creation because the umask could otherwise take bits away from
    // the wanted mode.
    const auto existing_with = [](unsigned mode) {
        return [mode](const fs::path& scratch) {
            fs::create_directory(scratch / "launch");
            ::chmod((scratch / "launch").c_str(), mode);
            return scratch / "launch";
        };
    };
    // The strings with a NUL byte are built with an explicit length, 8 and 3, since a plain
    // literal would end at that byte and the case would test a valid value.
    std::vector<Case> cases = {
        {.name = "mode 0755",
         .prepare = existing_with(0755),
         .sentence = sentences::directory_not_private,
         .leaves_launch_directory = true},
        {.name = "missing parent",
         .prepare = [](const fs::path& scratch) { return scratch / "missing" / "launch"; },
         .sentence = sentences::directory_not_created},
        {.name = "symbolic link to a private directory",
         .prepare =
             [](const fs::path& scratch) {
                 // The target is a directory with mode 0700, so the link in front of it is the one
                 // thing left to refuse.
                 fs::create_directory(scratch / "real");
                 ::chmod((scratch / "real").c_str(), 0700);
                 fs::create_directory_symlink(scratch / "real", scratch / "launch");
                 return scratch / "launch";
             },
         .sentence = sentences::directory_not_private,
         .leaves_launch_directory = true},
        {.name = "dangling symbolic link",
         .prepare =
             [](const fs::path& scratch) {
                 // Nothing exists behind the link, yet its name is taken, so the directory can
                 // neither be made nor examined. The expected sentence is therefore that of a
                 // failed creation, not of a directory that is not private.
                 fs::create_directory_symlink(scratch / "nowhere", scratch / "launch");
                 return scratch / "launch";
             },
         .sentence = sentences::directory_not_created,
         .leaves_launch_directory = true},
        {.name = "a file in its place",
         .prepare =
             [](const fs::path& scratch) {
                 // Mode 0600 gives nothing to group or others, so the refusal must come from the
                 // entry not being a directory.
                 torvi::testing::write_file(scratch / "launch", "");
                 ::chmod((scratch / "launch").c_str(), 0600);
                 return scratch / "launch";
             },
         .sentence = sentences::directory_not_private,
         .leaves_launch_directory = true},
        {.name = "relative folder",
         .prepare = fresh,
         .folder = "work/tree",
         .sentence = sentences::paths_not_absolute_utf8},
        {.name = "relative launch directory",
         .prepare = [](const fs::path&) { return fs::path("launch"); },
         .sentence = sentences::paths_not_absolute_utf8},
        {.name = "not UTF-8",
         .prepare = fresh,
         .executable = "/opt/\xff/torvi",
         .sentence = sentences::paths_not_absolute_utf8},
        {.name = "NUL byte",
         .prepare = fresh,
         .folder = std::string("/srv/a\0b", 8),
         .sentence = sentences::paths_not_absolute_utf8},
        {.name = "empty resume",
         .prepare = fresh,
         .resume = "",
         .sentence = sentences::invalid_resume_id},
        {.name = "resume with NUL",
         .prepare = fresh,
         .resume = std::string("a\0b", 3),
         .sentence = sentences::invalid_resume_id},
        {.name = "gemini",
         .prepare = fresh,
         .word = "gemini",
         .sentence = sentences::unsupported_provider},
        {.name = "Claude in capitals",
         .prepare = fresh,
         .word = "Claude",
         .sentence = sentences::unsupported_provider},
        // A bad path wins over a bad resume and a bad word: the checks run in order.
        {.name = "relative folder before resume and word",
         .prepare = fresh,
         .folder = "rel",
         .word = "gemini",
         .resume = "",
         .sentence = sentences::paths_not_absolute_utf8},
    };
    // Giving a directory to another user normally needs root, so this row is added only when the
    // tests run as root.
    if (::geteuid() == 0) {
        cases.push_back({.name = "owned by another user",
                         .prepare =
                             [](const fs::path& scratch) {
                                 fs::create_directory(scratch / "launch");
                                 ::chmod((scratch / "launch").c_str(), 0700);
                                 // The mode is already 0700, so ownership alone makes the
                                 // difference. EXPECT is used because an ASSERT cannot leave a
                                 // function that returns a value.
                                 EXPECT_EQ(::chown((scratch / "launch").c_str(), 65534, 65534), 0);
                                 return scratch / "launch";
                             },
                         .sentence = sentences::directory_not_private,
                         .leaves_launch_directory = true});
    }
    for (const auto& c : cases) {
        // A row for "claude" runs a second time for "codex", so the shared checks are tested for
        // both agents. For another word, such as "gemini", the second entry is empty and is
        // skipped.
        for (const std::string& word : {c.word, std::string(c.word == "claude" ? "codex" : "")}) {
            if (word.empty()) continue;
            // A new scratch directory for each word, so that the second run does not meet what was
            // prepared for the first.
            TempDirectory scratch;
            const fs::path directory = c.prepare(scratch.path());
            // Taken after the preparation and before the call, so that any difference later comes
            // from write_launch_files.
            const auto before = torvi::testing::names_in(scratch.path());
            const auto written = launch::write_launch_files(
                directory, c.executable, golden_credential, word, c.folder, c.resume);
            EXPECT_EQ(written, std::unexpected(std::string(c.sentence))) << c.name << " " << word;
            // Nothing was made: the scratch directory holds what the case put there.
            EXPECT_EQ(torvi::testing::names_in(scratch.path()), before) << c.name;
            if (!c.leaves_launch_directory) {
                // symlink_status does not follow links, so even a dangling link left at this path
                // would count as existing.
                EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "launch"))) << c.name;
            } else if (fs::is_directory(fs::symlink_status(directory))) {
                // A real directory that was there before must still be empty. Links and plain
                // files do not reach this check.
                EXPECT_EQ(torvi::testing::names_in(directory), std::vector<std::string>{})
                    << c.name;
            }
        }
    }
}

TEST(LaunchFiles, PlainHelpersGoldenForms) {
    struct QuoteCase {
        std::string word;
        std::string quoted;
    };
    // Single quotes keep $, backticks and backslashes literal, but cannot contain an apostrophe.
    // For each one the quoting is closed, the apostrophe is put in double quotes and the quoting
    // is opened again: it's becomes 'it', "'" and 's' with nothing between them.
    for (const auto& c : std::vector<QuoteCase>{{"", "''"},
                                                {"plain", "'plain'"},
                                                {"it's", "'it'\"'\"'s'"},
                                                {"''", "''\"'\"''\"'\"''"},
                                                {"$HOME `x` \\ \"", "'$HOME `x` \\ \"'"}}) {
        EXPECT_EQ(launch::quote(c.word), c.quoted);
    }
    // The words are joined by one space, and the empty word stays visible as '' so that the shell
    // still counts it as an argument.
    EXPECT_EQ(launch::command(std::vector<std::string>{"a b", "it's", ""}),
              "'a b' 'it'\"'\"'s' ''");

    struct StringCase {
        std::string text;
        std::string literal;
    };
    for (const auto& c : std::vector<StringCase>{{"a\"b\\c", "\"a\\\"b\\\\c\""},
                                                 {"\t\n\x01", "\"\\t\\n\\u0001\""},
                                                 {"del\x7f\x7f", "\"del\\u007f\\u007f\""},
                                                 {"\xc3\xa9/", "\"\xc3\xa9/\""}}) {
        EXPECT_EQ(launch::string(c.text), c.literal);
        // Still the JSON string of the same text.
        EXPECT_EQ(nlohmann::json::parse(launch::string(c.text)).get<std::string>(), c.text);
    }

    EXPECT_EQ(launch::text("/a b/\xc3\xa9"), "/a b/\xc3\xa9");
    // In order: empty, relative, relative with a dot, a two-byte character cut off after its first
    // byte, and a NUL at the end, kept by the explicit length 3.
    for (const fs::path& refused : {fs::path(""), fs::path("a/b"), fs::path("./a"),
                                    fs::path("/a\xc3"), fs::path(std::string("/a\0", 3))}) {
        EXPECT_EQ(launch::text(refused),
                  std::unexpected(std::string(sentences::paths_not_absolute_utf8)));
    }
}

TEST(LaunchFiles, WritePrivateRefusesALinkAndNamesEncodingFailures) {
    TempDirectory scratch;
    const fs::path target = scratch.path() / "target.json";
    torvi::testing::write_file(target, "kept");
    // The link leads to a writable file with known content, so a write that followed it would show
    // up in the target.
    fs::create_symlink(target, scratch.path() / "link.json");
    EXPECT_EQ(launch::write_private(scratch.path() / "link.json", nlohmann::json::object()),
              std::unexpected(std::string(sentences::file_not_created)));
    // Nothing exists under this name, so this is the ordinary case of a new file being created.
    EXPECT_EQ(launch::write_private(scratch.path() / "dangling.json", nlohmann::json::object())
                  .has_value(),
              true);
    EXPECT_EQ(torvi::testing::read_file(target), "kept");
    // The byte 0xff cannot occur in UTF-8, so the value cannot be written out as JSON. This gives
    // a sentence of its own, distinct from a file that could not be created.
    EXPECT_EQ(launch::write_private(scratch.path() / "bad.json", nlohmann::json("\xff")),
              std::unexpected(std::string(sentences::file_not_encoded)));
}

// The running executable is this test program; a replaced one is a failure. The second case
// runs a hard link of this program that removes itself before asking.
TEST(RunningExecutable, NamesThisProgramAndRefusesAReplacedOne) {
    // This branch runs in the child started below, which is the same test in the same program. It
    // leaves through _Exit, so the status is the whole answer: 0 when the replaced error came
    // back, 3 when the program could not find or remove itself, 4 for any other result.
    if (std::getenv("TORVI_TEST_REMOVE_SELF") != nullptr) {
        // The path has to be asked for while the file still exists, since it is what unlink needs.
        const auto before = launch::running_executable();
        if (!before || ::unlink(before->c_str()) != 0) std::_Exit(3);
        const auto after = launch::running_executable();
        std::_Exit(!after && after.error() == launch::ExecutableError::replaced ? 0 : 4);
    }
    const auto self = launch::running_executable();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "torvi-bridge-tests");
    // Compares the files themselves and not the spelling of the paths, so a build directory
    // reached through a link still matches.
    EXPECT_TRUE(
        fs::equivalent(*self, fs::path(TORVI_BINARY_DIR) / "torvi-bridge" / "torvi-bridge-tests"));

    // A hard link beside the program: same file system, and removing it leaves the original.
    const fs::path link =
        self->parent_path() / ("torvi-bridge-tests.removed-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs that share this directory from using the same
    // link.
    fs::create_hard_link(*self, link);
    // run() takes a non-empty list as the complete environment, so the marker is added to the
    // inherited variables.
    auto environment = torvi::platform::inherited_environment();
    environment.push_back("TORVI_TEST_REMOVE_SELF=1");
    // The filter limits the child to this test; without it the other tests would run in the child
    // as well.
    const auto output = run(
        link.string(), {"--gtest_filter=RunningExecutable.NamesThisProgramAndRefusesAReplacedOne"},
        environment);
    std::error_code ignored;
    // After a good run the child has already removed the link. This clears it away when the child
    // failed earlier, and errors do not matter here.
    fs::remove(link, ignored);
    EXPECT_TRUE(WIFEXITED(output.wait_status) && WEXITSTATUS(output.wait_status) == 0)
        << output.wait_status << output.standard_error;
}

}  // namespace
}  // namespace launch_files_test
