// The `torvi` executable itself: a command-line path maps no GUI library, the usage and the
// version need no display, and only a declined command line loads the desktop module.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "torvi/testing/temp_directory.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// A status of -1 means that the program was not started or did not exit by itself. The maps stay
// empty when no memory map was recorded, and the standard output stays empty when it was sent to a
// named file.
struct TorviRun {
    int status = -1;
    std::string standard_output;
    std::string standard_error;
    std::string maps;
};

// Runs `torvi` with the arguments, the environment changed as given (an empty value removes
// the variable) and `input` as its standard input; it records its memory map at the end. Its
// standard output goes to `output_to` when one is named.
TorviRun run_torvi(const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& changes, const std::string& input = "",
              const std::string& output_to = "") {
    // Has to stay in scope until the output files and the memory map have been read back at the
    // end.
    const torvi::testing::TempDirectory folder;
    const std::filesystem::path& scratch = folder.path();
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign, so "A=b=c" becomes the name "A" with the value "b=c".
        // For an entry without one, npos + 1 wraps to 0 and the whole text serves as both name and
        // value.
        environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    // These two are set before the changes are applied, so a caller can still override or remove
    // them.
    environment["TORVI_TEST_MAPS_FILE"] = (scratch / "maps").string();
    environment["HOME"] = scratch.string();
    for (const auto& [name, value] : changes) {
        // Removing differs from setting to empty: with {"DISPLAY", ""} the child sees no DISPLAY
        // variable at all.
        if (value.empty()) environment.erase(name); else environment[name] = value;
    }
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers borrow the strings' own buffers, so this loop starts only once the vector is
    // complete; a later push_back could move the strings and leave the pointers dangling. The same
    // holds for the words and argv below.
    for (auto& v : variables) envp.push_back(v.data());
    // posix_spawn finds the end of both arrays by their null pointer.
    envp.push_back(nullptr);
    // The first word is both the program's argv[0] and the path that is started; posix_spawn does
    // not search PATH for it.
    std::vector<std::string> words{TORVI_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::string input_file = (scratch / "stdin").string();
    // The temporary stream closes at the end of this statement, so the input is complete on disk
    // before the child starts. A file also gives the child an end of input without a writer that
    // has to be kept running.
    std::ofstream(input_file, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
    const std::string output_file = output_to.empty() ? (scratch / "stdout").string() : output_to;
    // Output goes to files, not pipes: nobody reads while the parent sits in waitpid, and a child
    // that filled a pipe would then block forever.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string error_file = (scratch / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    TorviRun run;
    // posix_spawn returns an error number directly, so 0 is the success value; on failure there is
    // no child to wait for and the status stays -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit status has a meaning only after a normal exit. A child ended by a signal gives
        // -1, which no test expects, so a crash cannot pass for an ordinary failure.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Reads the bytes unchanged; a file that does not exist gives an empty string, as the memory
    // map does when none was written.
    const auto slurp = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A named output is not read back: /dev/full, for one, delivers zero bytes without end.
    if (output_to.empty()) run.standard_output = slurp(output_file);
    run.standard_error = slurp(error_file);
    run.maps = slurp(scratch / "maps");
    return run;
}

// Answers the listed names that occur anywhere in the map, in the order of the list. They are
// matched as parts of a path, so "libgtk-3" finds "/usr/lib/libgtk-3.so.0" whatever the folder or
// suffix.
std::vector<std::string> gui_libraries_in(const std::string& maps) {
    std::vector<std::string> found;
    for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                             "libsoup-3", "torvi-desktop.so",
                             // Whatever `torvi` links is loaded at every hook event.
                             "libglib-2.0", "libgio-2.0", "libsecret-1", "libsqlite3",
                             // Loaded by the first digest or Base64 text, which these never make.
                             "libcrypto"}) {
        if (maps.find(name) != std::string::npos) found.emplace_back(name);
    }
    return found;
}

TEST(CommandLineEntry, ACommandLinePathMapsNoGuiLibrary) {
    // Without the hooks the program writes no map, and the checks below would have nothing to look
    // at.
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the memory map is recorded only in test builds";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // The number of line feeds expected on standard error: 0 for silence, 1 for a single
        // sentence.
        std::size_t error_lines;
        std::string input;
    };
    const std::string status = R"({"operation":"status","payload":{}})";
    for (const auto& c : std::vector<Case>{
             // The hook prints {} and succeeds whatever happened.
             {{"bridge", "hook", "--connection", "/nonexistent/credential.json"}, 0, 0, status},
             // The MCP server ends with its input.
             {{"bridge", "mcp", "--connection", "/nonexistent/credential.json"}, 0, 0, ""},
             {{"agent"}, 0, 0, status},
             // A whole request: the input read and checked, the control client run.
             {{"agent", "request", "--endpoint", "/nonexistent/endpoint.json"}, 1, 1, status},
         }) {
        const TorviRun run = run_torvi(c.arguments, {}, c.input);
        // Names the case by its first two words. With {"agent"} the index is min(1, 0) = 0, so the
        // word is shown twice instead of reading past the end; a row needs at least one word.
        const std::string shown = c.arguments.front() + " " + c.arguments[std::min<std::size_t>(1, c.arguments.size() - 1)];
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(run.standard_error.begin(), run.standard_error.end(), '\n')),
                  c.error_lines)
            << run.standard_error;
        // A running program has executable mappings, so a map without "r-xp" was not recorded. An
        // empty map would otherwise satisfy the next check without proving anything.
        ASSERT_NE(run.maps.find("r-xp"), std::string::npos) << "no memory map recorded";
        EXPECT_EQ(gui_libraries_in(run.maps), std::vector<std::string>{}) << shown;
    }
}

TEST(CommandLineEntry, TheEntryTableChoosesTheMode) {
    // Empty values remove both variables, so a row that reached the desktop by mistake would show
    // up as status 101 instead of opening a window.
    const std::map<std::string, std::string> no_display = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string standard_output;
        std::string standard_error;
    };
    // Includes the line feed that torvi::main adds after the sentence, because the streams are
    // compared whole.
    const std::string invalid = "Invalid bridge arguments\n";
    for (const auto& c : std::vector<Case>{
             // Alone, as a person might first try it: the one line the entry writes for a failure.
             {{"bridge"}, 1, "", invalid},
             {{"bridge", "mcp", "--connection"}, 1, "", invalid},
             {{"bridge", "hook", "--connection", "/p", "extra"}, 1, "", invalid},
             {{"bridge", "hook", "--conn", "/p"}, 1, "", invalid},
             {{"bridge", "hook", "--connection", ""}, 1, "", invalid},
             {{"bridge", "x", "--connection", "/p"}, 1, "", "Unknown bridge mode\n"},
             {{"bridge", "mcp", "--connection", "/nonexistent/credential.json"}, 0, "", ""},
             {{"bridge", "hook", "--connection", "/nonexistent/credential.json"}, 0, "{}\n", ""},
             // Arguments are bytes: a path need not be UTF-8.
             {{"bridge", "hook", "--connection", "/nonexistent/\xff\xfe.json"}, 0, "{}\n", ""},
         }) {
        // No input is given, so standard input is an empty file and the MCP row ends at once.
        const TorviRun run = run_torvi(c.arguments, no_display);
        // The first row has one word only, so there is no second one to show.
        const std::string shown = c.arguments.size() > 1 ? c.arguments[1] : "(alone)";
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.standard_output, c.standard_output) << shown;
        EXPECT_EQ(run.standard_error, c.standard_error) << shown;
    }
    // A first word that differs only in case starts the desktop, which has no display here.
    EXPECT_EQ(run_torvi({"Bridge", "hook", "--connection", "/p"}, no_display).status, 101);
}

TEST(CommandLineEntry, ADeclinedCommandLineLoadsTheDesktopModule) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the memory map is recorded only in test builds";
    // Without a display the desktop cannot start, but the module and its libraries are loaded:
    // only a first argument that is exactly one of the desktop's options is answered without it.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {"torvi://join?server=https%3A%2F%2Fwork.example#invite=tvi_inv_x"},
             {"torvi://join?server=https%3A%2F%2Fwork.example", "--help"},
             {"--Help"},
             {"--help=all"},
             {"-H"},
             {"--versions"},
             {""},
         }) {
        // The brackets tell an empty first argument, shown as "[]", from no argument at all.
        const std::string shown = arguments.empty() ? "(none)" : "[" + arguments.front() + "]";
        const TorviRun run = run_torvi(arguments, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        // A module that could not be loaded gives this same status and sentence. Only the memory
        // map, checked below, shows that loading succeeded and that the failure came from the
        // module's own entry.
        EXPECT_EQ(run.status, 101) << shown;
        EXPECT_EQ(run.standard_output, "") << shown;
        EXPECT_NE(run.standard_error.find("Torvi could not initialize its native shell"), std::string::npos)
            << shown << ": " << run.standard_error;
        // The map is written after the desktop's entry has returned; the libraries are still in it
        // because the module is never unloaded.
        const auto found = gui_libraries_in(run.maps);
        EXPECT_NE(std::find(found.begin(), found.end(), "libwebkit2gtk"), found.end()) << shown;
        EXPECT_NE(std::find(found.begin(), found.end(), "torvi-desktop.so"), found.end()) << shown;
    }
}

TEST(CommandLineEntry, HelpAndVersionAnswerWithoutADisplayOrTheDesktopModule) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the memory map is recorded only in test builds";
    const std::map<std::string, std::string> no_display = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // The text of this run is checked for its key lines once, then serves as the reference that
    // the other spellings must match byte for byte.
    const TorviRun help = run_torvi({"--help"}, no_display);
    // The usage names each way to start Torvi, the agent's own help among them.
    for (const char* line : {"Usage: torvi [torvi://LINK]\n",
                             "torvi agent --help | instructions | request [--endpoint FILE]\n",
                             "torvi bridge mcp|hook --connection FILE\n",
                             "torvi --help | -h | --version\n"}) {
        EXPECT_NE(help.standard_output.find(line), std::string::npos) << line << help.standard_output;
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string standard_output;
    };
    for (const auto& c : std::vector<Case>{
             {{"--help"}, help.standard_output},
             {{"-h"}, help.standard_output},
             // The first word decides, whatever follows it.
             {{"--help", "torvi://join?server=https%3A%2F%2Fwork.example"}, help.standard_output},
             {{"--version"}, "torvi " TORVI_VERSION "\n"},
         }) {
        const TorviRun run = run_torvi(c.arguments, no_display);
        EXPECT_EQ(run.status, 0) << c.arguments.front();
        EXPECT_EQ(run.standard_output, c.standard_output) << c.arguments.front();
        EXPECT_EQ(run.standard_error, "") << c.arguments.front();
        ASSERT_NE(run.maps.find("r-xp"), std::string::npos) << "no memory map recorded";
        EXPECT_EQ(gui_libraries_in(run.maps), std::vector<std::string>{}) << c.arguments.front();
    }
    // The bridge mode answers this with a usage of its own: the command-line modes are asked
    // first, and the desktop's options are consulted only after they decline.
    const TorviRun bridge = run_torvi({"bridge", "--help"}, no_display);
    EXPECT_EQ(bridge.status, 0);
    EXPECT_EQ(bridge.standard_error, "");
    for (const char* line : {"Usage: torvi bridge mcp --connection FILE\n",
                             "       torvi bridge hook --connection FILE\n"}) {
        EXPECT_NE(bridge.standard_output.find(line), std::string::npos) << bridge.standard_output;
    }
    EXPECT_EQ(gui_libraries_in(bridge.maps), std::vector<std::string>{});
}

// Needs no memory map, so it also runs in builds without the test hooks.
TEST(CommandLineEntry, AUsageThatCannotBeWrittenIsAFailure) {
    // A full disk: the text is lost, so the status says so.
    for (const char* word : {"--help", "--version"}) {
        // Each write to /dev/full fails with "no space left on device", which makes write_all
        // report failure and torvi::main return 1.
        const TorviRun run = run_torvi({word}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "", "/dev/full");
        EXPECT_EQ(run.status, 1) << word;
    }
}

TEST(CommandLineEntry, TheDesktopsOptionsLeaveTheModesWordsAlone) {
    // After "agent" and "bridge", the desktop's options are those modes' own words.
    const std::map<std::string, std::string> no_display = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output_starts;
        std::string standard_error;
    };
    const std::string invalid = "Invalid bridge arguments\n";
    const std::string agent_failed = "Torvi agent operation failed\n";
    // The position of a word decides its meaning: after "--connection", "--help" is taken as the
    // file's name, and before it, as the name of a mode, which is unknown.
    for (const auto& c : std::vector<Case>{
             {{"agent", "--help"}, 0, "Torvi agent setup", ""},
             {{"agent", "-h"}, 1, R"({"ok":false)", agent_failed},
             {{"agent", "--version"}, 1, R"({"ok":false)", agent_failed},
             {{"bridge", "-h"}, 1, "", invalid},
             {{"bridge", "--version"}, 1, "", invalid},
             {{"bridge", "--help", "x"}, 1, "", invalid},
             {{"bridge", "mcp", "--help"}, 1, "", invalid},
             {{"bridge", "mcp", "--connection", "--help"}, 0, "", ""},
             {{"bridge", "--help", "--connection", "/p"}, 1, "", "Unknown bridge mode\n"},
         }) {
        const TorviRun run = run_torvi(c.arguments, no_display);
        // Every row has at least two words, which this index relies on.
        const std::string shown = c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(run.status, c.status) << shown;
        // An empty expectation means no output at all. It needs its own branch, since every string
        // starts with the empty one and the prefix check would accept anything.
        if (c.output_starts.empty()) {
            EXPECT_EQ(run.standard_output, "") << shown;
        } else {
            EXPECT_TRUE(run.standard_output.starts_with(c.output_starts)) << shown << ": " << run.standard_output;
        }
        EXPECT_EQ(run.standard_error, c.standard_error) << shown;
    }
}

}  // namespace
