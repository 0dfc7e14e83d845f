#pragma once
// What the probe's commands share: the failure line and an engine opened over
// a directory with a fake workspace client holding the view of a file. One
// thread.

#include <expected>
#include <string>
#include <string_view>

#include "torvi_connectors/engine.h"

namespace torvi::connectors_probe {

// Prints {"ok":false,"error":sentence} and returns the exit status 1.
int fail(std::string_view error);

// The opened engine, or the sentence of what failed.
std::expected<torvi_connectors::Engine, std::string> open_engine(const std::string& directory,
                                                                 const std::string& view_file);

// The commands of scope_actions.cpp; each prints one line and returns the exit status.
int prepare(const std::string& directory, const std::string& view_file);
int disconnect(const std::string& directory, const std::string& view_file,
               const std::string& connection_id);

}  // namespace torvi::connectors_probe
