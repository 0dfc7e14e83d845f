/*
 * Answers the shell's image commands: staging images in a task's draft, publishing and retrying
 * image comments, and displaying stored images. Staging passes a guard under the operation lock,
 * waits for the single IMAGE_WORK permit, does its blocking work on a worker, then passes the
 * guard again and removes the new stages if it refuses. The operation lock is not held while
 * waiting for the permit, the picker or a worker, so the guard is repeated after such waits.
 * Commands that need no permit keep the lock for their whole call instead. Success is encoded
 * text, failure one sentence.
 */
#include "torvi/shell/attachments.h"

#include <filesystem>
#include <mutex>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "blocking_job.h"
#include "refused.h"
#include "torvi/crypto/base64.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"
#include "torvi_client/attachments/store.h"
#include "torvi_media/read_explicit_file.h"
#include "torvi_media/thumbnail.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi::shell::attachments {

namespace {

using torvi_client::ClientError;
using torvi_client::Coordinator;
using torvi_client::attachments::ImageStage;
using Permit = platform::Semaphore::Permit;
using Stages = std::vector<ImageStage>;

constexpr std::size_t kMaxImages = torvi_tasks::attachments::max_images;
constexpr std::size_t kMaxImageBytes = torvi_tasks::attachments::max_image_bytes;

// Turns a client result into a command's answer: the value goes through encode, and an error is
// reduced to its sentence, so callers see no ClientError.
template <class T>
ImageAnswer answer(const std::expected<T, ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    return encode(*result);
}

// The same for results that are already JSON, which are dumped rather than encoded.
ImageAnswer json_answer(const std::expected<nlohmann::json, ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    try {
        // dump throws on a string that is not valid UTF-8; the catch turns that into a refusal, so
        // no exception leaves the command.
        return result->dump();
    } catch (const std::exception&) {
        return refused(sentences::not_encoded);
    }
}

// The guard under the operation lock, which is released again before the caller waits for
// anything else.
platform::Task<Guarded> guarded(DesktopState& state, const ProfileIdentity& profile,
                                Withdrawal withdrawal = {}) {
    // The lock lives in this coroutine's frame and is gone before the caller resumes. The
    // coordinator handed back is therefore only known to have passed the check at that moment; a
    // caller that waits for something afterwards has to call this again before relying on it.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    co_return coordinator;
}

// Best effort: a removal that fails is ignored and the rest are still tried, because the caller
// already has a failure of its own to report.
void remove_all(const Coordinator& coordinator, const std::string& task_id, const Stages& stages) {
    for (const ImageStage& stage : stages) (void)coordinator.remove_image_stage(task_id, stage.id);
}

// Once a staging's answer is ready: the copy of the new pages into the cache file, on a
// blocking worker, so that the answer does not wait for it.
void checkpoint_later(const Coordinator& coordinator) {
    platform::Runtime* runtime = platform::Runtime::current();
    // Outside a runtime there is no worker to post to, so the checkpoint is skipped.
    if (!runtime) return;
    // The job holds its own copy of the coordinator, since the posting coroutine may have finished
    // before it runs. Its result is dropped: the answer has already been decided.
    runtime->post_blocking([coordinator] { (void)coordinator.checkpoint_cache(); }, [](bool) {});
}

// Where the paths came from: the picker, answered with a list, or one file named on the control
// route, answered with its stage.
enum class Route { picker, named_file };

// A path without its folder: the picker's paths are always absolute, a named one may not be.
std::string_view folder_missing(Route route) {
    return route == Route::picker ? sentences::image_file_not_local
                                  : sentences::image_file_not_absolute;
}

// Stages each named file in order; the first failure removes what this job staged.
Job<Stages> stage_paths(const Coordinator& coordinator, const std::string& task_id,
                        const std::vector<std::filesystem::path>& paths, const std::string& caption,
                        Route route) {
    Stages staged;
    // Captures staged by reference, so it removes whatever has been staged at the moment of
    // failure. If the third of three files cannot be read, the first two stages are removed and
    // the draft is as it was before this job.
    const auto fail = [&](std::string sentence) -> Job<Stages> {
        remove_all(coordinator, task_id, staged);
        return std::unexpected(std::move(sentence));
    };
    for (const std::filesystem::path& path : paths) {
        const std::filesystem::path parent = path.parent_path();
        std::error_code error;
        // A bare name such as "photo.png" has an empty parent and fails the first test. The
        // error_code overload keeps is_directory from throwing, so a folder that cannot be
        // examined is refused with the same sentence as one that is missing.
        if (!path.is_absolute() || !std::filesystem::is_directory(parent, error))
            return fail(std::string(folder_missing(route)));
        auto bytes = torvi_media::read_explicit_file(path.native(), {parent.native()});
        if (!bytes) return fail(std::string(bytes.error().text()));
        // All files of one job share the caption; the picker route passes an empty one.
        auto stage = coordinator.stage_image(task_id, *bytes, caption);
        if (!stage) return fail(stage.error().sentence());
        staged.push_back(std::move(*stage));
    }
    return staged;
}

// The path job under the permit, then the guard a last time: on its refusal the new stages go.
platform::Task<ImageAnswer> stage_under_permit(DesktopState& state, const ProfileIdentity& profile,
                                               Coordinator coordinator, std::string task_id,
                                               std::vector<std::filesystem::path> paths,
                                               std::string caption, Permit permit, Route route) {
    // The permit moves into the work, so it is held for as long as the files are being staged. It
    // sits in an optional so that it can be given up by reset, before the closure itself is
    // destroyed.
    std::move_only_function<Job<Stages>()> work =
        [coordinator, task_id, paths = std::move(paths), caption = std::move(caption), route,
         permit = std::optional<Permit>(std::move(permit))]() mutable -> Job<Stages> {
        Job<Stages> staged = stage_paths(coordinator, task_id, paths, caption, route);
        // Released on the worker as soon as staging ends, so the next image job need not wait for
        // the last guard, which may queue for the operation lock.
        permit.reset();
        return staged;
    };
    Job<Stages> staged =
        co_await in_job<Stages>(std::move(work), sentences::image_preparation_unfinished);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    Guarded again = co_await guarded(state, profile);
    if (!again) {
        // Removal goes through the coordinator that made the stages, since the refused guard
        // yields none.
        remove_all(coordinator, task_id, *staged);
        co_return std::unexpected(std::move(again.error()));
    }
    // front is valid here: the named-file route passes exactly one path, and a successful job
    // returns one stage per path. The picker's answer stays a list even when it holds a single
    // stage.
    ImageAnswer answer = route == Route::named_file ? encode(staged->front()) : encode(*staged);
    checkpoint_later(coordinator);
    co_return answer;
}

// Room for one more stage in the draft, then the permit, then the guard again.
struct ReadyToStage {
    // Comes from the guard that follows the permit, not from the one that counted the stages.
    Coordinator coordinator;
    Permit permit;
};
using Ready = std::expected<ReadyToStage, std::string>;

platform::Task<Ready> ready_for_one(DesktopState& state, const ProfileIdentity& profile,
                                    const std::string& task_id, Withdrawal withdrawal = {}) {
    {
        // This inner scope ends before the permit is awaited, so the first coordinator is not
        // carried across the wait.
        Guarded coordinator = co_await guarded(state, profile, withdrawal);
        if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
        auto stages = coordinator->image_stages(task_id);
        if (!stages) co_return std::unexpected(stages.error().sentence());
        // A full draft is refused before queueing for the permit, so it does not wait behind
        // another image job only to be turned down.
        if (stages->size() >= kMaxImages) co_return refused(sentences::image_draft_full);
    }
    std::optional<Permit> permit = co_await IMAGE_WORK().acquire();
    if (!permit) co_return refused(sentences::image_preparation_unavailable);
    // The wait for the permit can be long, and the profile may no longer pass the check when it
    // ends. If this guard refuses, the permit is given back on return.
    Guarded coordinator = co_await guarded(state, profile, withdrawal);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return ReadyToStage{std::move(*coordinator), std::move(*permit)};
}

// Stages image bytes already within the limit: room in the draft, the permit, the preparation
// on a blocking worker, then the guard a last time, whose refusal removes the new stage.
platform::Task<ImageAnswer> stage_bytes(DesktopState& state, ProfileIdentity profile,
                                        std::string task_id, std::string bytes,
                                        std::string caption) {
    Ready ready = co_await ready_for_one(state, profile, task_id);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    // A copy is kept in this frame because it is needed twice: by the worker for staging, and
    // below for removing the stage if the last guard refuses.
    const Coordinator coordinator = ready->coordinator;
    std::move_only_function<Job<ImageStage>()> work =
        [coordinator, task_id, bytes = std::move(bytes), caption = std::move(caption),
         permit = std::optional<Permit>(std::move(ready->permit))]() mutable -> Job<ImageStage> {
        auto stage = coordinator.stage_image(task_id, bytes, caption);
        // Given up before the result is looked at, so success and failure both free the permit at
        // the same point.
        permit.reset();
        if (!stage) return std::unexpected(stage.error().sentence());
        return std::move(*stage);
    };
    Job<ImageStage> staged =
        co_await in_job<ImageStage>(std::move(work), sentences::image_preparation_unfinished);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    Guarded again = co_await guarded(state, profile);
    if (!again) {
        (void)coordinator.remove_image_stage(task_id, staged->id);
        co_return std::unexpected(std::move(again.error()));
    }
    ImageAnswer answer = encode(*staged);
    checkpoint_later(coordinator);
    co_return answer;
}

// A command's body read straight into the image's bytes, one byte past the limit at most.
Job<std::string> read_image_body(platform::CommandBody& body) {
    std::string bytes;
    bool unreadable = false;
    // The extra byte tells a body of exactly the limit from a longer one without reading the rest.
    // At the limit, the next read returns 0 and the size equals kMaxImageBytes, which is accepted;
    // a longer body fills the room and ends one byte above it, which is refused.
    bytes.resize_and_overwrite(kMaxImageBytes + 1, [&](char* data, std::size_t room) {
        std::size_t filled = 0;
        while (filled < room) {
            // A read may return less than was asked for, so each one continues at data + filled
            // until the room is full or a read of 0 marks the end.
            const std::optional<std::size_t> read = body.read({data + filled, room - filled});
            if (!read) {
                // The callback can only return a length, so the failure leaves through this flag.
                // Without it, a failed read would look like an empty body.
                unreadable = true;
                return std::size_t{0};
            }
            if (*read == 0) break;
            filled += *read;
        }
        return filled;
    });
    if (unreadable) return refused(sentences::image_body_unreadable);
    if (bytes.size() > kMaxImageBytes) return refused(sentences::image_too_large);
    return bytes;
}

// The text of a PNG for display: whole, or its thumbnail.
Job<std::string> display_url(const std::string& png, bool preview) {
    if (!preview) return torvi_client::attachments::image_data_url(png);
    // Held until the function returns, so it covers both the decoding and the encoding of the
    // thumbnail. It is a blocking mutex, which is why this function is run on a worker. The whole
    // image needs no decoding and returns above without taking it.
    const std::lock_guard decoding(torvi_client::attachments::MEDIA_WORK);
    auto thumbnail = torvi_media::thumbnail_png(png);
    if (!thumbnail) return std::unexpected(std::string(thumbnail.error().text()));
    return torvi_client::attachments::image_data_url(*thumbnail);
}

}  // namespace

// One permit for the whole process, shared by staging and display: a thumbnail waits while an
// image is being prepared, and the other way round. The static is created on first use, and the
// language makes that initialisation thread-safe.
platform::Semaphore& IMAGE_WORK() {
    static platform::Semaphore permits(1);
    return permits;
}

// Works from length and padding alone, without checking the characters, so a result does not mean
// that the text decodes. Four characters carry three bytes and each "=" takes one off: 8
// characters ending in "==" give 8 / 4 * 3 - 2 = 4. Empty text gives 0, and a length that is not a
// multiple of 4 gives nothing.
std::optional<std::size_t> base64_decoded_length(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    const std::size_t whole = text.size() / 4 * 3;
    return whole < padding ? 0 : whole - padding;
}

platform::Task<ImageAnswer> choose_feedback_images(AppHandle app, ProfileIdentity profile,
                                                   std::string task_id) {
    DesktopState& state = app->state();
    {
        // Checked before the picker opens, so that the user is not asked to choose files for a
        // profile or task that is refused anyway. The lock is free again while the dialog is open.
        Guarded coordinator = co_await guarded(state, profile);
        if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
        auto stages = coordinator->image_stages(task_id);
        if (!stages) co_return std::unexpected(stages.error().sentence());
    }
    platform::PickerRequest request;
    request.kind = platform::PickerRequest::Kind::files;
    request.title = std::string(sentences::image_picker_title);
    request.filters = {{std::string(sentences::image_filter), {"png", "jpg", "jpeg"}}};
    auto receiver = app->choose(std::move(request));
    std::optional<platform::PickerAnswer> picked = co_await receiver.receive();
    if (!picked) co_return refused(sentences::image_picker_failed);
    // The counts speak before locality: too many is refused as such, whatever was picked.
    const auto* not_local = std::get_if<platform::PickerNotLocal>(&*picked);
    const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&*picked);
    // A picker closed without a choice is no failure: the answer is an empty list, in the same
    // form as a list of stages.
    if (!not_local && (!paths || paths->empty())) co_return std::string("[]");
    const std::size_t chosen = not_local ? not_local->chosen : paths->size();
    if (chosen > kMaxImages) co_return refused(sentences::images_chosen_too_many);
    {
        // The draft may have changed while the dialog was open, so its stages are counted afresh.
        // The choice is accepted or refused as a whole: with one place left, choosing two files
        // stages neither.
        Guarded coordinator = co_await guarded(state, profile);
        if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
        auto stages = coordinator->image_stages(task_id);
        if (!stages) co_return std::unexpected(stages.error().sentence());
        if (stages->size() + chosen > kMaxImages) co_return refused(sentences::image_draft_full);
    }
    if (not_local) co_return refused(sentences::images_not_local);

    std::optional<Permit> permit = co_await IMAGE_WORK().acquire();
    if (!permit) co_return refused(sentences::image_preparation_unavailable);
    Guarded coordinator = co_await guarded(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Dereferencing paths is sound here: a null or empty list has returned "[]" above, and a
    // non-local choice has been refused. It points into picked, which lives until this coroutine
    // ends.
    ImageAnswer staged =
        co_await stage_under_permit(state, profile, std::move(*coordinator), std::move(task_id),
                                    *paths, std::string(), std::move(*permit), Route::picker);
    co_return staged;
}

platform::Task<ImageAnswer> stage_feedback_image(DesktopState& state, ProfileIdentity profile,
                                                 std::string task_id, std::string bytes,
                                                 std::string caption) {
    // Known from the text's length and padding, before any decoding or lock.
    if (bytes.size() > max_image_base64_chars) co_return refused(sentences::image_too_large);
    const std::optional<std::size_t> length = base64_decoded_length(bytes);
    if (length && *length > kMaxImageBytes) co_return refused(sentences::image_too_large);
    std::optional<std::string> decoded = crypto::base64_decode(bytes);
    // A length that is not a multiple of 4 and characters that do not decode get the same
    // sentence. The length test is needed as well, so that the limit above has been applied to
    // everything that goes on to staging.
    if (!length || !decoded)
        co_return std::unexpected(
            std::string("Command stage_feedback_image: argument bytes must be Base64 text."));
    bytes.clear();
    ImageAnswer staged = co_await stage_bytes(state, std::move(profile), std::move(task_id),
                                              std::move(*decoded), std::move(caption));
    co_return staged;
}

platform::Task<ImageAnswer> stage_feedback_image_body(DesktopState& state, ProfileIdentity profile,
                                                      std::string task_id,
                                                      std::shared_ptr<platform::CommandBody> body,
                                                      std::string caption) {
    // The body is read before the draft is checked and before the permit is taken, so a slow
    // sender holds up neither other image jobs nor the operation lock.
    std::move_only_function<Job<std::string>()> read = [body = std::move(body)]() mutable {
        Job<std::string> bytes = read_image_body(*body);
        // Drops this job's share of the body on the worker, once the bytes have been copied out.
        body.reset();
        return bytes;
    };
    Job<std::string> bytes =
        co_await in_job<std::string>(std::move(read), sentences::image_body_unreadable);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    ImageAnswer staged = co_await stage_bytes(state, std::move(profile), std::move(task_id),
                                              std::move(*bytes), std::move(caption));
    co_return staged;
}

platform::Task<ImageAnswer> stage_feedback_image_file(DesktopState& state, ProfileIdentity profile,
                                                      std::string task_id, std::string path,
                                                      std::string caption, Withdrawal withdrawal) {
    // The withdrawal reaches the two guards in here; the path job and the guard after it run
    // without it.
    Ready ready = co_await ready_for_one(state, profile, task_id, withdrawal);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    std::vector<std::filesystem::path> paths;
    // A path that is not absolute is not caught here but in stage_paths, on the worker, where the
    // route selects the sentence.
    paths.emplace_back(path);
    ImageAnswer staged = co_await stage_under_permit(
        state, profile, std::move(ready->coordinator), std::move(task_id), std::move(paths),
        std::move(caption), std::move(ready->permit), Route::named_file);
    co_return staged;
}

platform::Task<ImageAnswer> image_stages(DesktopState& state, ProfileIdentity profile,
                                         std::string task_id, Withdrawal withdrawal) {
    // The lock is kept until the answer has been encoded, so the list is read under the same hold
    // as the check.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return answer(coordinator->image_stages(task_id));
}

platform::Task<ImageAnswer> update_image_stage_caption(DesktopState& state,
                                                       ProfileIdentity profile,
                                                       std::string task_id, std::string stage_id,
                                                       std::string caption) {
    // Takes no withdrawal, so it simply waits its turn for the lock.
    auto held = co_await state.operation_lock.lock();
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return answer(coordinator->update_image_stage_caption(task_id, stage_id, caption));
}

platform::Task<ImageAnswer> remove_image_stage(DesktopState& state, ProfileIdentity profile,
                                               std::string task_id, std::string stage_id,
                                               Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto removed = coordinator->remove_image_stage(task_id, stage_id);
    if (!removed) co_return std::unexpected(removed.error().sentence());
    // There is no value to return, so success is the JSON text null.
    co_return std::string("null");
}

platform::Task<ImageAnswer> publish_image_comment(DesktopState& state, ProfileIdentity profile,
                                                  std::string task_id, std::int64_t task_version,
                                                  std::string body,
                                                  std::vector<std::string> stage_ids,
                                                  std::optional<std::string> operation_id,
                                                  Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The lock stays held across this await, so other commands that need it wait until publishing
    // ends. The manual origin matters later: retry_image_operation accepts only operations whose
    // recorded origin is of that kind.
    auto published = co_await coordinator->publish_image_comment(
        std::move(task_id), task_version, std::move(body), std::move(stage_ids),
        torvi_client::attachments::ImageOrigin::manual(), std::move(operation_id));
    co_return json_answer(published);
}

platform::Task<ImageAnswer> image_operations(DesktopState& state, ProfileIdentity profile,
                                             std::string task_id, Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return json_answer(coordinator->image_operations(task_id));
}

// Looks the operation up among the task's own before retrying, so an id that belongs to another
// task is refused as unavailable.
platform::Task<ImageAnswer> retry_image_operation(DesktopState& state, ProfileIdentity profile,
                                                  std::string task_id, std::string operation_id,
                                                  Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto operations = coordinator->image_operations(task_id);
    if (!operations) co_return std::unexpected(operations.error().sentence());
    const nlohmann::json* found = nullptr;
    for (const nlohmann::json& operation : *operations)
        if (operation.value("operation_id", nlohmann::json()) == operation_id) found = &operation;
    if (!found) co_return refused(sentences::image_operation_unavailable);
    // A missing request or origin becomes an empty object, whose kind is null. Such an operation
    // counts as not manual and is refused rather than retried.
    const nlohmann::json origin =
        found->value("request", nlohmann::json::object()).value("origin", nlohmann::json::object());
    if (origin.value("kind", nlohmann::json()) != "manual")
        co_return refused(sentences::image_retry_through_agent);
    auto retried = co_await coordinator->retry_image_operation(std::move(operation_id));
    co_return json_answer(retried);
}

platform::Task<ImageAnswer> feedback_image(DesktopState& state, ProfileIdentity profile,
                                           std::string task_id, std::string feedback_id,
                                           std::int64_t feedback_version, std::string image_id,
                                           bool preview) {
    Guarded coordinator = co_await guarded(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Taken before the image is fetched and kept through the fetch and the conversion, so no more
    // than one image is loaded for display at a time.
    std::optional<Permit> permit = co_await IMAGE_WORK().acquire();
    if (!permit) co_return refused(sentences::image_display_unavailable);
    auto png = co_await coordinator->feedback_image(std::move(task_id), std::move(feedback_id),
                                                    feedback_version, std::move(image_id));
    if (!png) co_return std::unexpected(png.error().sentence());
    std::move_only_function<Job<std::string>()> work =
        [png = std::move(*png), preview,
         permit = std::optional<Permit>(std::move(*permit))]() mutable -> Job<std::string> {
        // display_url may block on a mutex and decode a whole image, so it runs on a worker and
        // not in the coroutine.
        Job<std::string> url = display_url(png, preview);
        permit.reset();
        return url;
    };
    Job<std::string> url = co_await in_job<std::string>(std::move(work), sentences::image_display_failed);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // Checked again so that the image is withheld if the profile stopped passing while it was
    // being prepared. Display adds nothing to the draft, so a refusal has nothing to undo.
    Guarded again = co_await guarded(state, profile);
    if (!again) co_return std::unexpected(std::move(again.error()));
    co_return encode(*url);
}

}  // namespace torvi::shell::attachments
