// The window when the keyring will not give the saved connection's token: a keyring that stays
// locked (its unlock prompt dismissed), and one whose call never ends (its prompt left open, a
// service that never answers) while the user quits. Each test has a session bus of its own
// with the real keyring daemon or a stand-in Secret Service, so locking it touches no other
// test; its prompts cannot be shown there and end as dismissed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "torvi/profiles/saved_connection.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/private_bus.h"
#include "torvi/testing/secret_service_stand_in.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/torvi_process.h"

namespace keyring_window_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::InterfaceJourney;
using torvi::testing::PrivateBus;
using torvi::testing::SecretServiceStandIn;
using torvi::testing::TorviProcess;

const std::string kUnreachable = "Torvi could not access the system keyring.";
const std::string kImportAgain = "Import your device credential again to reconnect this computer.";

// A window on a bus and keyring of the test's own, connected, with one task in its cache.
class KeyringJourney : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
        auto started = PrivateBus::start(scratch.path());
        ASSERT_TRUE(started) << started.error();
        bus = std::move(*started);
        auto keyring = bus->start_keyring();
        ASSERT_TRUE(keyring) << keyring.error();
        torvi::testing::InterfaceJourneyOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        auto opened = InterfaceJourney::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        window = std::move(*opened);
        window->workspace().add_task({{"title", "Cached task"}});
        auto connected = window->connect_as();
        ASSERT_TRUE(connected) << connected.error();
        window->expect_page("document.body.innerText.includes('Cached task')");
    }

    torvi::testing::TempDirectory scratch;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<InterfaceJourney> window;
};

TEST_F(KeyringJourney, ALockedKeyringKeepsTheSavedConnectionAndItsTasksAndRetryAsksItAgain) {
    InterfaceJourney& journey = *window;

    // Locked while Torvi is closed: at the next start the unlock prompt is dismissed.
    auto locked = bus->lock_keyring();
    ASSERT_TRUE(locked) << locked.error();
    const std::size_t prompts = bus->prompts_started();
    auto restarted = journey.restart();
    ASSERT_TRUE(restarted) << restarted.error();
    // A keyring that refused is a connection error with its own sentence, not "Offline": the
    // network may be fine.
    const std::string error_banner = "(document.querySelector('[data-banner=error]')?.innerText ?? '')";
    journey.expect_page(error_banner + ".includes(" + json(kUnreachable).dump() + ")");
    journey.expect_page("document.body.innerText.includes('Cached task')");
    journey.expect_page("document.querySelector('.app-status')?.textContent === 'Connection error'");
    EXPECT_EQ(journey.page_value("!!document.querySelector('[data-banner=offline]')"), false);
    EXPECT_FALSE(journey.visible_text().find(kImportAgain) != std::string::npos);
    EXPECT_GT(bus->prompts_started(), prompts) << "the keyring was not asked at start";

    // Retry asks the keyring again, which prompts again; still locked, all stays.
    const std::size_t before_retry = bus->prompts_started();
    auto retry = journey.named("[data-banner=error] button", "Retry connection");
    ASSERT_TRUE(retry) << retry.error();
    ASSERT_TRUE(journey.driver().click(*retry));
    for (int i = 0; i < 400 && bus->prompts_started() == before_retry; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(bus->prompts_started(), before_retry) << "Retry did not ask the keyring";
    journey.expect_page("document.querySelector('[data-banner=error] button')?.disabled === false");
    journey.expect_page(error_banner + ".includes(" + json(kUnreachable).dump() + ")");
    journey.expect_page("document.body.innerText.includes('Cached task')");
    EXPECT_FALSE(journey.visible_text().find("Connect a workspace first.") != std::string::npos);

    // Unlocked, Retry connects.
    auto unlocked = bus->unlock_keyring();
    ASSERT_TRUE(unlocked) << unlocked.error();
    retry = journey.named("[data-banner=error] button", "Retry connection");
    ASSERT_TRUE(retry) << retry.error();
    ASSERT_TRUE(journey.driver().click(*retry));
    journey.expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    journey.expect_page("!document.querySelector('[data-banner=error]')");
    journey.expect_page("document.body.innerText.includes('Cached task')");
}

// While the unlock prompt is up, the window shows the saved workspace connecting from its
// cache: never the join form of a new user, nor a failure before the keyring answered.
TEST_F(KeyringJourney, WhileTheUnlockPromptIsUpTheWindowShowsTheSavedWorkspaceConnecting) {
    InterfaceJourney& journey = *window;

    // At the next start the keyring's unlock prompt opens and stays open.
    bus->stop_keyring();
    auto stand_in = SecretServiceStandIn::start(bus->address(), SecretServiceStandIn::Mode::prompt_stays_open);
    ASSERT_TRUE(stand_in) << stand_in.error();
    auto restarted = journey.restart();
    ASSERT_TRUE(restarted) << restarted.error();
    for (int i = 0; i < 400 && (*stand_in)->prompts() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT((*stand_in)->prompts(), 0u) << "the keyring was not asked at start";

    journey.at_window_sizes([&](const std::string& size) {
        journey.expect_page("document.querySelector('.app-status')?.textContent === 'Connecting'");
        journey.expect_page("document.body.innerText.includes('Cached task')");
        EXPECT_EQ(journey.page_value("!!document.querySelector('.connection-form, [data-banner]')"), false) << size;
        const std::string text = journey.visible_text();
        for (const char* absent : {"Not connected", "Join workspace", "Connect your workspace", "Offline"})
            EXPECT_EQ(text.find(absent), std::string::npos) << size << ": " << absent;
        journey.screenshot("keyring-prompt-" + size);
    });
}

// Whatever a keyring call waits for, an exit request ends the process in order.
TEST(KeyringWindow, AnExitRequestEndsTorviWhileItsKeyringCallWaits) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "test application ids exist only in test builds";
    struct Case {
        const char* name;
        SecretServiceStandIn::Mode mode;
        int signal;
    };
    const Case cases[] = {
        {"SIGTERM with the unlock prompt open", SecretServiceStandIn::Mode::prompt_stays_open, SIGTERM},
        {"SIGINT with the unlock prompt open", SecretServiceStandIn::Mode::prompt_stays_open, SIGINT},
        {"SIGTERM while the keyring never answers", SecretServiceStandIn::Mode::silent, SIGTERM},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        torvi::testing::TempDirectory scratch;
        auto bus = PrivateBus::start(scratch.path());
        ASSERT_TRUE(bus) << bus.error();
        auto stand_in = SecretServiceStandIn::start((*bus)->address(), c.mode);
        ASSERT_TRUE(stand_in) << stand_in.error();
        // A saved connection, so that start-up asks the keyring for its token.
        const auto home = scratch.path() / "home";
        const auto data = home / ".local/share/dev.torvi.desktop";
        std::filesystem::create_directories(data);
        const torvi::profiles::StoredProfile saved{"http://127.0.0.1:9",
                                                   "4f0c2b8e-1d2a-4b6c-9e7f-0a1b2c3d4e5f",
                                                   "5a1d3c9f-2e3b-4c7d-8f80-1b2c3d4e5f60",
                                                   "6b2e4dae-3f4c-4d8e-9091-2c3d4e5f6071"};
        ASSERT_TRUE(torvi::profiles::save_profile(data, saved).has_value());
        auto process = TorviProcess::start(
            TORVI_EXECUTABLE, {},
            {{"HOME", home.string()},
             {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
             {"TORVI_TEST_APPLICATION_ID",
              "dev.torvi.test.keyring" + std::to_string(++round) + "p" + std::to_string(getpid())}},
            scratch.path() / "stderr");
        ASSERT_TRUE(process);
        const auto waiting = [&] {
            return c.mode == SecretServiceStandIn::Mode::silent ? (*stand_in)->calls() > 0
                                                                : (*stand_in)->prompts() > 0;
        };
        for (int i = 0; i < 1200 && !waiting() && !process->wait(0ms); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(waiting()) << process->standard_error();
        process->signal(c.signal);
        EXPECT_EQ(process->wait(20s), 0) << process->standard_error();
        EXPECT_EQ(process->standard_error().find("g_task_return_error"), std::string::npos)
            << process->standard_error();
    }
}

}  // namespace
}  // namespace keyring_window_test
