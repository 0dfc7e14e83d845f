#pragma once
// The application's two private-storage primitives with their sentences: a
// directory only the user can enter, and a file only the user can read,
// replaced atomically. Both block on the file system; no state, any thread.

#include <expected>
#include <filesystem>
#include <string_view>

#include "torvi/app/failure.h"

namespace torvi::profiles {

// Creates the directory and its missing parents, and sets its mode to 0700
// also when it existed.
std::expected<void, Failure> private_directory(const std::filesystem::path& directory);

// Replaces the target with a file of mode 0600 holding the bytes, through a
// fresh temporary file beside it; on failure the target is unchanged and no
// temporary file is left.
std::expected<void, Failure> write_private(const std::filesystem::path& target,
                                           std::string_view bytes);

}  // namespace torvi::profiles
