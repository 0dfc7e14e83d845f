#pragma once
// The feedback image commands on both routes: staging (from the picker, from Base64 bytes or a
// command's body and, for the control route, from a named file), the draft's captions and removal, image comment
// publication and its history, and the reading of published images as PNG data URLs. Each
// answers its JSON text or a sentence; coordinator sentences pass through unchanged.
//
// Locks: the guard (`attachments::checked`) runs under the operation lock. Image preparation
// and conversion take the process-wide `IMAGE_WORK` permit first and move it into their blocking
// job, which releases it when it ends, even when the command was abandoned meanwhile. Nothing
// waits for `IMAGE_WORK` while holding the operation lock, and the operation lock is never held
// together with the coordinator's image transfer lock. Tasks of the asynchronous runtime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/web_commands.h"
#include "torvi/shell/app.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"
#include "torvi_bridge/agent/profile_identity.h"

namespace torvi::shell::attachments {

using torvi_bridge::agent::ProfileIdentity;
using ImageAnswer = std::expected<std::string, std::string>;

// One permit, never closed, shared by every image preparation and conversion of the process.
platform::Semaphore& IMAGE_WORK();

// The longest Base64 text of an image within 5,242,880 bytes.
inline constexpr std::size_t max_image_base64_chars = 6'990'508;

// The decoded length of padded Base64 text, known from its length and padding alone; none when
// the length is not a multiple of four.
std::optional<std::size_t> base64_decoded_length(std::string_view text);

// The new stages in the order chosen; "[]" when the picker is cancelled.
platform::Task<ImageAnswer> choose_feedback_images(AppHandle app, ProfileIdentity profile,
                                                   std::string task_id);
// `bytes` is standard padded Base64; too long a text is refused before any lock.
platform::Task<ImageAnswer> stage_feedback_image(DesktopState& state, ProfileIdentity profile,
                                                 std::string task_id, std::string bytes,
                                                 std::string caption);
// The same with the image's bytes as the page sent them, beside the arguments: read before any
// lock, and refused once one byte past 5,242,880 has been read.
platform::Task<ImageAnswer> stage_feedback_image_body(DesktopState& state, ProfileIdentity profile,
                                                      std::string task_id,
                                                      std::shared_ptr<platform::CommandBody> body,
                                                      std::string caption);
// The control route's staging of one named file; the file is opened without following links
// with exactly its parent directory allowed.
platform::Task<ImageAnswer> stage_feedback_image_file(DesktopState& state, ProfileIdentity profile,
                                                      std::string task_id, std::string path,
                                                      std::string caption,
                                                      Withdrawal withdrawal = {});

platform::Task<ImageAnswer> image_stages(DesktopState& state, ProfileIdentity profile,
                                         std::string task_id, Withdrawal withdrawal = {});
platform::Task<ImageAnswer> update_image_stage_caption(DesktopState& state,
                                                       ProfileIdentity profile,
                                                       std::string task_id, std::string stage_id,
                                                       std::string caption);
// "null"; a missing stage is no failure.
platform::Task<ImageAnswer> remove_image_stage(DesktopState& state, ProfileIdentity profile,
                                               std::string task_id, std::string stage_id,
                                               Withdrawal withdrawal = {});

// The saved image operation {operation_id, state, request, receipt, error}.
platform::Task<ImageAnswer> publish_image_comment(DesktopState& state, ProfileIdentity profile,
                                                  std::string task_id, std::int64_t task_version,
                                                  std::string body,
                                                  std::vector<std::string> stage_ids,
                                                  std::optional<std::string> operation_id,
                                                  Withdrawal withdrawal = {});
// Every origin's operations of the task, oldest first.
platform::Task<ImageAnswer> image_operations(DesktopState& state, ProfileIdentity profile,
                                             std::string task_id, Withdrawal withdrawal = {});
// Only a manual operation of that task.
platform::Task<ImageAnswer> retry_image_operation(DesktopState& state, ProfileIdentity profile,
                                                  std::string task_id, std::string operation_id,
                                                  Withdrawal withdrawal = {});

// A published image as a PNG data URL: whole, or its thumbnail within 320 × 320 and 524,288
// bytes.
platform::Task<ImageAnswer> feedback_image(DesktopState& state, ProfileIdentity profile,
                                           std::string task_id, std::string feedback_id,
                                           std::int64_t feedback_version, std::string image_id,
                                           bool preview);

}  // namespace torvi::shell::attachments
