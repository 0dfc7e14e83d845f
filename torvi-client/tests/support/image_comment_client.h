#pragma once
// A coordinator on the fake workspace seeded with one task at version 3 (`task_id`) and one
// active agent binding of it (`agent`), online after a snapshot, with short client deadlines;
// and what the image comment tests do with it: stage images, publish, retry, list, count the
// requests of a route and read the journal's rows. Call from the test's thread.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi_client/attachments/store.h"
#include "torvi_media/encode.h"

namespace torvi_client::testing {

inline nlohmann::json image_comment_seed(const std::string& task_id,
                                         const std::string& binding_id) {
    using nlohmann::json;
    const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
    json tasks = json::array();
    tasks.push_back({{"id", task_id}, {"workspace_id", workspace}, {"version", 3},
                     {"title", "Draw the chart"}});
    tasks.push_back({{"id", numbered_uuid(2)}, {"workspace_id", workspace}, {"version", 1},
                     {"title", "Another task"}});
    return {{"tasks", std::move(tasks)},
            {"bindings", json::array({{{"id", binding_id},
                                       {"workspace_id", workspace},
                                       {"task_id", task_id},
                                       {"generation", 2},
                                       {"active", true}}})}};
}

// A small PNG of its own pixels: `seed` tells images apart.
inline std::string small_png(std::uint8_t seed) {
    torvi_media::DecodedImage image{6, 4, torvi_media::SampleLayout::rgb8, {}};
    for (std::uint32_t i = 0; i < 6 * 4 * 3; ++i)
        image.samples.push_back(static_cast<std::uint8_t>(i * 7 + seed));
    auto png = torvi_media::encode(image, 1 << 20);
    if (!png) std::abort();
    return *png;
}

class ImageCommentClient : public WorkspaceClient {
  public:
    explicit ImageCommentClient(const std::function<void(OpenOptions&)>& adjust = {})
        : WorkspaceClient(image_comment_seed(task_id, binding_id), [&](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
              if (adjust) adjust(options);
          }) {
        ready();
    }

    static inline const std::string task_id = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    static inline const std::string binding_id = "7e6d5c4b-3a29-4f18-9e07-d6c5b4a39281";
    static inline const attachments::ImageOrigin agent =
        attachments::ImageOrigin::agent(binding_id, 2);

    // After opening the file: the snapshot and the status a connected coordinator has.
    void ready() {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    // A new stage of the draft, its id.
    std::string stage(std::uint8_t seed = 1,
                      const attachments::ImageOrigin& origin = attachments::ImageOrigin::manual(),
                      const std::string& task = task_id) {
        auto staged = coordinator().stage_image_with_origin(task, small_png(seed), "", origin);
        if (!staged) std::abort();
        return staged->id;
    }

    // The operation's value form, or {"failure": text}.
    nlohmann::json publish(std::vector<std::string> stage_ids, std::string body = "Look here",
                           std::optional<std::string> operation_id = std::nullopt,
                           std::int64_t version = 3,
                           attachments::ImageOrigin origin = attachments::ImageOrigin::manual(),
                           std::string task = task_id) {
        return answer(runtime.block_on(coordinator().publish_image_comment(
            std::move(task), version, std::move(body), std::move(stage_ids), std::move(origin),
            std::move(operation_id))));
    }
    nlohmann::json retry(std::string operation_id) {
        return answer(
            runtime.block_on(coordinator().retry_image_operation(std::move(operation_id))));
    }
    nlohmann::json operations(const std::string& task = task_id) {
        return answer(coordinator().image_operations(task));
    }

    // Requests of `method` to the workspace path `relative` (its "*" segments match any).
    std::size_t sent(const std::string& method, const std::string& relative) {
        const std::string path = workspace.path(relative);
        std::size_t count = 0;
        for (const torvi::testing::RecordedRequest& request : service.requests()) {
            const std::string target = request.target.substr(0, request.target.find('?'));
            if (request.method == method && fits(path, target)) ++count;
        }
        return count;
    }
    std::size_t uploads() { return sent("POST", "tasks/*/image-feedback"); }

    // The fake's feedback rows of the task.
    std::size_t feedback_rows(const std::string& task = task_id) {
        std::size_t count = 0;
        const nlohmann::json state = workspace.state();
        for (const nlohmann::json& row : state["feedback"])
            if (row.value("task_id", "") == task) ++count;
        return count;
    }

  private:
    static bool fits(const std::string& pattern, const std::string& path) {
        std::size_t p = 0;
        std::size_t t = 0;
        while (p < pattern.size() && t < path.size()) {
            if (pattern[p] == '*') {
                ++p;
                while (t < path.size() && path[t] != '/') ++t;
                continue;
            }
            if (pattern[p] != path[t]) return false;
            ++p;
            ++t;
        }
        return p == pattern.size() && t == path.size();
    }
    template <class Result>
    static nlohmann::json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
};

}  // namespace torvi_client::testing
