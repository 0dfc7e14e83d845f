/*
 * Implements the client in memory, with one mutex over all state except the view channel. Plain
 * operations and image functions pass through record, which logs them and takes a scripted reply;
 * connector calls pass through connector, which picks an answer from the ledger, the queue or the
 * fallback. A hold is a name in held_, and waiting_ counts the calls stopped under each name,
 * which is what held and wait_until_held read. No lock is kept across a co_await, so a waiting
 * coroutine leaves the mutex free for release.
 */
#include "torvi/testing/fake_workspace_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "torvi/json/record.h"
#include "torvi/platform/timer.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/connector/validate_id.h"

namespace torvi::testing {

FakeWorkspaceClient::FakeWorkspaceClient(torvi_client::ClientView view)
    : views_(std::make_shared<const torvi_client::ClientView>(std::move(view))) {}

// Each view is a new shared constant object, so a reader that still has the previous one sees no
// change in it.
void FakeWorkspaceClient::set_view(torvi_client::ClientView view) {
    views_.send(std::make_shared<const torvi_client::ClientView>(std::move(view)));
}

torvi_client::SharedView FakeWorkspaceClient::view() const {
    {
        // The lock covers only the counter and ends before the channel is read.
        std::lock_guard lock(mutex_);
        ++view_reads_;
    }
    return views_.value();
}

torvi::platform::WatchReceiver<torvi_client::SharedView> FakeWorkspaceClient::subscribe() const {
    return views_.subscribe();
}

FakeWorkspaceClient::Reply FakeWorkspaceClient::discard_agent_image_drafts(
    std::string_view task_id, std::string_view binding_id, std::int64_t binding_generation) {
    auto reply = record(
        {"discard_agent_image_drafts",
         {std::string(task_id), std::string(binding_id), std::to_string(binding_generation)}});
    // A scripted failure returns before any stage is erased.
    if (!reply) return reply;
    const auto origin =
        torvi_tasks::attachments::ImageOrigin::agent(std::string(binding_id), binding_generation);
    // Taken only after record has returned, because record locks the same non-recursive mutex. The
    // image functions below keep this order too.
    std::lock_guard lock(mutex_);
    // The origin includes the binding generation, so stages of another generation of the same
    // binding stay.
    std::erase_if(stages_, [&](const Stage& stage) {
        return stage.stage.task_id == task_id && stage.origin == origin;
    });
    return {};
}

void FakeWorkspaceClient::script(const std::string& name, Reply reply) {
    std::lock_guard lock(mutex_);
    // An empty reply can be queued as a success: a failure followed by an empty reply makes the
    // first call fail and the second succeed.
    replies_[name].push_back(std::move(reply));
}

void FakeWorkspaceClient::hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A set, so holding a name twice is undone by one release.
    held_.insert(name);
}

void FakeWorkspaceClient::release(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(name);
    }
    // Wakes blocking calls at once; held coroutines do not wait on this variable and notice the
    // release at their next poll.
    changed_.notify_all();
}

bool FakeWorkspaceClient::wait_until_held(const std::string& name,
                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns at once when a call is already waiting, and false when the limit passes first. The
    // variable is notified for every name, so the count is checked again on each wake.
    return changed_.wait_for(lock, limit, [&] { return waiting_[name] > 0; });
}

std::vector<FakeWorkspaceClient::Call> FakeWorkspaceClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeWorkspaceClient::view_reads() const {
    std::lock_guard lock(mutex_);
    return view_reads_;
}

// The call is logged before it waits, so a test sees it in calls() while it is held. The reply is
// taken after the wait, so one scripted during the hold still applies. With `block` false there is
// no wait and the reply is taken at once.
FakeWorkspaceClient::Reply FakeWorkspaceClient::record(Call call, bool block) {
    std::unique_lock lock(mutex_);
    // Copied because the call is moved into the log on the next line.
    const std::string name = call.name;
    calls_.push_back(std::move(call));
    if (block && held_.contains(name)) {
        ++waiting_[name];
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.contains(name); });
        --waiting_[name];
    }
    auto& queued = replies_[name];
    if (queued.empty()) return {};
    Reply reply = std::move(queued.front());
    queued.pop_front();
    return reply;
}

namespace {

using torvi_client::connector::CommandFailure;
using torvi_client::connector::FailureKind;

// Keeps a held call counted while it waits, also when its task is stopped.
struct Waiting {
    // References into the fake, so the fake must outlive each held task. The counter is a std::map
    // value, which stays in place when other names are added.
    std::mutex& mutex;
    std::size_t& count;
    // Locks the mutex itself, so it must not run on a thread that already has it. The waiting
    // loops therefore keep their lock inside the loop body, where it ends before this object does.
    ~Waiting() {
        std::lock_guard lock(mutex);
        --count;
    }
};

}  // namespace

torvi::platform::Task<FakeWorkspaceClient::Answer> FakeWorkspaceClient::register_session(
    std::string key, torvi_client::connector::RegisterSession body) {
    return connector({"register_session", std::move(key), std::nullopt, false,
                      torvi::json::to_value(body)});
}

torvi::platform::Task<FakeWorkspaceClient::Answer> FakeWorkspaceClient::bind_session(
    std::string destination, bool group, std::string key,
    torvi_tasks::groups::BindGroupSession body) {
    // The subscript below adds a null when the member is absent, so one check covers both an
    // absent and a null predecessor.
    nlohmann::json value = torvi::json::to_value(body);
    // A task binding leaves out a missing predecessor, as its own body does.
    if (!group && value["predecessor"].is_null()) value.erase("predecessor");
    return connector({"bind_session", std::move(key), std::move(destination), group,
                      std::move(value)});
}

torvi::platform::Task<FakeWorkspaceClient::Answer> FakeWorkspaceClient::record_delivery_receipt(
    std::string delivery_id, bool group, std::string key,
    torvi_client::connector::DeliveryReceipt body) {
    return connector({"record_delivery_receipt", std::move(key), std::move(delivery_id), group,
                      torvi::json::to_value(body)});
}

torvi::platform::Task<std::expected<nlohmann::json, std::string>>
FakeWorkspaceClient::review_query(torvi_tasks::reviews::ReviewQuery query) {
    nlohmann::json arguments = torvi::json::to_value(query);
    // Only a context query names a feedback; other kinds are logged without a target.
    const auto* context = std::get_if<torvi_tasks::reviews::ReviewQuery::Context>(&query.kind);
    auto asking = connector({"review_query", std::nullopt,
                             context ? std::optional<std::string>(context->feedback_id)
                                     : std::nullopt,
                             false, std::move(arguments)});
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::string(answer.error().sentence()));
    co_return std::move(*answer);
}

torvi::platform::Task<FakeWorkspaceClient::Answer> FakeWorkspaceClient::group_context_page(
    std::string group_id, std::string binding_id, std::int64_t generation,
    std::optional<std::string> after_task_id, std::optional<std::int64_t> plan_version) {
    // Absent options are left out of the body instead of written as null, which matters to a test
    // that compares whole calls.
    nlohmann::json arguments = {{"binding_id", binding_id}, {"generation", generation}};
    if (after_task_id) arguments["after_task_id"] = *after_task_id;
    if (plan_version) arguments["plan_version"] = *plan_version;
    auto fetching = connector({"group_context_page", std::nullopt, std::move(group_id), true,
                               std::move(arguments)});
    co_return co_await std::move(fetching);
}

std::size_t FakeWorkspaceClient::held(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(name);
    // Uses find, so asking about a name that was never held gives 0 and adds no entry.
    return found == waiting_.end() ? 0 : found->second;
}

void FakeWorkspaceClient::answer(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
    // A queued answer may be a failure. It is used up like any other, but it does not enter the
    // ledger.
    answers_[name].push_back(std::move(answer));
}

void FakeWorkspaceClient::answer_otherwise(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
    fallbacks_.insert_or_assign(name, std::move(answer));
}

std::size_t FakeWorkspaceClient::effects(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = effects_.find(key);
    return found == effects_.end() ? 0 : found->second;
}

std::vector<FakeWorkspaceClient::ConnectorCall> FakeWorkspaceClient::connector_calls() const {
    std::lock_guard lock(mutex_);
    return connector_calls_;
}

void FakeWorkspaceClient::on_connector_call(std::function<void(const ConnectorCall&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Works in a fixed order: check the id, log, choose the answer, tell the observer, then wait under
// a hold. A call refused for its id is neither logged nor observed. That check needs both a key
// and a target, so reads and registrations skip it.
torvi::platform::Task<FakeWorkspaceClient::Answer> FakeWorkspaceClient::connector(
    ConnectorCall call) {
    const std::string name = call.name;
    // As the coordinator does: an identifier that cannot go into a path sends nothing.
    if (call.key && call.target && !torvi_client::connector::validate_id(*call.target))
        co_return std::unexpected(CommandFailure(FailureKind::Rejected));
    std::function<void(const ConnectorCall&)> observer;
    Answer answer = std::unexpected(CommandFailure(FailureKind::Unavailable));
    {
        std::lock_guard lock(mutex_);
        // Logged before the ledger is consulted, so repeated calls with one key all appear here
        // while effects stays at 1.
        connector_calls_.push_back(call);
        observer = observer_;
        // A replay uses up no queued answer. With a failure, success A and success B queued, three
        // calls under one key give the failure, A and A again, and B stays for another key.
        if (auto known = call.key ? ledger_.find(*call.key) : ledger_.end();
            known != ledger_.end()) {
            answer = known->second;
        } else {
            auto& queued = answers_[name];
            if (!queued.empty()) {
                answer = std::move(queued.front());
                queued.pop_front();
            } else if (auto fallback = fallbacks_.find(name); fallback != fallbacks_.end()) {
                answer = fallback->second;
            }
            // Only an applied call is kept: a refused one leaves nothing to replay.
            if (answer && call.key) {
                ledger_.emplace(*call.key, answer);
                ++effects_[*call.key];
            }
        }
    }
    // Called on a copy and without the lock, so the observer may call back into the fake. The hold
    // is looked up afterwards, so an observer can even hold the call it is being told about.
    if (observer) observer(call);
    std::size_t* count = nullptr;
    std::string hold;
    {
        std::lock_guard lock(mutex_);
        // The key comes before the name: a call held under both is counted under its key and goes
        // on once the key is released, even if the name is still held.
        hold = call.key && held_.contains(*call.key) ? *call.key
               : held_.contains(name)                ? name
                                                     : "";
        if (!hold.empty()) {
            // The pointer stays valid after the lock ends because std::map does not move its
            // values.
            count = &waiting_[hold];
            ++*count;
            changed_.notify_all();
        }
    }
    if (count != nullptr) {
        // Lowers the count on leaving this block, and also when the coroutine is destroyed while
        // suspended.
        Waiting waiting{mutex_, *count};
        for (;;) {
            // Polls because waiting on the condition variable would block the thread that runs the
            // other tasks.
            auto resting = torvi::platform::sleep_for(std::chrono::milliseconds(2));
            co_await std::move(resting);
            std::lock_guard lock(mutex_);
            if (!held_.contains(hold)) break;
        }
    }
    // Chosen before the wait, so answers queued during the hold do not change it.
    co_return answer;
}

namespace {

using torvi_client::ClientError;
using torvi_client::attachments::ImageStage;
using torvi_client::attachments::PreparedImageStage;
using torvi_tasks::attachments::ImageOrigin;

std::string origin_text(const ImageOrigin& origin) {
    return torvi::json::value_text(origin);
}

// The one failure for a missing stage, operation or feedback image, and for a stage id that could
// not be generated.
std::unexpected<ClientError> image_failure() {
    return std::unexpected(ClientError("Image is unavailable."));
}

}  // namespace

// The hold of the image coroutines. It goes by name only and returns at once when the name is not
// held.
torvi::platform::Task<void> FakeWorkspaceClient::pause_while_held(std::string name) {
    std::size_t* count = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!held_.contains(name)) co_return;
        count = &waiting_[name];
        ++*count;
        changed_.notify_all();
    }
    Waiting waiting{mutex_, *count};
    for (;;) {
        auto resting = torvi::platform::sleep_for(std::chrono::milliseconds(2));
        co_await std::move(resting);
        std::lock_guard lock(mutex_);
        if (!held_.contains(name)) break;
    }
}

std::expected<std::vector<ImageStage>, ClientError> FakeWorkspaceClient::image_stages_with_origin(
    std::string_view task_id, const ImageOrigin& origin) {
    if (auto reply =
            record({"image_stages_with_origin", {std::string(task_id), origin_text(origin)}});
        !reply)
        return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    std::vector<ImageStage> listed;
    for (const auto& stage : stages_)
        if (stage.stage.task_id == task_id && stage.origin == origin) listed.push_back(stage.stage);
    return listed;
}

std::expected<void, ClientError> FakeWorkspaceClient::remove_image_stage_with_origin(
    std::string_view task_id, std::string_view stage_id, const ImageOrigin& origin) {
    if (auto reply = record({"remove_image_stage_with_origin",
                             {std::string(task_id), std::string(stage_id), origin_text(origin)}});
        !reply)
        return reply;
    std::lock_guard lock(mutex_);
    // Removing a stage that does not exist, or that has another origin, succeeds and changes
    // nothing.
    std::erase_if(stages_, [&](const Stage& stage) {
        return stage.stage.task_id == task_id && stage.stage.id == stage_id &&
               stage.origin == origin;
    });
    return {};
}

std::expected<ImageStage, ClientError> FakeWorkspaceClient::store_prepared_image_stage(
    std::string_view task_id, const PreparedImageStage& prepared, std::string_view caption,
    const ImageOrigin& origin) {
    if (auto reply = record({"store_prepared_image_stage",
                             {std::string(task_id), std::string(caption), origin_text(origin)}});
        !reply)
        return std::unexpected(reply.error());
    auto id = torvi::uuid::random_v4();
    if (!id) return image_failure();
    ImageStage stage;
    stage.id = torvi::uuid::to_text(*id);
    stage.task_id = std::string(task_id);
    // Filled by position, so the order must follow the image type's members. The image shares the
    // stage's id, and its size and dimensions are those of the normalized PNG, not of the
    // thumbnail used for the preview.
    stage.image = {stage.id,
                   1,
                   prepared.normalized.sha256,
                   "image/png",
                   prepared.normalized.png.size(),
                   prepared.normalized.width,
                   prepared.normalized.height,
                   std::string(caption)};
    stage.preview_data_url = torvi_client::attachments::image_data_url(prepared.thumbnail);
    std::lock_guard lock(mutex_);
    // Keeps the PNG next to the stage so that stage_image_bytes can return it later.
    stages_.push_back({stage, origin, prepared.normalized.png});
    return stage;
}

std::expected<std::string, ClientError> FakeWorkspaceClient::stage_image_bytes(
    std::string_view task_id, std::string_view stage_id) {
    if (auto reply = record({"stage_image_bytes", {std::string(task_id), std::string(stage_id)}});
        !reply)
        return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    // Matches task and stage id only; the origin plays no part here.
    for (const auto& stage : stages_)
        if (stage.stage.task_id == task_id && stage.stage.id == stage_id) return stage.png;
    return image_failure();
}

std::expected<nlohmann::json, ClientError> FakeWorkspaceClient::image_operations(
    std::string_view task_id) {
    if (auto reply = record({"image_operations", {std::string(task_id)}}); !reply)
        return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    nlohmann::json listed = nlohmann::json::array();
    // Entries come only from publish_image_comment, which always writes request.task_id, so the
    // lookup finds its member. The result keeps the order of publication.
    for (const auto& operation : operations_)
        if (operation["request"]["task_id"] == task_id) listed.push_back(operation);
    return listed;
}

torvi::platform::Task<std::expected<nlohmann::json, ClientError>>
FakeWorkspaceClient::publish_image_comment(std::string task_id, std::int64_t task_version,
                                           std::string body, std::vector<std::string> stage_ids,
                                           std::string operation_id, ImageOrigin origin) {
    std::string ids;
    // Joined with commas for the log: the ids a and b become "a,b".
    for (const auto& id : stage_ids) ids += (ids.empty() ? "" : ",") + id;
    // Logged without blocking, as a coroutine must not stop its thread. The reply is thus fixed
    // before the hold, unlike in a blocking call.
    auto reply = record(
        {"publish_image_comment",
         {task_id, std::to_string(task_version), body, ids, operation_id, origin_text(origin)}},
        false);
    auto pausing = pause_while_held("publish_image_comment");
    // The hold comes before the effect, the reverse of a connector call: a task dropped here
    // leaves the stages unconsumed and saves no operation.
    co_await std::move(pausing);
    if (!reply) co_return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    nlohmann::json images = nlohmann::json::array();
    // Finds every stage before any is erased, so one unknown id fails the publication and leaves
    // all stages in place. The images follow the order of the given ids.
    for (const auto& id : stage_ids) {
        const auto stage = std::find_if(stages_.begin(), stages_.end(), [&](const Stage& s) {
            return s.stage.id == id && s.stage.task_id == task_id && s.origin == origin;
        });
        if (stage == stages_.end()) co_return image_failure();
        images.push_back(torvi::json::to_value(stage->stage.image));
    }
    // Consumed with the save, as the journal does.
    std::erase_if(stages_, [&](const Stage& s) {
        return std::find(stage_ids.begin(), stage_ids.end(), s.stage.id) != stage_ids.end();
    });
    nlohmann::json request = {{"body", body},
                              {"images", std::move(images)},
                              {"origin", torvi::json::to_value(origin)},
                              {"task_id", task_id},
                              {"task_version", task_version}};
    nlohmann::json operation = {
        {"operation_id", operation_id}, {"request", std::move(request)}, {"state", "pending"}};
    // Saved and returned as equal copies; the state stays "pending" because nothing in the fake
    // changes it.
    operations_.push_back(operation);
    co_return operation;
}

torvi::platform::Task<std::expected<nlohmann::json, ClientError>>
FakeWorkspaceClient::retry_image_operation(std::string operation_id) {
    auto reply = record({"retry_image_operation", {operation_id}}, false);
    auto pausing = pause_while_held("retry_image_operation");
    co_await std::move(pausing);
    if (!reply) co_return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    // Answers the saved operation unchanged and adds none, so repeated retries give the same
    // result.
    for (const auto& operation : operations_)
        if (operation["operation_id"] == operation_id) co_return operation;
    co_return image_failure();
}

torvi::platform::Task<std::expected<std::string, ClientError>> FakeWorkspaceClient::feedback_image(
    std::string task_id, std::string feedback_id, std::int64_t feedback_version,
    std::string image_id) {
    auto reply = record(
        {"feedback_image", {task_id, feedback_id, std::to_string(feedback_version), image_id}},
        false);
    auto pausing = pause_while_held("feedback_image");
    co_await std::move(pausing);
    if (!reply) co_return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    // Looked up by image id alone; the task, feedback and version only go into the log.
    auto found = feedback_images_.find(image_id);
    if (found == feedback_images_.end()) co_return image_failure();
    co_return found->second;
}

std::expected<PreparedImageStage, ClientError> FakeWorkspaceClient::prepare_image_stage(
    std::string_view bytes) {
    // Logs the number of bytes, not the bytes themselves: a 5-byte input is logged as "5".
    if (auto reply = record({"prepare_image_stage", {std::to_string(bytes.size())}}); !reply)
        return std::unexpected(reply.error());
    return torvi_client::attachments::prepare_image_stage(bytes);
}

std::vector<FakeWorkspaceClient::Stage> FakeWorkspaceClient::stages() const {
    // Returns a copy, so a test can inspect it while other threads go on changing the stages.
    std::lock_guard lock(mutex_);
    return stages_;
}

nlohmann::json FakeWorkspaceClient::saved_operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

void FakeWorkspaceClient::add_stage(Stage stage) {
    std::lock_guard lock(mutex_);
    // Adds the stage without logging a call, so setup does not show up in calls().
    stages_.push_back(std::move(stage));
}

void FakeWorkspaceClient::feedback_image_bytes(const std::string& image_id, std::string png) {
    std::lock_guard lock(mutex_);
    // A second call for the same image replaces its bytes.
    feedback_images_.insert_or_assign(image_id, std::move(png));
}

}  // namespace torvi::testing
