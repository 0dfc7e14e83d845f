// The image stages: "stage_image" {task_id, path, caption, origin?} (the file
// read as an explicitly named file inside its own folder; the stage's value
// form), "image_stages" {task_id, origin?}, "update_image_stage_caption"
// {task_id, stage_id, caption}, "remove_image_stage" {task_id, stage_id,
// origin?} (null), "discard_agent_image_drafts" {task_id, binding_id,
// binding_generation} (null), "stage_image_bytes" {task_id, stage_id}
// ({"byte_length", "sha256"}), "feedback_image_metadata" {task_id,
// feedback_id, feedback_version, image_id} (the metadata's value form) and
// "image_budget" (the local image bytes in use). Without an origin, the
// user's draft.
#include <filesystem>
#include <optional>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/attachments/store.h"
#include "torvi_media/read_explicit_file.h"

namespace torvi::workspace_ops::images {
namespace {

using torvi_client::attachments::ImageOrigin;

// The "origin" member, or the manual origin when there is none.
std::optional<ImageOrigin> origin_of(const nlohmann::json& arguments) {
    // Absence is the only case that yields the manual origin. An explicit null is passed to
    // read_value like any other value.
    const auto found = arguments.find("origin");
    if (found == arguments.end()) return ImageOrigin::manual();
    auto origin = json::read_value<ImageOrigin>(*found);
    // An empty optional means "given but unreadable", which callers turn into bad arguments.
    // Falling back to the manual origin here would make a malformed line act on the user's own
    // draft, for instance in remove.
    if (!origin) return std::nullopt;
    return *origin;
}

// Shared ending for the ops whose success carries a record: the error's sentence on failure,
// otherwise the record's value form as text. T is deduced from the coordinator's result, so stage,
// caption and metadata need no code of their own for it.
template <class T>
Outcome value_of(const std::expected<T, torvi_client::ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    return json::value_text(*result);
}

// Counterpart of value_of for calls that succeed without a value. The text null is itself valid
// JSON, so remove and discard still answer with something a reader can parse.
Outcome null_of(const std::expected<void, torvi_client::ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    return std::string("null");
}

// Goes from arguments to file to coordinator, stopping at the first failure: the file is not
// opened until all four arguments have been read, and no stage is requested unless the bytes were
// read.
Outcome stage(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto path = text(arguments, "path");
    const auto caption = text(arguments, "caption");
    const auto origin = origin_of(arguments);
    if (!task || !path || !caption || !origin) return bad_arguments();
    // The reader takes a list of folders along with the path, and the only one given is the file's
    // own parent. For "/tmp/shots/a.png" that is "/tmp/shots".
    const std::string folder = std::filesystem::path(*path).parent_path().string();
    auto bytes = torvi_media::read_explicit_file(*path, {folder});
    // A failed read answers with the error's code, whereas a coordinator failure, through
    // value_of, answers with a sentence. Anyone matching on error text has to expect both forms.
    if (!bytes) return std::unexpected(std::string(bytes.error().code()));
    return value_of(coordinator.stage_image_with_origin(*task, *bytes, *caption, *origin));
}

// Builds the array by hand, since the result is a list of records and each one needs its own value
// form. Starting from an explicit array makes a task without stages answer [] and not null.
Outcome list(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto origin = origin_of(arguments);
    if (!task || !origin) return bad_arguments();
    auto stages = coordinator.image_stages_with_origin(*task, *origin);
    if (!stages) return std::unexpected(stages.error().sentence());
    nlohmann::json values = nlohmann::json::array();
    for (const auto& one : *stages) values.push_back(json::to_value(one));
    return json::dump(values);
}

// Takes no origin, unlike list and remove: the stage is addressed by task and stage id alone, and
// an origin member on the line is ignored. The updated stage comes back in its value form.
Outcome caption(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto stage_id = text(arguments, "stage_id");
    const auto words = text(arguments, "caption");
    if (!task || !stage_id || !words) return bad_arguments();
    return value_of(coordinator.update_image_stage_caption(*task, *stage_id, *words));
}

// The origin is part of what is addressed, so a line without one asks for removal under the manual
// origin. To remove a stage held under another origin, the line must name it.
Outcome remove(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto stage_id = text(arguments, "stage_id");
    const auto origin = origin_of(arguments);
    if (!task || !stage_id || !origin) return bad_arguments();
    return null_of(coordinator.remove_image_stage_with_origin(*task, *stage_id, *origin));
}

// All three members are required, because the drafts are picked by binding and generation
// together. There is no default generation to fall back on when the number is missing.
Outcome discard(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto binding = text(arguments, "binding_id");
    const auto generation = integer(arguments, "binding_generation");
    if (!task || !binding || !generation) return bad_arguments();
    return null_of(coordinator.discard_agent_image_drafts(*task, *binding, *generation));
}

// Answers with the size and digest in place of the image, which keeps binary data out of the JSON
// text. A PNG of 2048 bytes gives a byte_length of 2048, and a reader can compare the digest with
// that of a file it holds.
Outcome bytes(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto stage_id = text(arguments, "stage_id");
    if (!task || !stage_id) return bad_arguments();
    auto png = coordinator.stage_image_bytes(*task, *stage_id);
    if (!png) return std::unexpected(png.error().sentence());
    return json::dump(nlohmann::json{{"byte_length", png->size()},
                                     {"sha256", torvi_client::attachments::digest(*png)}});
}

// The arguments are passed on in the order task, feedback, version, image. Three of them are text,
// so the compiler would not notice if two were swapped.
Outcome metadata(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto feedback = text(arguments, "feedback_id");
    const auto version = integer(arguments, "feedback_version");
    const auto image = text(arguments, "image_id");
    if (!task || !feedback || !version || !image) return bad_arguments();
    return value_of(coordinator.feedback_image_metadata(*task, *feedback, *version, *image));
}

Outcome budget(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    // The guard must stay a named local: it lives until the function returns, so the database is
    // read while the lock is held. Using a temporary inside the next call would release it at the
    // end of that statement.
    auto cache = coordinator.lock_cache();
    auto used = torvi_client::attachments::used_bytes(cache->database);
    if (!used) return std::unexpected(used.error().sentence());
    // The bare digits are already a JSON number, so 4096 bytes in use are answered as 4096 without
    // quotes or an enclosing object.
    return std::to_string(*used);
}

// The names on the left only keep the objects apart. They differ from the handler names because
// both share this namespace, so a new entry needs a variable name that no function here uses.
const Register staged("stage_image", &stage);
const Register listed("image_stages", &list);
const Register captioned("update_image_stage_caption", &caption);
const Register removed("remove_image_stage", &remove);
const Register discarded("discard_agent_image_drafts", &discard);
const Register served("stage_image_bytes", &bytes);
const Register described("feedback_image_metadata", &metadata);
const Register counted("image_budget", &budget);

}  // namespace
}  // namespace torvi::workspace_ops::images
