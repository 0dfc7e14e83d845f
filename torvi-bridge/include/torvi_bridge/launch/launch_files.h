#pragma once
// The launch files that make a coding-agent client start this executable in "bridge" mode for
// one connection: its MCP server and the command of its SessionStart, UserPromptSubmit and
// PostToolUse hooks, both with "--connection" and the connection's credential file.
//
// Claude Code gets a private plugin directory, `claude-plugin` in the launch directory, and a
// command line that loads it with "--plugin-dir"; Codex gets nothing on disk besides the launch
// directory and a command line that carries the same settings as "-c" overrides. The command
// line is for the user's terminal: "cd -- FOLDER && WORDS", every word single-quoted. Nothing
// here touches the clients' own settings.
//
// Failures are the sentences of torvi_bridge/launch/sentences.h. Files already written stay
// when a later step fails: a launch directory belongs to one connection and is never reused.
// Blocking file-system calls: run on a blocking worker thread. No shared state: any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi_bridge::launch {

struct LaunchInstructions {
    std::string command;
    std::vector<std::string> notes;
    bool operator==(const LaunchInstructions&) const = default;
};

// Writes the launch files for `launch_word` ("claude" or "codex") and returns the command line
// and the notes. The four paths must be absolute UTF-8 without NUL (checked before anything is
// created, in the order of the arguments), then the resume identifier (non-empty, no NUL),
// then the word; only then is the launch directory made (mode 0700, its parent must exist).
std::expected<LaunchInstructions, std::string> write_launch_files(
    const std::filesystem::path& launch_directory, const std::filesystem::path& executable,
    const std::filesystem::path& credential_file, std::string_view launch_word,
    const std::filesystem::path& working_folder, const std::optional<std::string>& resume_id);

// The path as text: valid UTF-8, absolute and free of NUL bytes, else
// "Launch paths must be absolute UTF-8 paths".
std::expected<std::string, std::string> text(const std::filesystem::path& path);

// One word for a POSIX shell: wrapped in single quotes, each single quote inside written as
// the five characters '"'"'. Every word is quoted, even a plain one.
std::string quote(std::string_view word);

// The words quoted and joined by one space.
std::string command(std::span<const std::string> words);

// The JSON string literal of a text, quotes included, with U+007F also escaped (as \u007f):
// still the same JSON string, and now a TOML basic string as well, which Codex requires of
// each override's value.
std::string string(std::string_view text);

// Makes sure `directory` is a private directory: made as one directory with mode 0700 when
// it cannot be examined (parents are never made), then examined without following a link:
// a directory owned by the effective user with no permission bit for group or others.
std::expected<void, std::string> private_directory(const std::filesystem::path& directory);

// Writes one launch file: created exclusively (never through a link), mode 0600, holding the
// value as indented JSON (torvi::json::dump_indented), written whole and synchronised to
// storage; the descriptor is closed on every path.
std::expected<void, std::string> write_private(const std::filesystem::path& file,
                                               const nlohmann::json& value);

}  // namespace torvi_bridge::launch
