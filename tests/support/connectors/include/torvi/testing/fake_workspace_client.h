#pragma once
// A stand-in for the coordinator behind the connector engine's narrow client
// interface: the view is published through a real latest-value channel, every
// operation is logged, its replies can be scripted, and calls of a name can be
// held until a test releases them. The connector calls also keep an
// idempotency ledger like the service's: a key whose call succeeded answers
// its first reply again and adds no effect; a held connector call waits after
// its effect, as a task that a stopped engine abandons. The image functions
// keep staged images with their origin, saved publications and feedback
// images in memory (preparation is the client's real one); a held image task
// waits like a held connector call, a held blocking one blocks its thread.
// Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    using Answer = torvi_connectors::ConnectorAnswer;
    // One connector call as the engine made it: "register_session",
    // "bind_session", "record_delivery_receipt", "review_query" or
    // "group_context_page", its key (none for the two reads), the task,
    // group, delivery or feedback id (none for a registration), whether it
    // names a group, and the body's value form (a read's arguments).
    struct ConnectorCall {
        std::string name;
        std::optional<std::string> key;
        std::optional<std::string> target;
        bool group = false;
        nlohmann::json body;
        bool operator==(const ConnectorCall&) const = default;
    };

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

    torvi::platform::Task<Answer> register_session(
        std::string key, torvi_client::connector::RegisterSession body) override;
    torvi::platform::Task<Answer> bind_session(std::string destination, bool group,
                                               std::string key,
                                               torvi_tasks::groups::BindGroupSession body) override;
    torvi::platform::Task<Answer> record_delivery_receipt(
        std::string delivery_id, bool group, std::string key,
        torvi_client::connector::DeliveryReceipt body) override;
    // The reads answer like the connector calls, without a key or a ledger;
    // a failure of a review query answers its sentence.
    torvi::platform::Task<std::expected<nlohmann::json, std::string>> review_query(
        torvi_tasks::reviews::ReviewQuery query) override;
    torvi::platform::Task<Answer> group_context_page(
        std::string group_id, std::string binding_id, std::int64_t generation,
        std::optional<std::string> after_task_id,
        std::optional<std::int64_t> plan_version) override;
    // The image functions, each logged under its name with its arguments
    // (an origin as its value text) and failing with a scripted reply.
    // Publication consumes its stages of that origin into a saved "pending"
    // operation; retry answers the saved one; the download answers the bytes
    // given to `feedback_image_bytes`.
    std::expected<std::vector<torvi_client::attachments::ImageStage>, torvi_client::ClientError>
    image_stages_with_origin(std::string_view task_id,
                             const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<void, torvi_client::ClientError> remove_image_stage_with_origin(
        std::string_view task_id, std::string_view stage_id,
        const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<torvi_client::attachments::ImageStage, torvi_client::ClientError>
    store_prepared_image_stage(std::string_view task_id,
                               const torvi_client::attachments::PreparedImageStage& prepared,
                               std::string_view caption,
                               const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<std::string, torvi_client::ClientError> stage_image_bytes(
        std::string_view task_id, std::string_view stage_id) override;
    std::expected<nlohmann::json, torvi_client::ClientError> image_operations(
        std::string_view task_id) override;
    torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    publish_image_comment(std::string task_id, std::int64_t task_version, std::string body,
                          std::vector<std::string> stage_ids, std::string operation_id,
                          torvi_tasks::attachments::ImageOrigin origin) override;
    torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    retry_image_operation(std::string operation_id) override;
    torvi::platform::Task<std::expected<std::string, torvi_client::ClientError>> feedback_image(
        std::string task_id, std::string feedback_id, std::int64_t feedback_version,
        std::string image_id) override;
    std::expected<torvi_client::attachments::PreparedImageStage, torvi_client::ClientError>
    prepare_image_stage(std::string_view bytes) override;

    // A staged image kept by the fake, and the fake's image state.
    struct Stage {
        torvi_client::attachments::ImageStage stage;
        torvi_tasks::attachments::ImageOrigin origin;
        std::string png;
    };
    std::vector<Stage> stages() const;
    nlohmann::json saved_operations() const;
    void add_stage(Stage stage);
    void feedback_image_bytes(const std::string& image_id, std::string png);

    // How many calls wait under the hold `name` now.
    std::size_t held(const std::string& name) const;

    // The next connector call of `name` with a key not yet in the ledger
    // answers `answer`; queued answers go in order, then the fallback
    // (unavailable until set).
    void answer(const std::string& name, Answer answer);
    void answer_otherwise(const std::string& name, Answer answer);
    // The calls that took effect under `key` (at most one).
    std::size_t effects(const std::string& key) const;
    std::vector<ConnectorCall> connector_calls() const;
    // Called with every connector call as it is made, on the caller's thread.
    void on_connector_call(std::function<void(const ConnectorCall&)> observer);

    // Calls of `name` block from now on until `release(name)`; a connector
    // call is also held by its key.
    void hold(const std::string& name);
    void release(const std::string& name);
    // Waits (at most `limit`) until a call of `name` is blocked by a hold.
    bool wait_until_held(const std::string& name,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Every operation so far, oldest first (reads of the view not included).
    std::vector<Call> calls() const;
    std::size_t view_reads() const;

  private:
    // Logs the call and takes its scripted reply; a blocking call of a held
    // name first waits for its release.
    Reply record(Call call, bool block = true);
    // Waits, without blocking the thread, while `name` is held.
    torvi::platform::Task<void> pause_while_held(std::string name);
    torvi::platform::Task<Answer> connector(ConnectorCall call);

    torvi::platform::WatchSender<torvi_client::SharedView> views_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::set<std::string> held_;
    std::map<std::string, std::size_t> waiting_;
    mutable std::size_t view_reads_ = 0;
    std::vector<ConnectorCall> connector_calls_;
    std::map<std::string, std::deque<Answer>> answers_;
    std::map<std::string, Answer> fallbacks_;
    std::map<std::string, Answer> ledger_;
    std::map<std::string, std::size_t> effects_;
    std::function<void(const ConnectorCall&)> observer_;
    std::vector<Stage> stages_;
    nlohmann::json operations_ = nlohmann::json::array();
    std::map<std::string, std::string> feedback_images_;
};

}  // namespace torvi::testing
