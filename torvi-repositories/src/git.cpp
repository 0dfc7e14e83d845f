/*
 * Runs git as a child process under a fixed environment and fixed leading options, then turns its
 * output into checked values. git_command builds the command for both routes: run, which blocks
 * until the child is done, and start_batch or start_query, which hand back a child with open
 * pipes. Wrappers such as text, answers and config call run, judge the wait status and pass the
 * bytes to the parsers. The object's deadline bounds each child, and run and start_query also cap
 * a command at a few seconds.
 */
#include "torvi_repositories/git.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "query_outputs.h"
#include "torvi/platform/child_process.h"
#include "torvi/unicode/utf8.h"

namespace torvi_repositories {
namespace {

namespace platform = torvi::platform;

// Standard error is held to this limit in each call, even where the caller chooses its own limit
// for standard output.
constexpr std::size_t output_limit_bytes = 1024 * 1024;
constexpr auto command_time_limit = std::chrono::seconds(3);

// The variables every command gets, after all inherited GIT_ variables are
// gone.
constexpr std::pair<std::string_view, std::string_view> fixed_variables[] = {
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_NO_LAZY_FETCH", "1"},
    {"GIT_NO_REPLACE_OBJECTS", "1"},
    {"GIT_ALLOW_PROTOCOL", ""},
    {"LC_ALL", "C"},
};

// An entry without "=" is its own name: find gives npos and substr then keeps the whole text.
std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Dropping the whole GIT_ prefix keeps inherited settings such as GIT_DIR or GIT_INDEX_FILE from
// pointing the command at another repository or index.
bool replaced_by_fixed(std::string_view name) {
    if (name.starts_with("GIT_")) return true;
    // A second inherited LC_ALL would be the one the child reads first.
    return std::ranges::any_of(fixed_variables,
                               [&](const auto& fixed) { return fixed.first == name; });
}

// Inherited entries are filtered first and the fixed ones appended, so a fixed name appears once.
// The index file and the configuration overrides are added last; they are GIT_ variables
// themselves and reach the child only through these parameters.
std::vector<std::string> child_environment(std::optional<std::string_view> index_file,
                                           const std::vector<ConfigEntry>& overrides) {
    std::vector<std::string> environment;
    for (std::string& entry : platform::inherited_environment())
        if (!replaced_by_fixed(variable_name(entry))) environment.push_back(std::move(entry));
    for (const auto& [name, value] : fixed_variables)
        environment.push_back(std::string(name) + "=" + std::string(value));
    if (index_file) environment.push_back("GIT_INDEX_FILE=" + std::string(*index_file));
    if (!overrides.empty()) {
        // Git reads the pairs numbered from 0 to the count less one, so count and numbering must
        // agree: four overrides give GIT_CONFIG_COUNT=4 and the keys GIT_CONFIG_KEY_0 to
        // GIT_CONFIG_KEY_3.
        environment.push_back("GIT_CONFIG_COUNT=" + std::to_string(overrides.size()));
        for (std::size_t i = 0; i < overrides.size(); ++i) {
            const std::string number = std::to_string(i);
            environment.push_back("GIT_CONFIG_KEY_" + number + "=" + overrides[i].first);
            environment.push_back("GIT_CONFIG_VALUE_" + number + "=" + overrides[i].second);
        }
    }
    return environment;
}

std::vector<std::string> child_arguments(std::string_view directory,
                                         const std::vector<std::string>& arguments) {
    // Git accepts these global options only ahead of the subcommand, so the caller's arguments go
    // after them. The -c settings outrank the repository's own configuration, which is how a
    // configured hooks path or fsmonitor program is set aside.
    std::vector<std::string> all = {
        "--no-pager", "--no-optional-locks", "--literal-pathspecs",
        "-c", "core.hooksPath=/dev/null",
        "-c", "core.fsmonitor=false",
        "-c", "core.untrackedCache=false",
        "-c", "diff.external=",
        "-c", "core.quotePath=false",
        "-C", std::string(directory),
    };
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

platform::ChildCommand git_command(std::string_view directory,
                                   const std::vector<std::string>& arguments,
                                   std::optional<std::string_view> index_file,
                                   const std::vector<ConfigEntry>& overrides) {
    return platform::ChildCommand{
        .program = "git",
        .arguments = child_arguments(directory, arguments),
        .environment = child_environment(index_file, overrides),
        .working_directory = {},
    };
}

// The pipe failures fold into read, since callers do not tell them apart. The return after the
// switch covers a value that matches no case.
GitError from_child(platform::ChildError error) {
    switch (error) {
        case platform::ChildError::start: return GitError::start;
        case platform::ChildError::timed_out: return GitError::timed_out;
        case platform::ChildError::output_limit: return GitError::output_limit;
        case platform::ChildError::read:
        case platform::ChildError::input_pipe:
        case platform::ChildError::output_pipe:
            return GitError::read;
        case platform::ChildError::closed:
            return GitError::failed;
    }
    return GitError::read;
}

// The status is a raw wait status, not an exit code: exit code 1 is commonly stored as 256.
// WIFEXITED comes first because WEXITSTATUS has meaning only after a normal exit. Comparing the
// raw status with 0 elsewhere is enough to recognise success.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

std::expected<GitOutput, GitError> Git::run_with_index(
    const std::vector<std::string>& arguments, std::optional<std::string_view> index_file) const {
    return run(arguments, index_file, {}, output_limit_bytes);
}

std::expected<GitOutput, GitError> Git::run_with_config(
    const std::vector<std::string>& arguments, const std::vector<ConfigEntry>& overrides) const {
    return run(arguments, std::nullopt, overrides, output_limit_bytes);
}

std::expected<GitOutput, GitError> Git::run_with_limit(
    const std::vector<std::string>& arguments, std::size_t output_bytes,
    std::optional<std::string_view> index_file) const {
    return run(arguments, index_file, {}, output_bytes);
}

// Unlike start_query, this applies no per-command cap: a batch may live until the object's
// deadline, and the caller chooses how much output it may give.
std::expected<platform::PipedChild, GitError> Git::start_batch(
    const std::vector<std::string>& arguments, std::size_t output_bytes,
    std::optional<std::string_view> index_file) const {
    const auto command = git_command(directory, arguments, index_file, {});
    const platform::ChildLimits limits{
        .standard_output = {.max_bytes = output_bytes, .keep = true},
        .standard_error = {.max_bytes = output_limit_bytes, .keep = false},
        .deadline = deadline,
    };
    auto child = platform::PipedChild::start(command, limits);
    if (!child) return std::unexpected(from_child(child.error()));
    return std::move(*child);
}

std::expected<platform::PipedChild, GitError> Git::start_query(
    const std::vector<std::string>& arguments) const {
    const auto now = std::chrono::steady_clock::now();
    // With no time left, no process is started at all.
    if (now >= deadline) return std::unexpected(GitError::timed_out);
    const auto command = git_command(directory, arguments, std::nullopt, {});
    // The earlier limit wins: with ten seconds left the child gets three, with one second left it
    // gets one.
    const platform::ChildLimits limits{
        .standard_output = {.max_bytes = output_limit_bytes, .keep = true},
        .standard_error = {.max_bytes = output_limit_bytes, .keep = false},
        .deadline = std::min(deadline, now + command_time_limit),
    };
    auto child = platform::PipedChild::start(command, limits, {.input = false, .error = true});
    if (!child) return std::unexpected(from_child(child.error()));
    return std::move(*child);
}

// Takes the result of a start directly, so a failed start and a failed run both end as nothing.
// The output is read to its end before the wait, because a child blocked on a full pipe cannot
// exit.
std::optional<std::vector<std::string>> Git::answers_of(
    std::expected<platform::PipedChild, GitError> started, std::size_t count) const {
    if (!started) return std::nullopt;
    // The child's own deadline bounds both.
    constexpr auto unbounded = std::chrono::steady_clock::time_point::max();
    auto output = started->read_to_end(unbounded);
    if (!output) return std::nullopt;
    const auto status = started->wait(unbounded);
    if (!status || *status != 0) return std::nullopt;
    return answer_lines(*output, count);
}

// Counted afresh from the moment of each call, so successive exchanges with one long-lived child
// each get their own few seconds, within the overall deadline.
std::chrono::steady_clock::time_point Git::exchange_deadline() const {
    return std::min(deadline, std::chrono::steady_clock::now() + command_time_limit);
}

// The blocking route behind the wrappers. A nonzero exit is not an error here: the status is
// returned with the output, because some callers read exit code 1 as "nothing found". Errors are
// kept for a deadline already past and for failures to run the child.
std::expected<GitOutput, GitError> Git::run(const std::vector<std::string>& arguments,
                                            std::optional<std::string_view> index_file,
                                            const std::vector<ConfigEntry>& overrides,
                                            std::size_t output_bytes,
                                            const platform::StartGate* gate) const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(GitError::timed_out);

    const auto command = git_command(directory, arguments, index_file, overrides);
    // With a gate, the limits carry the whole deadline and the per-command cap is handed over
    // separately. A cap counted from now would also run down while the gate is still closed.
    const platform::ChildLimits limits{
        .standard_output = {.max_bytes = output_bytes, .keep = true},
        .standard_error = {.max_bytes = output_limit_bytes, .keep = false},
        .deadline = gate != nullptr ? deadline : std::min(deadline, now + command_time_limit),
    };
    auto output = gate != nullptr
                      ? platform::run_child_after(*gate, command, limits, command_time_limit)
                      : platform::run_child(command, limits);
    if (!output) return std::unexpected(from_child(output.error()));
    return GitOutput{.standard_output = std::move(output->standard_output),
                     .status = output->wait_status};
}

std::expected<std::string, GitError> Git::text(const std::vector<std::string>& arguments) const {
    auto output = run_with_index(arguments, std::nullopt);
    if (!output) return std::unexpected(output.error());
    if (output->status != 0) return std::unexpected(GitError::failed);
    return text_output(std::move(output->standard_output));
}

// Has three outcomes: an error, a text, or an empty optional for exit code 1, which is how `git
// config --get` reports an unset key. The test for 1 must precede the general test for failure, or
// an absent value would become an error.
std::expected<std::optional<std::string>, GitError> Git::optional_text(
    const std::array<std::string, 4>& arguments) const {
    auto output = run_with_index({arguments.begin(), arguments.end()}, std::nullopt);
    if (!output) return std::unexpected(output.error());
    if (exited_with(output->status, 1)) return std::nullopt;
    if (output->status != 0) return std::unexpected(GitError::failed);
    auto converted = text_output(std::move(output->standard_output));
    if (!converted) return std::unexpected(converted.error());
    return std::optional<std::string>(std::move(*converted));
}

// All causes of failure collapse into nothing, including a line count other than the expected one,
// so the caller never sees a partial set of answers.
std::optional<std::vector<std::string>> Git::answers(const std::vector<std::string>& arguments,
                                                     std::size_t count) const {
    auto output = run_with_index(arguments, std::nullopt);
    if (!output || output->status != 0) return std::nullopt;
    return answer_lines(output->standard_output, count);
}

// Same reading as answers, but the child is started through the gate and so gets the time limits
// run sets for that case.
std::optional<std::vector<std::string>> Git::answers_once_open(
    const platform::StartGate& gate, const std::vector<std::string>& arguments,
    std::size_t count) const {
    auto output = run(arguments, std::nullopt, {}, output_limit_bytes, &gate);
    if (!output || output->status != 0) return std::nullopt;
    return answer_lines(output->standard_output, count);
}

// Exit code 1 means that no key matched and gives an empty list, not an error. The --null option
// ends each entry with a zero byte, so a value may hold line feeds without breaking the split.
std::expected<std::vector<ConfigEntry>, GitError> Git::config(std::string_view pattern) const {
    auto output =
        run_with_index({"config", "--null", "--get-regexp", std::string(pattern)}, std::nullopt);
    if (!output) return std::unexpected(output.error());
    if (exited_with(output->status, 1)) return std::vector<ConfigEntry>{};
    if (output->status != 0) return std::unexpected(GitError::failed);
    return config_entries(output->standard_output);
}

// Removes a single line feed, the one git ends its answer with: "a\n\n" becomes "a\n". A path that
// itself ends in a line feed therefore survives.
std::expected<std::string, GitError> text_output(std::string bytes) {
    if (!torvi::unicode::is_valid_utf8(bytes)) return std::unexpected(GitError::invalid_utf8);
    if (bytes.ends_with('\n')) bytes.pop_back();
    return bytes;
}

// The path must exist, since canonical resolves symbolic links on disk; the error_code form
// reports a failure there instead of throwing. A relative path is taken from this process's
// working directory, not from the directory the git command ran in.
std::expected<std::string, GitError> canonical_output(std::string_view path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error) return std::unexpected(GitError::failed);
    return canonical.string();
}

}  // namespace torvi_repositories
