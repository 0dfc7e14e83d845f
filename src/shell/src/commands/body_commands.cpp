/*
 * Runs the one command that accepts a body beside its arguments: the profile, task and caption
 * come from the JSON record, and the body goes on untouched to the attachments feature.
 */
#include "commands/body_commands.h"

#include <string>
#include <utility>

#include "commands/argument_reading.h"
#include "torvi/shell/attachments.h"
#include "torvi/shell/command_arguments.h"

namespace torvi::shell::commands {

platform::Task<Answer> run_with_body(AppHandle app, std::string_view command,
                                     const json::Value& arguments,
                                     std::shared_ptr<platform::CommandBody> body) {
    using Args = arguments::StageFeedbackImageBody;
    // Checked before the arguments are read, so another command with a body gets this refusal
    // whatever its arguments hold.
    if (command != "stage_feedback_image")
        co_return std::unexpected("Command " + std::string(command) + ": it takes no body.");
    auto read = json::read_tree<Args>(arguments);
    if (!read) co_return std::unexpected(argument_failure<Args>(command, read.error()));
    Answer answer = co_await attachments::stage_feedback_image_body(
        app->state(), std::move(read->profile), std::move(read->task_id), std::move(body),
        std::move(read->caption));
    co_return answer;
}

}  // namespace torvi::shell::commands
