#include "torvi/testing/fake_workspace_client.h"

#include <memory>
#include <utility>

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

}  // namespace torvi::testing
