#pragma once
// Every sentence the launch files can fail with, in one table so that a test can compare each
// exactly. The shell shows them in place of a prepared command.

#include <string_view>

namespace torvi_bridge::launch::sentences {

inline constexpr std::string_view paths_not_absolute_utf8 =
    "Launch paths must be absolute UTF-8 paths";
inline constexpr std::string_view invalid_resume_id =
    "Resume ID must be nonempty and cannot contain NUL";
inline constexpr std::string_view unsupported_provider = "Unsupported agent provider";
inline constexpr std::string_view directory_not_created =
    "Could not create private launch directory";
inline constexpr std::string_view directory_unavailable = "Launch directory unavailable";
inline constexpr std::string_view directory_not_private =
    "Launch directory must be owned by the current user and private";
inline constexpr std::string_view file_not_created = "Could not create launch file";
inline constexpr std::string_view file_not_encoded = "Could not encode launch file";
inline constexpr std::string_view file_not_written = "Could not write launch file";

}  // namespace torvi_bridge::launch::sentences
