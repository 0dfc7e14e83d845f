// The system keyring when its collection is locked or its service hangs: each test runs again
// in a process of its own whose session bus is a private one (`PrivateBus`), holding either
// the real keyring daemon or a stand-in Secret Service.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "torvi/platform/system_keyring.h"
#include "torvi/testing/children.h"
#include "torvi/testing/private_bus.h"
#include "torvi/testing/secret_service_stand_in.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;
using torvi::testing::PrivateBus;
using torvi::testing::SecretServiceStandIn;

using Found = std::expected<std::optional<std::string>, KeyringError>;
using Done = std::expected<void, KeyringError>;

KeyringEntry prompt_entry(const char* account) {
    auto entry = KeyringEntry::make("dev.torvi.desktop.test", account);
    if (!entry) std::abort();
    return *entry;
}

// GLib's criticals of this process, counted (libsecret reports a prompt it cannot complete
// as one, "g_task_return_error: assertion 'error != NULL' failed", and then never returns).
std::atomic<int> criticals = 0;

void count_criticals() {
    g_log_set_handler("GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
                          ++criticals;
                          g_log_default_handler(domain, level, message, nullptr);
                      },
                      nullptr);
}

// Each test runs again in a process of its own (`rerun_here` is true in the first one), where
// `own_bus` makes a private bus the session bus before any connection to one is made.
class KeyringPrompt : public ::testing::Test {
  protected:
    bool rerun_here(const std::map<std::string, std::string>& environment = {}) {
        if (torvi::testing::in_rerun_test()) return false;
        EXPECT_EQ(torvi::testing::rerun_test(environment), 0);
        return true;
    }

    PrivateBus* own_bus() {
        count_criticals();
        auto started = PrivateBus::start(scratch.path());
        if (!started) {
            ADD_FAILURE() << started.error();
            return nullptr;
        }
        bus = std::move(*started);
        // Read by the first session bus connection of this process, which is yet to come.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        return bus.get();
    }

    torvi::testing::TempDirectory scratch;
    std::unique_ptr<PrivateBus> bus;
};

// The call on a thread of its own that is never joined: a call that never returns must not
// hold the test up.
template <class Call>
auto on_own_thread(Call call) {
    using Result = decltype(call());
    auto promise = std::make_shared<std::promise<Result>>();
    std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); })
        .detach();
    return promise->get_future();
}

template <class T>
bool ready_within(std::future<T>& future, std::chrono::seconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
}

TEST_F(KeyringPrompt, AnItemThatStaysLockedIsLockedNotMissing) {
    if (rerun_here()) return;
    ASSERT_TRUE(own_bus());
    auto started = bus->start_keyring();
    ASSERT_TRUE(started) << started.error();
    auto keyring = std::make_shared<SystemKeyring>();
    const auto saved = prompt_entry("saved");
    const auto missing = prompt_entry("missing");
    ASSERT_TRUE(keyring->add(saved, "device-token").has_value());

    // Locked: the daemon's unlock prompt cannot be shown on this bus and ends dismissed.
    auto locked = bus->lock_keyring();
    ASSERT_TRUE(locked) << locked.error();
    const std::size_t prompts = bus->prompts_started();
    auto found = on_own_thread([keyring, saved] { return keyring->find(saved); });
    ASSERT_TRUE(ready_within(found, 60s));
    EXPECT_EQ(found.get(), Found(std::unexpected(KeyringError::locked)));
    EXPECT_GT(bus->prompts_started(), prompts) << "the keyring was not asked to unlock";
    EXPECT_EQ(keyring->find(missing), Found(std::nullopt));

    // Asked again once unlocked, the same item is there.
    auto unlocked = bus->unlock_keyring();
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(keyring->find(saved), Found("device-token"));
    EXPECT_EQ(criticals.load(), 0);
}

TEST_F(KeyringPrompt, ADismissedPromptEndsTheCallAsLocked) {
    if (rerun_here()) return;
    ASSERT_TRUE(own_bus());
    auto stand_in =
        SecretServiceStandIn::start(bus->address(), SecretServiceStandIn::Mode::prompt_dismissed);
    ASSERT_TRUE(stand_in) << stand_in.error();
    auto keyring = std::make_shared<SystemKeyring>();
    auto found = on_own_thread([keyring] { return keyring->find(prompt_entry("saved")); });
    ASSERT_TRUE(ready_within(found, 20s)) << "the call never ended after its prompt was dismissed";
    EXPECT_EQ(found.get(), Found(std::unexpected(KeyringError::locked)));
    EXPECT_EQ((*stand_in)->prompts(), 1u);
    EXPECT_EQ(criticals.load(), 0);
}

// Whatever a call waits for, closing the keyring ends it, and every later call fails at once.
TEST_F(KeyringPrompt, CloseEndsACallThatWaitsForTheKeyring) {
    struct Case {
        const char* name;
        SecretServiceStandIn::Mode mode;
    };
    const Case cases[] = {
        {"a service that never answers", SecretServiceStandIn::Mode::silent},
        {"an unlock prompt that stays open", SecretServiceStandIn::Mode::prompt_stays_open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (rerun_here({{"TORVI_KEYRING_CASE", c.name}})) continue;
        if (std::string(getenv("TORVI_KEYRING_CASE")) != c.name) continue;
        ASSERT_TRUE(own_bus());
        auto stand_in = SecretServiceStandIn::start(bus->address(), c.mode);
        ASSERT_TRUE(stand_in) << stand_in.error();
        auto keyring = std::make_shared<SystemKeyring>();
        auto found = on_own_thread([keyring] { return keyring->find(prompt_entry("saved")); });
        // Closed only once the call waits where the case says.
        for (int i = 0; i < 400; ++i) {
            const bool waiting = c.mode == SecretServiceStandIn::Mode::silent
                                     ? (*stand_in)->calls() > 0
                                     : (*stand_in)->prompts() > 0;
            if (waiting) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(ready_within(found, 0s));
        keyring->close();
        ASSERT_TRUE(ready_within(found, 10s)) << "the call still waits after close";
        EXPECT_EQ(found.get(), Found(std::unexpected(KeyringError::unavailable)));
        EXPECT_EQ(keyring->add(prompt_entry("saved"), "token"), Done(std::unexpected(KeyringError::unavailable)));
        EXPECT_EQ(keyring->remove(prompt_entry("saved")), Done(std::unexpected(KeyringError::unavailable)));
        EXPECT_EQ(criticals.load(), 0);
    }
}

}  // namespace
}  // namespace torvi::platform
