// The agents' image operations: viewing a feedback image, staging an image
// file of a selected worktree, listing and discarding the agent's own stages
// and publishing a comment with them. One runs at a time; every step acts for
// the connection's agent origin, and the grant is taken again after each wait
// so a connection rebound or ended meanwhile gets nothing.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_helpers.h"
#include "failures.h"
#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi/platform/runtime.h"
#include "torvi/unicode/utf8.h"
#include "torvi/uuid/uuid.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/image_payloads.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_media/read_explicit_file.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using torvi::platform::Task;
using namespace attachments;
using torvi_client::attachments::ImageStage;
using torvi_client::attachments::PreparedImageStage;
using torvi_tasks::attachments::ImageMetadata;

constexpr std::string_view kStagedMessage =
    "This image is staged locally. Call post_image_comment with its stage_id and a stable "
    "operation_id only when you intend to share it.";

std::unexpected<ConnectorError> image_unavailable() {
    return connector_failure(sentences::image_unavailable);
}

using detail::invalid;
using torvi::json::member;
using detail::not_authorized;
using detail::stale;
using torvi::json::text_equals;

// Work on the blocking pool; none when the worker failed or never ran.
template <class T>
Task<std::optional<T>> on_worker(std::move_only_function<T()> work) {
    // The outer optional tells only whether the work ran. A result that can itself fail stays
    // nested inside, so callers test two levels, as in "!stored || !*stored".
    auto running = torvi::platform::run_blocking<T>(std::move(work), std::string());
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

// The grant again after a wait: its own failure, or stale when it changed.
ConnectorResult<BindingGrant> same_binding(const Engine& engine, std::string_view capability,
                                           const BindingGrant& before) {
    auto after = engine.image_binding(capability);
    if (!after) return std::unexpected(after.error());
    if (*after != before) return stale();
    return after;
}

// What the worker made of the file: the prepared stage, or the answer's sentence.
using Prepared = std::expected<PreparedImageStage, std::string_view>;

// Takes the grant, reads and prepares the file on the pool, takes the grant again, stores the
// stage, takes the grant a third time, then loads the stored PNG and hands it over as a file.
// Engine and request come by value, so the coroutine's frame owns them across its waits.
Task<ConnectorResult<json>> stage_image(Engine engine, Request request) {
    auto payload = read_payload<StageImage>(request.payload);
    // The sizes are in bytes, not characters, and a text of exactly the limit passes.
    if (!payload || payload->path.size() > kMaxStagePath ||
        payload->caption.size() > kMaxStageCaption)
        co_return invalid();
    auto grant = engine.image_binding(request.capability);
    if (!grant) co_return std::unexpected(grant.error());

    // Only the folder is judged here; the reader below refuses a final link
    // that leads out of the worktrees.
    const fs::path parent = fs::path(payload->path).parent_path();
    // For "/w/img/a.png" the folder judged is "/w/img". A bare "a.png" has an empty parent and is
    // refused without asking cwd_allowed.
    if (parent.empty() || !cwd_allowed(parent, grant->worktrees)) co_return not_authorized();

    std::vector<std::string> roots;
    for (const auto& worktree : grant->worktrees) roots.push_back(worktree.path);
    std::shared_ptr<WorkspaceClient> client = engine.inner().coordinator;
    // The job owns its path and folders and shares the client, so nothing in it points into this
    // coroutine's frame while it runs on another thread.
    std::move_only_function<Prepared()> read = [client, path = payload->path,
                                                folders = std::move(roots)]() -> Prepared {
        auto bytes = torvi_media::read_explicit_file(path, folders);
        // A file the reader refuses answers not_authorized, while bytes that were read but cannot
        // be prepared answer image_unavailable.
        if (!bytes) return std::unexpected(sentences::not_authorized);
        auto prepared = client->prepare_image_stage(*bytes);
        if (!prepared) return std::unexpected(sentences::image_unavailable);
        return std::move(*prepared);
    };
    auto reading = on_worker<Prepared>(std::move(read));
    auto prepared = co_await std::move(reading);
    // The outer level is empty when the job gave no result. The inner one holds the sentence that
    // the job chose for its refusal.
    if (!prepared) co_return image_unavailable();
    if (!*prepared) co_return connector_failure(prepared->error());

    // The binding may have ended or changed during the read, so nothing is stored until the grant
    // proves equal to the first. A grant that can no longer be had answers image_unavailable here,
    // where same_binding would pass on the original failure.
    auto again = engine.image_binding(request.capability);
    if (!again) co_return image_unavailable();
    if (*again != *grant) co_return stale();

    const auto origin = agent_origin(*grant);
    // The first star opens the optional and the second the expected. The stage is moved into the
    // job, so prepared must not be used after this.
    std::move_only_function<std::expected<ImageStage, torvi_client::ClientError>()> store =
        [client, task = grant->task_id, stage = std::move(**prepared), caption = payload->caption,
         origin] { return client->store_prepared_image_stage(task, stage, caption, origin); };
    auto storing =
        on_worker<std::expected<ImageStage, torvi_client::ClientError>>(std::move(store));
    auto stored = co_await std::move(storing);
    if (!stored || !*stored) co_return image_unavailable();
    const ImageStage stage = std::move(**stored);

    // A binding that changed while the stage was stored takes its drafts along.
    auto third = engine.image_binding(request.capability);
    if (!third || *third != *grant) {
        // Uses the first grant, because the stage was stored under that one. The call names a
        // task, binding and generation but no stage id, so it is not limited to the stage just
        // stored.
        std::move_only_function<bool()> discard = [client, bound = *grant] {
            return client
                ->discard_agent_image_drafts(bound.task_id, bound.binding_id,
                                             bound.binding_generation)
                .has_value();
        };
        auto discarding = on_worker<bool>(std::move(discard));
        auto discarded = co_await std::move(discarding);
        // Stale is answered only once the discard has succeeded. Otherwise the caller gets the
        // storage sentence.
        if (!discarded || !*discarded) co_return detail::storage_failure();
        co_return stale();
    }

    // The bytes come from the stored stage and not from the file read earlier, so the agent is
    // shown what was really staged. A failure from here on does not remove the stage.
    std::move_only_function<std::expected<std::string, torvi_client::ClientError>()> load =
        [client, task = grant->task_id, id = stage.id] {
            return client->stage_image_bytes(task, id);
        };
    auto loading =
        on_worker<std::expected<std::string, torvi_client::ClientError>>(std::move(load));
    auto png = co_await std::move(loading);
    if (!png || !*png) co_return image_unavailable();

    // The transfer is an object with the single key "image_transfer", and the stage's own keys are
    // set beside it.
    auto transfer = engine.image_transfer(stage.image, **png);
    if (!transfer) co_return std::unexpected(transfer.error());
    (*transfer)["stage_id"] = stage.id;
    (*transfer)["state"] = "local_preview";
    (*transfer)["message"] = kStagedMessage;
    co_return std::move(*transfer);
}

// Serves both listing and discarding. The stages fetched for the agent's origin are the answer to
// the first and the proof of ownership for the second.
ConnectorResult<json> own_stages(const Engine& engine, const Request& request) {
    auto grant = engine.image_binding(request.capability);
    if (!grant) return std::unexpected(grant.error());
    const auto origin = agent_origin(*grant);
    auto stages = engine.inner().coordinator->image_stages_with_origin(grant->task_id, origin);
    if (!stages) return image_unavailable();

    json listed = json::array();
    for (const auto& stage : *stages)
        listed.push_back({{"stage_id", stage.id}, {"image", torvi::json::to_value(stage.image)}});
    if (request.operation == operations::list_staged_images) {
        // A listing takes no arguments: {} passes, while null, an array or an object with any key
        // is invalid.
        const auto* object = request.payload.object();
        if (object == nullptr || !object->empty()) return invalid();
        return json{{"stages", std::move(listed)}};
    }

    auto payload = read_payload<DiscardImage>(request.payload);
    if (!payload) return invalid();
    const bool own = std::any_of(stages->begin(), stages->end(), [&](const ImageStage& stage) {
        return stage.id == payload->stage_id;
    });
    // An id that does not exist and one of another origin get the same answer, so the caller
    // cannot tell them apart.
    if (!own) return not_authorized();
    auto removed = engine.inner().coordinator->remove_image_stage_with_origin(
        grant->task_id, payload->stage_id, origin);
    if (!removed) return image_unavailable();
    return json{{"removed", true}, {"stage_id", payload->stage_id}};
}

// The metadata of one image of a feedback row in the view: none when the row
// or the image is missing, invalid when the element does not read.
ConnectorResult<ImageMetadata> feedback_metadata(const ClientView& view, const GetImage& request) {
    const auto row = std::find_if(view.feedback.begin(), view.feedback.end(), [&](const json& r) {
        return text_equals(member(r, "id"), request.feedback_id);
    });
    // A missing row, a missing attachment list and a missing image all answer not_authorized. Only
    // an image that is found but does not read as metadata answers invalid.
    if (row == view.feedback.end()) return not_authorized();
    const json& images = member(*row, "attachments");
    if (!images.is_array()) return not_authorized();
    const auto image = std::find_if(images.begin(), images.end(), [&](const json& element) {
        return text_equals(member(element, "id"), request.image_id);
    });
    if (image == images.end()) return not_authorized();
    auto metadata = torvi::json::read_value<ImageMetadata>(*image);
    if (!metadata) return invalid();
    return std::move(*metadata);
}

// Rests on the grant for one feedback delivery and not on image_binding. The metadata is looked up
// before the download, so an image absent from the view is never fetched.
Task<ConnectorResult<json>> feedback_image(Engine engine, Request request) {
    auto payload = read_payload<GetImage>(request.payload);
    if (!payload) co_return invalid();
    // The same value is used for both grants, so the second check asks about exactly the delivery
    // that the first one allowed.
    const Acknowledge delivery{payload->delivery_id, payload->feedback_id,
                               payload->feedback_version};
    auto grant = engine.feedback_grant(request.capability, delivery, false);
    if (!grant) co_return std::unexpected(grant.error());

    // The view is a temporary that lives until the end of this statement. That is enough, because
    // the metadata is returned as a value of its own.
    auto metadata = feedback_metadata(*detail::current_view(*engine.inner().coordinator), *payload);
    if (!metadata) co_return std::unexpected(metadata.error());
    auto downloading = engine.inner().coordinator->feedback_image(
        grant->task_id, payload->feedback_id, payload->feedback_version, payload->image_id);
    auto png = co_await std::move(downloading);
    if (!png) co_return image_unavailable();

    // Checked before image_transfer, so a grant lost or changed during the download leaves no
    // image file behind.
    auto again = engine.feedback_grant(request.capability, delivery, false);
    if (!again) co_return std::unexpected(again.error());
    if (*again != *grant) co_return stale();
    co_return engine.image_transfer(*metadata, *png);
}

// Within the limits: a body with more than white space, one to four stage
// ids all different, and a UUID as the operation id.
std::optional<PostImage> post_payload(const torvi::json::Value& value) {
    auto payload = read_payload<PostImage>(value);
    if (!payload) return std::nullopt;
    // The size test counts the whole body in bytes, white space included. A body of blanks and
    // line breaks trims to nothing and is refused.
    if (payload->body.size() > kMaxCommentBody ||
        torvi::unicode::trim_white_space(payload->body).empty())
        return std::nullopt;
    // The set drops repeats: the ids a, b, a are three entries but two distinct ones, so the
    // counts differ and the request is refused.
    const std::set<std::string> distinct(payload->stage_ids.begin(), payload->stage_ids.end());
    if (payload->stage_ids.empty() || payload->stage_ids.size() > kMaxCommentImages ||
        distinct.size() != payload->stage_ids.size())
        return std::nullopt;
    if (!torvi::uuid::is_uuid_text(payload->operation_id)) return std::nullopt;
    return payload;
}

// A saved publication stands for this request when its task, body, origin
// and image ids in order are the request's.
bool same_request(const json& saved, const PostImage& payload, const BindingGrant& grant) {
    const json& request = member(saved, "request");
    const json& images = member(request, "images");
    if (!images.is_array() || !text_equals(member(request, "task_id"), grant.task_id) ||
        !text_equals(member(request, "body"), payload.body) ||
        member(request, "origin") != torvi::json::to_value(agent_origin(grant)) ||
        images.size() != payload.stage_ids.size())
        return false;
    // Order counts: saved images a, b do not stand for a request with b, a. The sizes were found
    // equal above, so the index stays within stage_ids.
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!text_equals(member(images[i], "id"), payload.stage_ids[i])) return false;
    }
    return true;
}

// The operation id decides the path. An unknown one publishes, a known one with the same content
// retries the saved operation, and a known one with other content is invalid, so an id cannot be
// reused for a different comment.
Task<ConnectorResult<json>> post_image_comment(Engine engine, Request request) {
    auto payload = post_payload(request.payload);
    if (!payload) co_return invalid();
    auto grant = engine.image_binding(request.capability);
    if (!grant) co_return std::unexpected(grant.error());

    // The reference stays good across the waits because the engine, held by value in this frame,
    // keeps the client alive.
    WorkspaceClient& client = *engine.inner().coordinator;
    auto saved = client.image_operations(grant->task_id);
    if (!saved || !saved->is_array()) co_return image_unavailable();
    const auto found = std::find_if(saved->begin(), saved->end(), [&](const json& operation) {
        return text_equals(member(operation, "operation_id"), payload->operation_id);
    });

    std::expected<json, torvi_client::ClientError> published;
    if (found == saved->end()) {
        // A new publication carries the task version from the grant, whereas the retry below
        // passes nothing but the operation id.
        auto publishing = client.publish_image_comment(grant->task_id, grant->task_version,
                                                       payload->body, payload->stage_ids,
                                                       payload->operation_id, agent_origin(*grant));
        published = co_await std::move(publishing);
    } else {
        if (!same_request(*found, *payload, *grant)) co_return invalid();
        auto retrying = client.retry_image_operation(payload->operation_id);
        published = co_await std::move(retrying);
    }
    if (!published) co_return image_unavailable();

    // Comes after the publication and undoes nothing. It only withholds the result from a
    // connection whose grant is gone or different.
    auto again = same_binding(engine, request.capability, *grant);
    if (!again) co_return std::unexpected(again.error());
    co_return std::move(*published);
}

Task<ConnectorResult<json>> image_request_of(Engine engine, Request request) {
    // The permit lives in this frame until the chosen operation has finished, its waits included.
    // A second request meanwhile is not queued but answered at once.
    auto permit = engine.inner().image_limiter.try_acquire();
    if (!permit) co_return image_unavailable();
    const std::string operation = request.operation;
    if (operation == operations::stage_image) {
        auto staging = stage_image(engine, std::move(request));
        co_return co_await std::move(staging);
    }
    if (operation == operations::get_feedback_image) {
        auto viewing = feedback_image(engine, std::move(request));
        co_return co_await std::move(viewing);
    }
    if (operation == operations::post_image_comment) {
        auto posting = post_image_comment(engine, std::move(request));
        co_return co_await std::move(posting);
    }
    if (operation == operations::list_staged_images ||
        operation == operations::discard_staged_image)
        co_return own_stages(engine, request);
    co_return invalid();
}

}  // namespace

Task<ConnectorResult<json>> Engine::image_request(Request request) const {
    // Passes a copy of the engine into the coroutine's frame, so the task does not depend on this
    // object staying alive.
    return image_request_of(*this, std::move(request));
}

}  // namespace torvi_connectors
