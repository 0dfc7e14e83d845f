#pragma once
// The agent command's two fixed texts, each ending with its own line feed: the API reference
// that `torvi agent --help` prints and the setup guide for a coding agent that
// `torvi agent instructions` prints, which the agent connections view also shows.
// Constants: any thread.

#include <string_view>

namespace torvi_bridge::agent {

extern const std::string_view help_text;
extern const std::string_view setup_guide;

}  // namespace torvi_bridge::agent
