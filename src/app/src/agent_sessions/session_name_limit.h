#pragma once
// The longest session name, in bytes, that a discovery request may ask for and
// that a listed session may carry.

#include <cstddef>

namespace torvi::agent_sessions {

inline constexpr std::size_t max_name_bytes = 512;

}  // namespace torvi::agent_sessions
