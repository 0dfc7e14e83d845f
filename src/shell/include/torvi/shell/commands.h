#pragma once
// The interface command table: every command the page may call by name, the record its
// arguments are read into, where it runs, which lock of the desktop state it holds and which
// module's sentence refuses it while the application shuts down. The table is fixed data, and
// the one place where a command's lock and shutdown refusal are declared: the commands take
// them in their own bodies, and the table's test holds every row to its declaration.
//
// Dispatch: a name outside the table (compared exactly, case-sensitively) is not found; the
// arguments must be one JSON object and are read before anything else happens, so a command
// whose arguments do not read takes no lock and changes nothing. A call with a body runs the
// body's form of its command (commands/body_commands.h). A success answers the
// result's JSON text (null for none), a failure its sentence. Tasks of the asynchronous
// runtime; any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torvi/json/value.h"
#include "torvi/platform/async.h"
#include "torvi/platform/web_commands.h"
#include "torvi/shell/app.h"
#include "torvi/shell/guard.h"

namespace torvi::shell {

// A command's JSON result text, or its failure sentence.
using Answer = std::expected<std::string, std::string>;

struct CommandRow {
    enum class Runs {
        task,   // a task of the runtime
        inbox,  // a few steps under the inbox's blocking mutex, without a wait
    };
    enum class Lock {
        none,       // at most the short hold of `active_connection` to read a view
        operation,  // `operation_lock` for the whole body
        // `operation_lock` around each guard only: released while a picker is open, while the
        // command waits for the image work and while an image is prepared or downloaded
        operation_around_guard,
        operation_then_repository,  // both, for the whole body, in the lock order
        repository,                 // `repository_lock` for the whole body
        inbox,                      // the invitation inbox's own mutex
    };

    std::string_view name;
    Runs runs;
    Lock lock;
    // The module whose sentence refuses the command while the application shuts down; none
    // for commands that run normally then.
    std::optional<Module> refuses_on_shutdown;
    // Reads the arguments and runs the command.
    platform::Task<Answer> (*run)(AppHandle app, std::string_view command,
                                  const json::Value& arguments);
};

// Every row, in the table's order.
std::span<const CommandRow> command_table();

// The row of that exact name, or null.
const CommandRow* find_command(std::string_view name);

// Runs one call of the page.
platform::Task<platform::CommandResult> dispatch(AppHandle app, platform::CommandCall call);

// The handler the window layer calls: starts `dispatch` for each call.
platform::CommandHandler command_handler(AppHandle app);

}  // namespace torvi::shell
