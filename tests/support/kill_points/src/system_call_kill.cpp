/*
 * Builds a strace command that kills the child at a chosen system call, runs it, and reads the
 * outcome from strace's log rather than from the wait status alone. The same log yields the
 * folders the child made under /tmp, which remove_temporary_directories later filters and deletes.
 * A caller raises nth from run to run until one reports completed.
 */
#include "torvi/testing/system_call_kill.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>

namespace torvi::testing {

KilledRun run_killed_at_call(const platform::ChildCommand& command, const std::string& call,
                             int nth, const std::filesystem::path& scratch,
                             const std::filesystem::path& input) {
    const std::filesystem::path log = scratch / "strace.log";
    std::vector<std::string> environment =
        command.environment.empty() ? platform::inherited_environment() : command.environment;
    // An inherited ASAN_OPTIONS is replaced as a whole, so its other settings do not reach the
    // child.
    std::erase_if(environment,
                  [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");

    // mkdir is traced only for the list of folders; the signal goes to the chosen call alone. For
    // "fsync" and 2 the expressions are "trace=mkdir,fsync" and "inject=fsync:signal=KILL:when=2".
    // With -f the processes the child starts are traced too.
    std::vector<std::string> arguments{"-f",
                                       "-qq",
                                       "-o",
                                       log.string(),
                                       "-e",
                                       "trace=mkdir," + call,
                                       "-e",
                                       "inject=" + call + ":signal=KILL:when=" + std::to_string(nth),
                                       command.program};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    platform::ChildCommand traced{"strace", arguments, environment, command.working_directory};
    if (!input.empty()) {
        // The child reads its request from the file; run_child gives it /dev/null.
        std::vector<std::string> shell{"-c", R"(exec "$@" < "$0")", input.string(), "strace"};
        // The shell takes the first word after its script as $0, here the input file, and the rest
        // as "$@", here strace with its arguments. The quotes keep words with spaces whole, and
        // exec leaves no shell between run_child and strace.
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        traced = platform::ChildCommand{"/bin/sh", shell, environment, command.working_directory};
    }
    platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    KilledRun run;
    auto output = platform::run_child(traced, limits);
    // Both flags stay false here, so a caller that accepts only completed or killed sees a
    // failure.
    if (!output) {
        run.description = "the traced child could not run";
        return run;
    }
    run.output = std::move(*output);
    std::ifstream in(log, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};

    // Only the folders the child did make: "mkdir(\"/tmp/...\", 0700) = 0".
    constexpr std::string_view made = "mkdir(\"/tmp/";
    std::size_t line_start = 0;
    while (line_start < trace.size()) {
        auto line_end = trace.find('\n', line_start);
        // The last line may lack its line feed; it then reaches to the end of the text.
        if (line_end == std::string::npos) line_end = trace.size();
        const std::string_view line(trace.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        const auto at = line.find(made);
        // A mkdir that failed ends in an error such as "= -1 EEXIST (File exists)", so folders
        // that were there before are left out. The call is searched for within the line because
        // strace puts the process id in front.
        if (at == std::string_view::npos || !line.ends_with(" = 0")) continue;
        // Only the call and the opening quote are skipped, so "/tmp/" stays in the path. If
        // mkdir("/tmp/ab" begins at 0, start is 7, end is 14 and the path is "/tmp/ab".
        const auto start = at + std::string_view("mkdir(\"").size();
        const auto end = line.find('"', start);
        if (end != std::string_view::npos)
            run.made_in_tmp.emplace_back(std::string(line.substr(start, end - start)));
    }
    const int status = run.output.wait_status;
    // This line in the trace may belong to any traced process, not just the first one.
    run.killed = trace.find("+++ killed by SIGKILL") != std::string::npos;
    // Both flags are false when the child exits with another code or ends in some other way.
    run.completed = !run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.description = call + " #" + std::to_string(nth) + ": wait status " +
                      std::to_string(status) + "; output:\n" + run.output.standard_output +
                      "\nerrors:\n" + run.output.standard_error;
    return run;
}

void remove_temporary_directories(const KilledRun& run, const std::string& prefix) {
    for (const auto& made : run.made_in_tmp) {
        const std::string name = made.filename().string();
        // With the prefix "app-", "/tmp/app-a1B2c3" is removed, while "/tmp/app-a1B2c3/sub" is
        // passed over for its parent and "/tmp/app-long-name" for its length.
        if (made.parent_path() != "/tmp" || !name.starts_with(prefix) ||
            name.size() != prefix.size() + 6)
            continue;
        // With an error code remove_all does not throw for a file system error, so one folder that
        // resists does not keep the others from being removed.
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    }
}

}  // namespace torvi::testing
