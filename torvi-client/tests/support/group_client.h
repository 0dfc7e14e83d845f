#pragma once
// A coordinator on the fake workspace with the release tests' three tasks, one current group
// binding (generation 2) and one delivery (binding generation 3), snapshot taken and shown
// "online", with the readings the connector and group message tests make.
// Call from the test's thread.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/release_client.h"
#include "torvi_client/connector/command_failure.h"

namespace torvi_client::testing {

inline const std::string kGroupId = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
inline const std::string kGroupBindingId = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";
inline const std::string kDeliveryId = numbered_uuid(400);

inline nlohmann::json group_seed(int group_connection_version = 1) {
    using nlohmann::json;
    json seed = release_seed(1);
    seed["workspace"]["group_connection_version"] = group_connection_version;
    seed["group_bindings"] = json::array({{{"id", kGroupBindingId},
                                          {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                                          {"group_id", kGroupId},
                                          {"session_id", numbered_uuid(300)},
                                          {"generation", 2},
                                          {"plan_version", 1},
                                          {"active", true}}});
    seed["deliveries"] = json::array({{{"id", kDeliveryId},
                                       {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                                       {"binding_generation", 3}}});
    return seed;
}

class GroupClient : public WorkspaceClient {
  public:
    explicit GroupClient(int group_connection_version = 1)
        : WorkspaceClient(group_seed(group_connection_version)) {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    // The value, or {"kind": the failure's kind name, "error": its sentence}.
    template <class Result>
    static nlohmann::json answer(const Result& result) {
        if (!result)
            return {{"kind", connector::kind_name(result.error().kind())},
                    {"error", result.error().sentence()}};
        return *result;
    }
    // How a failure of that kind with its own sentence reads through `answer`.
    static nlohmann::json failure(connector::FailureKind kind) {
        return {{"kind", connector::kind_name(kind)},
                {"error", connector::CommandFailure(kind).sentence()}};
    }
};

}  // namespace torvi_client::testing
