#pragma once
// A stand-in for the coordinator behind the connector engine's narrow client
// interface: the view is published through a real latest-value channel, every
// operation is logged, its replies can be scripted, and calls of a name can be
// held until a test releases them. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "torvi/platform/watch.h"
#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi::testing {

class FakeWorkspaceClient final : public torvi_connectors::WorkspaceClient {
  public:
    struct Call {
        std::string name;
        std::vector<std::string> arguments;
        bool operator==(const Call&) const = default;
    };
    using Reply = std::expected<void, torvi_client::ClientError>;

    explicit FakeWorkspaceClient(torvi_client::ClientView view = {});

    // Publishes a new view to every receiver.
    void set_view(torvi_client::ClientView view);

    torvi_client::SharedView view() const override;
    torvi::platform::WatchReceiver<torvi_client::SharedView> subscribe() const override;
    Reply discard_agent_image_drafts(std::string_view task_id, std::string_view binding_id,
                                     std::int64_t binding_generation) override;

    // The next call of `name` answers `reply`; queued replies go in order,
    // and a call with none queued succeeds.
    void script(const std::string& name, Reply reply);

    // Calls of `name` block from now on until `release(name)`.
    void hold(const std::string& name);
    void release(const std::string& name);
    // Waits (at most `limit`) until a call of `name` is blocked by a hold.
    bool wait_until_held(const std::string& name,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Every operation so far, oldest first (reads of the view not included).
    std::vector<Call> calls() const;
    std::size_t view_reads() const;

  private:
    Reply record(Call call);

    torvi::platform::WatchSender<torvi_client::SharedView> views_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::set<std::string> held_;
    std::map<std::string, std::size_t> waiting_;
    mutable std::size_t view_reads_ = 0;
};

}  // namespace torvi::testing
