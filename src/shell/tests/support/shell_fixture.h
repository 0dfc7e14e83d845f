#pragma once
// One running desktop shell on a private directory, as a process start would make it, over
// the recording handle and the session's system keyring seen through a counting stand-in that
// can also be told to refuse removals of one service or to fail its finds. Test thread only, apart from the keyring.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/platform/runtime.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/desktop_state.h"

namespace torvi::shell::testing {

// The system keyring, counting the calls made through it.
class CountingKeyring final : public platform::SecretStore {
  public:
    std::expected<void, platform::KeyringError> add(const platform::KeyringEntry& entry,
                                                    std::string_view secret) override {
        ++calls;
        return inner_->add(entry, secret);
    }
    std::expected<std::optional<std::string>, platform::KeyringError> find(
        const platform::KeyringEntry& entry) override {
        ++calls;
        ++finds;
        {
            std::lock_guard lock(mutex_);
            if (find_failure_) return std::unexpected(*find_failure_);
        }
        return inner_->find(entry);
    }
    std::expected<void, platform::KeyringError> remove(const platform::KeyringEntry& entry) override {
        ++calls;
        {
            std::lock_guard lock(mutex_);
            if (refused_service_ && entry.service == *refused_service_)
                return std::unexpected(platform::KeyringError::refused);
        }
        return inner_->remove(entry);
    }
    // Removals of that service fail (none: they go through again).
    void refuse_removals(std::optional<std::string> service) {
        std::lock_guard lock(mutex_);
        refused_service_ = std::move(service);
    }
    // Finds fail with that error, as a keyring that stays locked (none: they go through again).
    void fail_finds(std::optional<platform::KeyringError> error) {
        std::lock_guard lock(mutex_);
        find_failure_ = error;
    }
    std::atomic<int> calls = 0;
    std::atomic<int> finds = 0;

  private:
    std::shared_ptr<platform::SecretStore> inner_ = platform::system_keyring();
    std::mutex mutex_;
    std::optional<std::string> refused_service_;
    std::optional<platform::KeyringError> find_failure_;
};

// A credential file of the fake's own device.
inline std::filesystem::path write_credential(const std::filesystem::path& file,
                                              const torvi::testing::FakeWorkspace& workspace) {
    std::ofstream(file) << nlohmann::json{{"workspace_id", workspace.workspace_id()},
                                          {"user_id", workspace.user_id()},
                                          {"device_id", workspace.device_id()},
                                          {"token", workspace.token()},
                                          {"expires_at", "2099-01-01T00:00:00Z"}}
                               .dump();
    return file;
}

// Leaves nothing of a private directory's run in the session's keyring: its pending item and
// the token of its saved connection.
inline void forget_keyring_items(const std::filesystem::path& directory) {
    auto keyring = platform::system_keyring();
    if (auto vault = enrollment::KeychainEnrollment::create(directory.native(), keyring))
        (void)vault->remove();
    if (auto saved = profiles::load_profile(directory); saved && *saved)
        (void)(*saved)->forget_token(*keyring);
}

// Passes for a command's answer that is no failure, and prints the failure's sentence else.
inline ::testing::AssertionResult succeeded(const nlohmann::json& answer) {
    if (!answer.contains("failure")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the command failed: " << answer["failure"].dump();
}

struct Shell {
    using json = nlohmann::json;

    explicit Shell(const std::filesystem::path& directory)
        : app(std::make_shared<RecordingApp>(runtime)) {
        app->set_state(std::make_shared<DesktopState>(directory, keyring));
    }
    ~Shell() {
        // What shutdown stops: the forwarders, the engine, then the coordinator.
        runtime.block_on([](AppHandle handle) -> platform::Task<void> {
            ConnectionHandles handles;
            {
                auto connection = co_await handle->state().active_connection.lock();
                handles = take_handles(*connection);
            }
            co_await stop_connection(std::move(handles));
        }(app));
    }

    // The command's answer: its JSON value, or {"failure": sentence}.
    json call(const std::string& name, const json& arguments = json::object()) {
        const platform::CommandResult result =
            runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments.dump()}));
        if (result.kind() != platform::CommandResult::Kind::value)
            return json{{"failure", result.text()}};
        return json::parse(result.text());
    }

    // The command's answer as the page receives it: its JSON text, or the failure sentence.
    platform::CommandResult raw(const std::string& name, const json& arguments = json::object()) {
        return runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments.dump()}));
    }

    json connect(const std::filesystem::path& credential, const std::string& server_url) {
        app->answer_next_picker(std::vector<std::filesystem::path>{credential});
        return call("connect_workspace", {{"serverUrl", server_url}});
    }

    void restore() { runtime.block_on(shell::restore(app)); }

    std::optional<profiles::StoredProfile> active_profile() {
        return runtime.block_on(
            [](AppHandle handle) -> platform::Task<std::optional<profiles::StoredProfile>> {
                auto connection = co_await handle->state().active_connection.lock();
                co_return connection->profile;
            }(app));
    }

    // The first "torvi://state" payload that `accepts`, waiting at most 20 seconds.
    std::optional<json> published(const std::function<bool(const json&)>& accepts) {
        for (int i = 0; i < 400; ++i) {
            for (const auto& event : app->events())
                if (event.name == "torvi://state" && accepts(json::parse(event.json)))
                    return json::parse(event.json);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    std::vector<json> inbox_events() const {
        std::vector<json> views;
        for (const auto& event : app->events())
            if (event.name == "torvi://invitation") views.push_back(json::parse(event.json));
        return views;
    }

    platform::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
    std::shared_ptr<CountingKeyring> keyring = std::make_shared<CountingKeyring>();
    std::shared_ptr<RecordingApp> app;
};

}  // namespace torvi::shell::testing
