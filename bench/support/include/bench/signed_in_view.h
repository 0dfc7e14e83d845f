#pragma once
// The view the window benchmarks start from: online, as one device of the owner of a workspace
// with no rows yet; each adds the rows it needs.

#include <string>
#include <utility>

#include "torvi_client/client_view.h"

namespace torvi::bench {

inline torvi_client::ClientView signed_in_view(std::string server_url, std::string workspace_name) {
    torvi_client::ClientView view;
    view.connection = "online";
    view.server_url = std::move(server_url);
    view.workspace_id = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    view.user_id = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    view.device_id = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    view.role = "owner";
    view.workspace_name = std::move(workspace_name);
    return view;
}

}  // namespace torvi::bench
