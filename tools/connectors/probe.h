#pragma once
// What the probe's commands share: the failure line and an engine opened over
// a directory with a fake workspace client holding the view of a file. One
// thread.

#include <expected>
#include <string>
#include <string_view>

#include <memory>

#include "torvi/testing/fake_workspace_client.h"
#include "torvi_connectors/engine.h"

namespace torvi::connectors_probe {

// Prints {"ok":false,"error":sentence} and returns the exit status 1.
int fail(std::string_view error);

// The opened engine, or the sentence of what failed.
std::expected<torvi_connectors::Engine, std::string> open_engine(const std::string& directory,
                                                                 const std::string& view_file);

// The fake client holding the view of VIEW_FILE, or null after printing the failure.
std::shared_ptr<torvi::testing::FakeWorkspaceClient> client_of(const std::string& view_file);

// Scripts the connector replies of FILE into the client and prints each call
// it receives as a line; false when the file does not read.
bool script_replies(torvi::testing::FakeWorkspaceClient& client, const std::string& file);
// Prints one line, never interleaved with the calls' lines.
void print_line(const std::string& line);
// Prints the first line (none when empty) and then the calls' lines, which
// wait for it.
void print_first(const std::string& line);
// `sync DIR VIEW_FILE PASSES [--replies FILE]` (sync_actions.cpp).
int sync(const std::string& directory, const std::string& view_file, const std::string& passes,
         const std::string& replies);

// The commands of scope_actions.cpp; each prints one line and returns the exit status.
int prepare(const std::string& directory, const std::string& view_file);
int disconnect(const std::string& directory, const std::string& view_file,
               const std::string& connection_id);

}  // namespace torvi::connectors_probe
