#pragma once
// A running shell connected to the fake workspace with the fake's own device, for tests of
// commands that need an online workspace: its profile as commands take it, and the requests the
// fake received.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::testing {

class ConnectedShell : public ::testing::Test {
  protected:
    using json = nlohmann::json;

    explicit ConnectedShell(json seed) : workspace{service, std::move(seed)} {}

    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        const auto file = write_credential(directory.path() / "credential.json", workspace);
        ASSERT_TRUE(testing::succeeded(shell.connect(file, service.origin())));
        ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        forget_keyring_items(directory.path());
        // A test that connected another device replaced the saved profile, and the first
        // device's token stays in the keyring as a replaced connection's does.
        (void)profiles::StoredProfile{service.origin(), workspace.workspace_id(),
                                      workspace.user_id(), workspace.device_id()}
            .forget_token(*platform::system_keyring());
    }

    json profile() const {
        return {{"server_url", service.origin()},
                {"workspace_id", workspace.workspace_id()},
                {"user_id", workspace.user_id()},
                {"device_id", workspace.device_id()}};
    }

    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace;
    torvi::testing::TempDirectory directory;
    Shell shell{directory.path()};
};

}  // namespace torvi::shell::testing
