// Shared pieces of the image probe's actions: reading input, printing the
// one output line. Main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::images_probe {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// Standard input, at most `limit` bytes (one more is read, so an input above
// the limit can be told apart); nullopt on a read error.
std::optional<std::string> read_stdin(std::size_t limit);

// A whole file, at most `limit` + 1 bytes; nullopt if it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::size_t limit);

// Prints {"ok":false,"KEY":"TEXT"} and gives exit_failed.
int print_failure(std::string_view key, std::string_view text);

// Prints {"ok":true,"byte_length":N,"sha256":"..."} for the bytes and gives
// exit_ok.
int print_bytes(std::string_view bytes);

// A usage message on standard error; gives exit_usage.
int usage(std::string_view message);

// The actions, each given the words after its name.
int frame_decode(int argc, char** argv);
int frame_encode(int argc, char** argv);
int chunks(int argc, char** argv);
int decode(int argc, char** argv);
int read_file_action(int argc, char** argv);
int normalize(int argc, char** argv);
int thumbnail(int argc, char** argv);
int validate(int argc, char** argv);

}  // namespace torvi::images_probe
