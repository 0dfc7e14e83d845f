#pragma once
// The path of the running program, from readlink("/proc/self/exe"): what the launch files make
// the agent clients start, and where the desktop module is looked for. Any thread.

#include <expected>
#include <filesystem>

namespace torvi_bridge::launch {

enum class ExecutableError {
    unreadable,  // the link cannot be read
    replaced,    // the file was replaced or removed on disk since the program started
};

// The absolute path of the running executable. The kernel marks a replaced file's target with
// " (deleted)": such a path names nothing, or a different program, so it is a failure, which
// the caller turns into its own sentence.
std::expected<std::filesystem::path, ExecutableError> running_executable();

}  // namespace torvi_bridge::launch
