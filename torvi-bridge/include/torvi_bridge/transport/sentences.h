#pragma once
// The three sentences a bridge exchange ends with when it fails; the engine's
// own texts are never shown in their place. Constants; any thread.

#include <string_view>

namespace torvi_bridge::transport::sentences {

inline constexpr std::string_view unavailable = "Local Torvi connection unavailable";
inline constexpr std::string_view rejected = "Torvi rejected the local operation";
inline constexpr std::string_view too_large = "Torvi request too large";

}  // namespace torvi_bridge::transport::sentences
