// Where the desktop application keeps its private data, and so where the
// control endpoint lies: "$HOME/.local/share/dev.torvi.desktop". The desktop
// and the "agent" command both use these, so they always meet. Only HOME is
// read (not XDG_DATA_HOME). Reads the environment and the file system; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi_control {

// The data directory below the user's home, relative to it.
inline constexpr std::string_view kDataDirectoryBelowHome = ".local/share/dev.torvi.desktop";

// The endpoint file's place within the data directory.
inline constexpr std::string_view kEndpointBelowData = "control/endpoint.json";

// The private data directory, with the home directory resolved once (some
// systems reach /home through a symbolic link, which the link-free walk below
// it would refuse); nullopt when HOME is unset, not absolute or not resolvable.
std::optional<std::string> private_data_directory();

// The same for a given home directory.
std::optional<std::string> private_data_directory(std::string_view home);

// The default endpoint file: kEndpointBelowData inside the data directory.
std::optional<std::string> default_endpoint_path();

}  // namespace torvi_control
