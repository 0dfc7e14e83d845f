#pragma once
// Named commands that the page in a window calls, and what the caller answers.
//
// A page calls `invoke(name, args)`, or `invoke(name, args, body)` to send bytes beside the
// arguments without turning them into text; the window layer checks where the page comes from
// and bounds the arguments, then hands the caller a `CommandCall` and answers the page exactly
// once with the `CommandResult` the caller's handler returns. Plain data: any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "torvi/platform/async.h"

namespace torvi::platform {

// The most JSON text a command's arguments may hold. A staged image travels as Base64 text (at
// most 6,990,508 characters for 5 MiB), so the bound leaves room for it and its other keys.
inline constexpr std::size_t max_command_arguments_bytes = 8 * 1024 * 1024;
// The deepest nesting of JSON arrays and objects the arguments may have.
inline constexpr std::size_t max_command_arguments_depth = 64;
// The longest command name.
inline constexpr std::size_t max_command_name_bytes = 128;

// The bytes a page sent with a command, read in order as they are needed, so that a command
// can refuse too long a body after reading just past its own limit. One reader at a time, on
// any thread; reads may block (a blocking worker's work).
class CommandBody {
public:
    virtual ~CommandBody() = default;
    // Fills the front of `into`: how many bytes were read, 0 at the end, none when the body
    // could not be read.
    virtual std::optional<std::size_t> read(std::span<char> into) = 0;
};

struct CommandCall {
    std::string window_label;  // the window whose page called
    std::string name;          // the command's name, as the page gave it
    std::string arguments;     // JSON text, within the bounds above, not parsed yet
    // What the page sent beside the arguments; none for a call without a body.
    std::shared_ptr<CommandBody> body = {};
};

class CommandResult {
public:
    enum class Kind { value, failure, not_found };

    // Answers the page with a JSON value (the text must be valid JSON).
    static CommandResult value(std::string json) { return {Kind::value, std::move(json)}; }
    // Answers the page with one failure sentence.
    static CommandResult failure(std::string sentence) { return {Kind::failure, std::move(sentence)}; }
    // No command has that name: the page gets "Command <name> not found".
    static CommandResult not_found() { return {Kind::not_found, {}}; }

    Kind kind() const { return kind_; }
    // The JSON text of a value, or the sentence of a failure.
    const std::string& text() const { return text_; }

private:
    CommandResult(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Runs on the caller's runtime, one task per call; called from the main thread, so it must only
// start the work (the coroutine body runs on the runtime).
using CommandHandler = std::function<Task<CommandResult>(CommandCall)>;

}  // namespace torvi::platform
