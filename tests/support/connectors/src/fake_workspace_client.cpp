#include "torvi/testing/fake_workspace_client.h"

#include <chrono>
#include <memory>
#include <utility>

#include "torvi/json/record.h"
#include "torvi/platform/timer.h"
#include "torvi_client/connector/validate_id.h"

namespace torvi::testing {

FakeWorkspaceClient::FakeWorkspaceClient(torvi_client::ClientView view)
    : views_(std::make_shared<const torvi_client::ClientView>(std::move(view))) {}

void FakeWorkspaceClient::set_view(torvi_client::ClientView view) {
    views_.send(std::make_shared<const torvi_client::ClientView>(std::move(view)));
}

torvi_client::SharedView FakeWorkspaceClient::view() const {
    {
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
    return record(
        {"discard_agent_image_drafts",
         {std::string(task_id), std::string(binding_id), std::to_string(binding_generation)}});
}

void FakeWorkspaceClient::script(const std::string& name, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[name].push_back(std::move(reply));
}

void FakeWorkspaceClient::hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
}

void FakeWorkspaceClient::release(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(name);
    }
    changed_.notify_all();
}

bool FakeWorkspaceClient::wait_until_held(const std::string& name,
                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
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

FakeWorkspaceClient::Reply FakeWorkspaceClient::record(Call call) {
    std::unique_lock lock(mutex_);
    const std::string name = call.name;
    calls_.push_back(std::move(call));
    if (held_.contains(name)) {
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
    std::mutex& mutex;
    std::size_t& count;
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
    return found == waiting_.end() ? 0 : found->second;
}

void FakeWorkspaceClient::answer(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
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
        connector_calls_.push_back(call);
        observer = observer_;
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
    if (observer) observer(call);
    std::size_t* count = nullptr;
    std::string hold;
    {
        std::lock_guard lock(mutex_);
        hold = call.key && held_.contains(*call.key) ? *call.key
               : held_.contains(name)                ? name
                                                     : "";
        if (!hold.empty()) {
            count = &waiting_[hold];
            ++*count;
            changed_.notify_all();
        }
    }
    if (count != nullptr) {
        Waiting waiting{mutex_, *count};
        for (;;) {
            auto resting = torvi::platform::sleep_for(std::chrono::milliseconds(2));
            co_await std::move(resting);
            std::lock_guard lock(mutex_);
            if (!held_.contains(hold)) break;
        }
    }
    co_return answer;
}

}  // namespace torvi::testing
