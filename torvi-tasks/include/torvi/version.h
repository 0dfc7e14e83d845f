#pragma once
// The application's version, written here only: the top-level CMakeLists.txt reads it into
// project(), from which the package, the manual page and `torvi --version` take it.

#include <string_view>

namespace torvi {

inline constexpr std::string_view version = "0.1.0";

}  // namespace torvi
