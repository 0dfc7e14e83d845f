// The one runner of the `git` program: a fixed option prefix and a cleaned
// environment so that no configuration, hook, pager, prompt, lazy fetch,
// replacement object, external diff tool or outside filter can run code,
// block, write or change the output; standard input from the null device;
// at most 1 MiB read from each output stream; at most 3 seconds and never
// past the deadline per command. A `Git` value is stateless: any thread, many
// at once, but each call blocks its thread (never an asynchronous task's).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvi/platform/piped_child.h"
#include "torvi/platform/start_gate.h"

namespace torvi_repositories {

// Why a command gave no usable result. The order is fixed: discovery turns a
// kind into a warning by its position.
enum class GitError {
    start,         // `git` could not be started
    failed,        // an unaccepted status, a config entry without a line feed, an unresolvable path
    redirected,    // raised by discovery only: a repository reporting another folder
    timed_out,     // the deadline had passed, or the command's time ran out
    output_limit,  // more than 1 MiB on standard output or on standard error
    invalid_utf8,  // text output that is not UTF-8
    read,          // the pipes or the child's state could not be read
};

struct GitOutput {
    std::string standard_output;  // at most 1,048,576 bytes
    int status = 0;               // the wait status, not judged here
};

// One (key, value) entry of the repository's configuration.
using ConfigEntry = std::pair<std::string, std::string>;

struct Git {
    // The folder given to `git -C`; borrowed for the life of the value.
    std::string_view directory;
    // No command may still run after this instant.
    std::chrono::steady_clock::time_point deadline;

    // Runs `git` with the arguments after the fixed prefix, and with
    // GIT_INDEX_FILE only when an index file is given.
    std::expected<GitOutput, GitError> run_with_index(
        const std::vector<std::string>& arguments,
        std::optional<std::string_view> index_file) const;

    // Runs without an index file, with configuration overrides passed as
    // GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n: unlike
    // "-c NAME=VALUE", which git splits at the first "=", a key may hold "="
    // (a filter driver's name may).
    std::expected<GitOutput, GitError> run_with_config(
        const std::vector<std::string>& arguments,
        const std::vector<ConfigEntry>& overrides) const;

    // As run_with_index, reading at most `output_bytes` of standard output:
    // for one command that does the work of many.
    std::expected<GitOutput, GitError> run_with_limit(
        const std::vector<std::string>& arguments, std::size_t output_bytes,
        std::optional<std::string_view> index_file = std::nullopt) const;

    // Starts a long-lived command whose standard input the caller writes
    // (a batch command), under the same prefix and environment (with
    // GIT_INDEX_FILE when an index file is given), ended by the handle's
    // deadline at the latest; at most `output_bytes` of standard output over
    // its life. The caller bounds each exchange to `exchange_deadline()`.
    std::expected<torvi::platform::PipedChild, GitError> start_batch(
        const std::vector<std::string>& arguments, std::size_t output_bytes,
        std::optional<std::string_view> index_file = std::nullopt) const;

    // The end of one exchange with a batch command started now: 3 seconds,
    // never past the deadline.
    std::chrono::steady_clock::time_point exchange_deadline() const;

    // Requires a wait status of exactly 0; standard output as UTF-8 text
    // without one trailing line feed.
    std::expected<std::string, GitError> text(const std::vector<std::string>& arguments) const;

    // As `text`, but exit code 1 means nothing to report (nullopt); a signal
    // or any other non-zero code is `failed`.
    std::expected<std::optional<std::string>, GitError> optional_text(
        const std::array<std::string, 4>& arguments) const;

    // Several one-line queries of one command answered in one run: the
    // standard output each would have printed alone ("LINE\n"), in order.
    // Only when the run exited with 0 and printed exactly `count` lines (so no
    // answer held a line feed or was missing); nothing otherwise, and the
    // caller then runs the queries one by one, which decides the outcome.
    std::optional<std::vector<std::string>> answers(const std::vector<std::string>& arguments,
                                                    std::size_t count) const;

    // The command of `answers` started now and answered by `answers_of`, so
    // that its start (which holds this thread until the child runs) comes
    // before the caller's other work; its 3 seconds count from now. Read it
    // on this thread, or on one that ends no sooner: a thread's end kills
    // the children it started.
    std::expected<torvi::platform::PipedChild, GitError> start_query(
        const std::vector<std::string>& arguments) const;

    // The answers of a command started by `start_query`, exactly as
    // `answers` gives them; nothing when it could not start.
    std::optional<std::vector<std::string>> answers_of(
        std::expected<torvi::platform::PipedChild, GitError> started, std::size_t count) const;

    // As `answers`, with the command made at once and run only once `gate`
    // opens (its 3 seconds counted from then), so that its start is paid
    // ahead; nothing too when the gate closed. Blocks the calling thread,
    // which must not end before the answer, from the call on.
    std::optional<std::vector<std::string>> answers_once_open(
        const torvi::platform::StartGate& gate, const std::vector<std::string>& arguments,
        std::size_t count) const;

    // The configuration entries matching the pattern, in the order `git`
    // prints them; none when nothing matches.
    std::expected<std::vector<ConfigEntry>, GitError> config(std::string_view pattern) const;

private:
  std::expected<GitOutput, GitError> run(const std::vector<std::string>& arguments,
                                         std::optional<std::string_view> index_file,
                                         const std::vector<ConfigEntry>& overrides,
                                         std::size_t output_bytes,
                                         const torvi::platform::StartGate* gate = nullptr) const;
};

// Bytes already obtained from `run_with_index` as text: UTF-8 required, one
// trailing line feed removed.
std::expected<std::string, GitError> text_output(std::string bytes);

// A path printed by `git` in its canonical absolute form, every symbolic link
// and "."/".." resolved by the file system.
std::expected<std::string, GitError> canonical_output(std::string_view path);

}  // namespace torvi_repositories
