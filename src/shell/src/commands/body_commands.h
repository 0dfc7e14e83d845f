#pragma once
// The commands that the page may send with a body beside their arguments: the staging of a
// pasted or dropped image, whose bytes then come as they are rather than as Base64 text. The
// arguments are read as for the row, and the same command runs behind them. Tasks of the
// asynchronous runtime; any thread.

#include <memory>
#include <string_view>

#include "torvi/json/value.h"
#include "torvi/platform/async.h"
#include "torvi/platform/web_commands.h"
#include "torvi/shell/app.h"
#include "torvi/shell/commands.h"

namespace torvi::shell::commands {

// Runs the command with its body; a command that takes none refuses it before anything else.
platform::Task<Answer> run_with_body(AppHandle app, std::string_view command,
                                     const json::Value& arguments,
                                     std::shared_ptr<platform::CommandBody> body);

}  // namespace torvi::shell::commands
