// The workspace connection's lifecycle on the recording handle against the fake workspace on
// loopback, with the system keyring of the test session and real cache files: restore,
// connect with a credential file, replacement, disconnect and retry, each with the
// connection's real connector engine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "support/shell_fixture.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"

namespace torvi::shell::connection_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::CommandResult;
using profiles::StoredProfile;
using testing::RecordingApp;
using testing::Shell;

// The tests compare whole replies with this sentence, so a change of wording in the shell has to
// be made here as well.
const std::string kUnreachable = "Cannot reach the workspace service. Changes remain on this device.";
const std::string kRevoked =
    "Workspace access was revoked or the device credential expired. Import a valid credential to "
    "reconnect.";

// A second device identity. Failed connects and replacements use it so that their token and cache
// are kept apart from those of the fake's own device, and TearDown forgets its token too.
const std::string kOtherDevice = "d1e2f3a4-0b1c-4d2e-8f30-415263748596";

// What the active connection holds of its connector engine.
struct ConnectorMembers {
    // The two flags say whether the connection's optionals hold a value. A connection whose engine
    // failed to load shows both as false while connector_directory stays set.
    bool engine = false;
    bool agent_forwarder = false;
    std::optional<std::filesystem::path> connector_directory;
    std::size_t launches = 0;
    std::optional<std::string> connector_error;
    // Filled from the engine itself, so it is empty whenever engine is false. Tests keep the path
    // to check later that the socket has gone.
    std::optional<std::filesystem::path> socket;
};

// Copies the members out while the active_connection lock is held, so the caller gets one
// consistent snapshot and can assert on it without holding the lock.
ConnectorMembers connector_members(Shell& shell) {
    // The lambda captures nothing and takes the state as a parameter: a coroutine's parameters
    // live in its own frame, while captures would live in the temporary lambda object.
    return shell.runtime.block_on([](DesktopState& state) -> platform::Task<ConnectorMembers> {
        auto connection = co_await state.active_connection.lock();
        ConnectorMembers members;
        members.engine = connection->engine.has_value();
        members.agent_forwarder = connection->agent_forwarder.has_value();
        members.connector_directory = connection->connector_directory;
        members.launches = connection->launches.size();
        members.connector_error = connection->connector_error;
        // Asking an empty optional for its socket path would be undefined behaviour, hence the
        // check first.
        if (connection->engine) members.socket = connection->engine->socket_path();
        co_return members;
    }(shell.app->state()));
}

// Every "torvi://connections" payload so far.
std::vector<json> agent_events(Shell& shell) {
    std::vector<json> views;
    // The recorded events hold JSON text in the order they came, so back() of the result is the
    // latest view. Text that does not parse throws and fails the test.
    for (const auto& event : shell.app->events())
        if (event.name == "torvi://connections") views.push_back(json::parse(event.json));
    return views;
}

// Returns the exact bytes, so comparing two results shows whether a file was rewritten with other
// content. A file that cannot be opened reads as an empty string.
std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state given a start view, as the setup step gives it.
bool setup_view(Shell& shell, const torvi_client::ClientView& view) {
    // The view is passed by value into the coroutine and then moved into cached_view under the
    // lock, so the caller's own view is left intact for later comparisons.
    return shell.runtime.block_on([](AppHandle app, torvi_client::ClientView given) -> platform::Task<bool> {
        auto connection = co_await app->state().active_connection.lock();
        connection->cached_view = std::move(given);
        co_return true;
    }(shell.app, view));
}

// Holds a fake service with one task, a data directory for the shell and a scratch directory for
// credentials. Several Shell objects can be opened in turn on the same data directory, which is
// how the tests play a restart.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests use the session's real keyring, which is reached over D-Bus. Without a bus
        // address they are skipped instead of failing, and TearDown then leaves the keyring alone.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        // This is the one task that later checks of tasks.size() == 1 count on. Adding another
        // task here would break them.
        workspace.add_task({{"title", "Cached task"}});
    }

    // A credential file of the fake's device, or of another device or token.
    std::filesystem::path credential(const std::string& name, std::string device_id = {},
                                     std::string token = {}) {
        // Written to scratch and not to the shell's data directory, so that checks which walk the
        // data directory see just what the shell wrote. Reusing a name overwrites the earlier
        // file.
        const auto file = scratch.path() / (name + ".json");
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is returned.
        std::ofstream(file) << json{
            {"workspace_id", workspace.workspace_id()},
            {"user_id", workspace.user_id()},
            {"device_id", device_id.empty() ? workspace.device_id() : device_id},
            {"token", token.empty() ? workspace.token() : token},
            {"expires_at", "2099-01-01T00:00:00Z"}}.dump();
        return file;
    }

    // Builds the profile that a connect with credential() should save; an empty id means the
    // fake's own device. It reads the origin from the service, so it must not be called after
    // service.reset().
    StoredProfile profile(std::string device_id = {}) const {
        return StoredProfile{service->origin(), workspace.workspace_id(), workspace.user_id(),
                             device_id.empty() ? workspace.device_id() : device_id};
    }

    // Asks the system keyring directly and not through shell.keyring, so the answer does not
    // depend on failures set with fail_finds.
    static bool has_token(const StoredProfile& stored) {
        return stored.load_token(*platform::system_keyring()).has_value();
    }

    std::filesystem::path connection_file() const { return directory.path() / "connection.json"; }

    void TearDown() override {
        // Nothing of a run stays in the session's keyring.
        if (service && !IsSkipped()) {
            // The empty id stands for the fake's own device, as in profile(). Forgetting is tried
            // for both devices whether or not the test stored a token, so the result is dropped.
            // The service check above is needed because profile() reads the origin from it.
            for (const auto& id : {std::string(), std::string(kOtherDevice)})
                (void)profile(id).forget_token(*platform::system_keyring());
        }
    }

    // Optional so that a test can stop the service with reset() and go on without it. It is
    // declared before workspace because workspace is built on it, and members are constructed in
    // order of declaration.
    std::optional<torvi::testing::FakeService> service{std::in_place};
    torvi::testing::FakeWorkspace workspace{*service};
    torvi::testing::TempDirectory directory;
    torvi::testing::TempDirectory scratch;
};

TEST_F(Connection, ThePickersAnswersEndTheCommandBeforeAnythingIsRead) {
    Shell shell(directory.path());
    struct Case {
        const char* name;
        // With no value nothing is queued for the picker, which makes the request itself fail.
        // That differs from PickerCancelled, where the picker opened and the user closed it.
        std::optional<platform::PickerAnswer> answer;
        json reply;
    };
    // Taken before the cases run: cancelling is no failure, so its reply must equal this untouched
    // state.
    const json disconnected = shell.call("get_state");
    const Case cases[] = {
        {"no answer", std::nullopt, json{{"failure", "The file picker could not be opened."}}},
        {"cancelled", platform::PickerAnswer(platform::PickerCancelled{}), disconnected},
        {"not a local path", platform::PickerAnswer(platform::PickerNotLocal{}),
         json{{"failure", "Choose a local device credential file."}}},
        {"a file that is no credential",
         platform::PickerAnswer(std::vector<std::filesystem::path>{scratch.path()}),
         json{{"failure", "Choose a regular credential file."}}},
    };
    // The cases share one shell, so each also shows that the case before it left no file and no
    // active profile behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) shell.app->answer_next_picker(*c.answer);
        EXPECT_EQ(shell.call("connect_workspace", {{"serverUrl", service->origin()}}), c.reply);
        EXPECT_FALSE(std::filesystem::exists(connection_file()));
        EXPECT_FALSE(shell.active_profile());
    }
    // Covers the four commands together: the answers end them before a token is looked up or
    // stored, and nothing is published.
    EXPECT_EQ(shell.keyring->calls, 0);
    EXPECT_TRUE(shell.app->events().empty());
    const auto requests = shell.app->picker_requests();
    // One request for each of the four cases, counting the one that got no answer. The first is
    // then checked for the title and filter shown to the user.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].kind, platform::PickerRequest::Kind::file);
    EXPECT_EQ(requests[0].title, "Connect this computer to Torvi");
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "Torvi device credential");
    EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"json"});
}

TEST_F(Connection, AConnectionIsSavedTrimmedRestoredOnlineAndOfflineAndDisconnected) {
    const auto file = credential("device");
    {
        Shell shell(directory.path());
        // The blanks around the address and the three slashes after it must be dropped. The saved
        // profile checked below holds the bare origin, as service->origin() gives it.
        const json view = shell.connect(file, "  " + service->origin() + "/// ");
        ASSERT_FALSE(view.contains("failure")) << view.dump();
        // Both sides are parsed, so the check is on the values and not on the spacing or the order
        // of keys in the file.
        EXPECT_EQ(json::parse(file_text(connection_file())),
                  json::parse(profiles::profile_json(profile())));
        EXPECT_EQ(profile().load_token(*platform::system_keyring()), workspace.token());
        EXPECT_EQ(shell.active_profile(), profile());
        EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    }
    {
        // A restart reopens it.
        Shell shell(directory.path());
        // The first shell has been destroyed at the end of its block, so this one has just the
        // saved file, the cache and the keyring to work from.
        shell.restore();
        EXPECT_EQ(shell.active_profile(), profile());
        EXPECT_TRUE(shell.published([](const json& v) {
            return v["connection"] == "online" && v["tasks"].size() == 1;
        }));
        // A restore marks the inbox ready once, also when it succeeds;
        // RestoreOutcomesAlwaysMarkTheInboxReady checks the same for the other outcomes.
        ASSERT_EQ(shell.inbox_events().size(), 1u);
        EXPECT_EQ(shell.inbox_events()[0]["ready"], true);
    }
    // Both values are taken before the service goes, because profile() and origin() read from it
    // and cannot be used after the reset.
    const StoredProfile connected = profile();
    const auto origin = service->origin();
    service.reset();
    {
        // Without the service it opens from its cache.
        Shell shell(directory.path());
        shell.restore();
        EXPECT_EQ(shell.active_profile()->server_url, origin);
        const auto offline = shell.published([](const json& v) {
            return v["connection"] == "offline" && v["tasks"].size() == 1;
        });
        ASSERT_TRUE(offline);
        EXPECT_EQ((*offline)["tasks"][0]["title"], "Cached task");

        // Disconnect removes the file and the token and keeps the cache database.
        const json disconnected = shell.call("disconnect_workspace");
        EXPECT_EQ(disconnected["connection"], "disconnected");
        EXPECT_TRUE(disconnected["error"].is_null());
        EXPECT_FALSE(std::filesystem::exists(connection_file()));
        EXPECT_FALSE(has_token(connected));
        EXPECT_TRUE(
            std::filesystem::exists(directory.path() / (connected.cache_key() + ".sqlite")));
        EXPECT_FALSE(shell.active_profile());
        // When no such view was published, value_or gives a JSON null, which fails the comparison
        // instead of reading an empty optional.
        EXPECT_EQ(shell.published([](const json& v) { return v["connection"] == "disconnected"; })
                      .value_or(json()),
                  disconnected);
    }
}

// A keyring that stays locked at start-up (its unlock prompt dismissed) is no missing token: the
// saved connection stays, shown connecting from its cache while the keyring is asked, then with
// the keyring's sentence as a connection error (the network may be fine: no "offline"), and a
// retry asks the keyring again.
TEST_F(Connection, ALockedKeyringKeepsTheSavedConnectionShowingItsCacheUntilARetryGetsTheToken) {
    const std::string unreachable = "Torvi could not access the system keyring.";
    {
        Shell shell(directory.path());
        ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
        // The task must have reached the shell in this first run, since the second run is expected
        // to show it from the cache while the keyring is locked.
        ASSERT_TRUE(shell.published([](const json& v) { return v["tasks"].size() == 1; }));
    }
    const std::string saved = file_text(connection_file());
    Shell shell(directory.path());
    // Set before restore(), so the first lookup of the token already fails as locked.
    shell.keyring->fail_finds(platform::KeyringError::locked);
    shell.restore();
    // Collects the state views published so far, from the start. The counts below therefore add
    // up: two after the restore, connecting then error, and four after one failed retry.
    const auto states = [&] {
        std::vector<json> views;
        for (const auto& event : shell.app->events())
            if (event.name == "torvi://state") views.push_back(json::parse(event.json));
        return views;
    };
    std::vector<json> published = states();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0]["connection"], "connecting");
    EXPECT_TRUE(published[0]["error"].is_null());
    EXPECT_EQ(published[0]["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(published[0]["tasks"].size(), 1u);
    // A copy, not a reference: published is assigned again after the retry, which would leave a
    // reference into the old vector dangling.
    const json shown = published[1];
    EXPECT_EQ(shown["connection"], "error");
    EXPECT_EQ(shown["error"], unreachable);
    EXPECT_EQ(shown["tasks"].size(), 1u);
    EXPECT_EQ(shown["tasks"][0]["title"], "Cached task");
    EXPECT_EQ(shown["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(shell.active_profile(), profile());
    // The file is compared byte for byte, so a locked keyring neither removes nor rewrites the
    // saved connection.
    EXPECT_EQ(file_text(connection_file()), saved);
    EXPECT_EQ(shell.call("get_state"), shown);
    ASSERT_EQ(shell.inbox_events().size(), 1u);

    // Still locked: asked again, connecting meanwhile, then the same view.
    const int finds = shell.keyring->finds;
    EXPECT_EQ(shell.call("retry_sync"), shown);
    // One retry makes exactly one more lookup; the count is taken as a difference because the
    // restore has already made some.
    EXPECT_EQ(shell.keyring->finds, finds + 1);
    published = states();
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[2]["connection"], "connecting");
    EXPECT_EQ(published[2]["tasks"].size(), 1u);
    EXPECT_EQ(published[3], shown);

    // Unlocked: the retry connects.
    shell.keyring->fail_finds(std::nullopt);
    const json retried = shell.call("retry_sync");
    ASSERT_FALSE(retried.contains("failure")) << retried.dump();
    EXPECT_EQ(shell.active_profile(), profile());
    EXPECT_TRUE(shell.published([](const json& v) {
        return v["connection"] == "online" && v["error"].is_null() && v["tasks"].size() == 1;
    }));
    EXPECT_EQ(file_text(connection_file()), saved);
}

TEST_F(Connection, ConnectingTheSameCredentialAgainReopensItsCacheDatabase) {
    const auto file = credential("device");
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(shell.connect(file, service->origin())));
    ASSERT_TRUE(shell.published([](const json& v) { return v["tasks"].size() == 1; }));
    // The same profile again while it runs: two coordinators on one database for a while.
    const json again = shell.connect(file, service->origin());
    ASSERT_FALSE(again.contains("failure")) << again.dump();
    // The reply to the second connect already holds the cached task, so replacing a connection
    // with itself does not start from an empty view.
    EXPECT_EQ(again["tasks"].size(), 1u);
    EXPECT_EQ(shell.call("disconnect_workspace")["connection"], "disconnected");

    // The reconnect shows the cached task at once: its database is the one the disconnect kept.
    const std::string database = profile().cache_key() + ".sqlite";
    EXPECT_TRUE(std::filesystem::exists(directory.path() / database));
    const json reconnected = shell.connect(file, service->origin());
    ASSERT_FALSE(reconnected.contains("failure")) << reconnected.dump();
    EXPECT_EQ(reconnected["tasks"].size(), 1u);
    std::size_t databases = 0;
    // Counts the databases by extension. A log file ends in ".sqlite-wal" and does not match, and
    // the connector store lies in a subfolder that this iterator does not enter. A count of 1
    // shows that reconnecting made no second cache.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        databases += entry.path().extension() == ".sqlite";
    EXPECT_EQ(databases, 1u);
}

TEST_F(Connection, AFailedConnectLeavesTheRunningConnectionAndItsFilesAsTheyWere) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
    const std::string saved = file_text(connection_file());

    torvi::testing::FakeService stopped_service;
    const std::string unreachable_origin = stopped_service.origin();
    struct Case {
        const char* name;
        std::filesystem::path credential;
        std::string server_url;
        std::string sentence;
    };
    // The credentials name the other device, so a token stored by mistake would show under
    // profile(kOtherDevice) and could not be confused with the running connection's own token.
    const Case cases[] = {
        {"a token the service rejects",
         credential("rejected", kOtherDevice, std::string(40, 'x')), service->origin(),
         kRevoked},
        {"an expired credential", [&] {
             // The lambda runs at once while the array is built. It writes a normal credential,
             // which expires in 2099, reads it back and replaces the date with one in 2001, so the
             // expiry is the one thing wrong with it.
             auto file = credential("expired", kOtherDevice);
             auto text = json::parse(file_text(file));
             text["expires_at"] = "2001-01-01T00:00:00Z";
             std::ofstream(file, std::ios::trunc) << text.dump();
             return file;
         }(),
         service->origin(), "This device credential has expired. Request a new one."},
        {"an invalid service URL", credential("invalid-url", kOtherDevice),
         "ftp://example.com", "Use an HTTPS service origin, or HTTP on loopback, without a path, "
                              "credentials, query, or fragment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole reply is compared, so it must hold the failure and nothing else. The checks
        // after it repeat for each case that the file, the active profile and the keyring did not
        // change.
        EXPECT_EQ(shell.connect(c.credential, c.server_url), json({{"failure", c.sentence}}));
        EXPECT_EQ(file_text(connection_file()), saved);
        EXPECT_EQ(shell.active_profile(), profile());
        EXPECT_FALSE(has_token(profile(kOtherDevice)));
    }
    // The first connection's own token must also survive, or the next start could not restore it.
    EXPECT_TRUE(has_token(profile()));
    EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
}

TEST_F(Connection, ConnectingWhileTheServiceIsUnreachableSavesNothing) {
    Shell shell(directory.path());
    const auto file = credential("device");
    std::string origin;
    {
        // The service ends with this block and its origin stays behind as a well-formed loopback
        // address where the service no longer answers.
        torvi::testing::FakeService gone;
        origin = gone.origin();
    }
    // Same workspace, user and device as usual but at the dead origin, which makes it the profile
    // a successful connect would have stored.
    StoredProfile unreached = profile();
    unreached.server_url = origin;
    (void)unreached.forget_token(*platform::system_keyring());  // another test's, at this origin
    EXPECT_EQ(shell.connect(file, origin), json({{"failure", kUnreachable}}));
    EXPECT_FALSE(std::filesystem::exists(connection_file()));
    EXPECT_FALSE(has_token(unreached));
    EXPECT_FALSE(shell.active_profile());
}

TEST_F(Connection, AProfileWriteThatFailsForgetsTheTokenJustStored) {
    Shell shell(directory.path());
    // A non-empty directory where the file goes: the atomic rename fails.
    std::filesystem::create_directories(connection_file() / "held");
    EXPECT_EQ(shell.connect(credential("device"), service->origin()),
              json({{"failure", "Torvi could not save local settings."}}));
    // The token must not outlive the failed save: without a saved profile a later disconnect would
    // have nothing that names it.
    EXPECT_FALSE(has_token(profile()));
    EXPECT_FALSE(shell.active_profile());
}

TEST_F(Connection, RestoreOutcomesAlwaysMarkTheInboxReady) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> error;  // none: no connection and no error
        // The inbox event comes on top of these. A profile without its token gives connecting,
        // error and then the inbox, so 2 + 1 = 3 events; with nothing saved there is just the
        // inbox event, 0 + 1 = 1.
        std::size_t states;  // views published: a readable profile shows connecting first
    };
    const Case cases[] = {
        {"nothing saved", [] {}, std::nullopt, 0},
        {"a profile without its token",
         [&] {
             ASSERT_TRUE(profiles::save_profile(directory.path(), profile()).has_value());
             // The session's keyring is the whole suite's: another test's fake may have served
             // this same origin earlier and left its token.
             (void)profile().forget_token(*platform::system_keyring());
         },
         "Import your device credential again to reconnect this computer.", 2},
        {"an unreadable profile",
         [&] { ASSERT_TRUE(profiles::write_private(connection_file(), "{").has_value()); },
         "The saved connection is invalid. Import a device credential again.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the data directory, so the file of the case before must go first.
        // Otherwise the case would start from another one's profile.
        std::filesystem::remove_all(connection_file());
        c.prepare();
        Shell shell(directory.path());
        shell.restore();
        EXPECT_FALSE(shell.active_profile());
        const json view = shell.call("get_state");
        EXPECT_EQ(view["connection"], c.error ? "error" : "disconnected");
        EXPECT_EQ(view["error"], c.error ? json(*c.error) : json(nullptr));
        const auto inbox = shell.inbox_events();
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_EQ(inbox[0]["ready"], true);
        // A failure is published before the inbox is marked ready.
        const auto events = shell.app->events();
        // The inbox event must be the last one recorded. The exact count on the next line also
        // shows that get_state published nothing of its own.
        EXPECT_EQ(events.back().name, "torvi://invitation");
        EXPECT_EQ(events.size(), c.states + 1);
    }
}

// What a launch reads before the window's page loads: the saved workspace's bare identity
// under "connecting", which the state shows until the restore has read the workspace, so that
// no `get_state` answers a saved workspace as disconnected; a file removed before the restore
// read it takes that view with it.
TEST_F(Connection, TheStartViewShowsTheSavedWorkspaceConnectingUntilTheRestoreSettlesIt) {
    // No file and an unreadable file both give no start view. The restore reports the unreadable
    // one later, as the test of the restore outcomes shows.
    EXPECT_FALSE(start_view(directory.path())) << "nothing saved";
    ASSERT_TRUE(profiles::write_private(connection_file(), "{").has_value());
    EXPECT_FALSE(start_view(directory.path())) << "an unreadable profile";

    ASSERT_TRUE(profiles::save_profile(directory.path(), profile()).has_value());
    const auto start = start_view(directory.path());
    ASSERT_TRUE(start);
    // Encoded as the page would get it, so it can be compared directly with the reply of get_state
    // below.
    const json shown = json::parse(*encode(*start));
    EXPECT_EQ(shown["connection"], "connecting");
    EXPECT_EQ(shown["server_url"], service->origin());
    EXPECT_EQ(shown["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(shown["user_id"], workspace.user_id());
    EXPECT_EQ(shown["device_id"], workspace.device_id());
    // The start view carries the identity from connection.json and no tasks; cached tasks come
    // with the restore.
    EXPECT_TRUE(shown["tasks"].empty());
    EXPECT_TRUE(shown["error"].is_null());

    // Given to the state as the setup step gives it, before the restore has run.
    Shell shell(directory.path());
    ASSERT_TRUE(setup_view(shell, *start));
    // Before the restore has run, get_state answers the given view unchanged, field for field.
    EXPECT_EQ(shell.call("get_state"), shown);

    // The file gone before the restore read it: the default view, published.
    std::filesystem::remove(connection_file());
    // The restore finds no file, so it has to replace the connecting view. If it left that view in
    // place, the window would show a connection that nothing is working on.
    shell.restore();
    const json after = shell.call("get_state");
    EXPECT_EQ(after["connection"], "disconnected");
    EXPECT_TRUE(after["workspace_id"].is_null());
    EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "disconnected"; }));
}

TEST_F(Connection, DisconnectAfterARestoreThatFailedOnAForeignCacheForgetsTheFilesToken) {
    // The cache database of this profile belongs to another device.
    const StoredProfile saved = profile();
    {
        // Creates the database under the file name of the saved profile but for the other device.
        // It is closed at the end of the block, before the shell tries to open it.
        auto foreign = torvi_client::Coordinator::open(
            directory.path() / (saved.cache_key() + ".sqlite"),
            profile(kOtherDevice).coordinator_profile(workspace.token()));
        ASSERT_TRUE(foreign);
    }
    // Stores the profile and its token together without a connect, so the restore gets as far as
    // the cache and fails there, not on a missing token.
    ASSERT_TRUE(profiles::keep_connection(directory.path(), *platform::system_keyring(), saved,
                                          workspace.token(), std::nullopt)
                    .has_value());
    Shell shell(directory.path());
    shell.restore();
    EXPECT_EQ(shell.call("get_state")["error"], "This cache belongs to another workspace or device.");

    const json disconnected = shell.call("disconnect_workspace");
    EXPECT_EQ(disconnected["connection"], "disconnected");
    EXPECT_FALSE(std::filesystem::exists(connection_file()));
    // The restore failed, so the token to forget is found through the profile in the saved file.
    // It must be gone along with that file.
    EXPECT_FALSE(has_token(saved));
}

TEST_F(Connection, WithoutAConnectionDisconnectTouchesNoKeyringAndRetryRefuses) {
    Shell shell(directory.path());
    const json disconnected = shell.call("disconnect_workspace");
    EXPECT_EQ(disconnected["connection"], "disconnected");
    EXPECT_TRUE(disconnected["error"].is_null());
    // With no saved file there is no profile to name a token, so the keyring is not asked and the
    // user sees no unlock prompt.
    EXPECT_EQ(shell.keyring->calls, 0);
    EXPECT_EQ(shell.call("retry_sync"), json({{"failure", "Connect a workspace first."}}));

    // An unreadable saved file is deleted without a keyring call.
    std::ofstream(connection_file()) << "not json";
    EXPECT_EQ(shell.call("disconnect_workspace")["connection"], "disconnected");
    EXPECT_FALSE(std::filesystem::exists(connection_file()));
    EXPECT_EQ(shell.keyring->calls, 0);
}

TEST_F(Connection, RetryAnswersTheCoordinatorsOwnView) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
    // The retry is made on a connection known to be online, so its reply must be a full view with
    // the task and not a failure.
    ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    const json retried = shell.call("retry_sync");
    ASSERT_FALSE(retried.contains("failure")) << retried.dump();
    EXPECT_EQ(retried["tasks"].size(), 1u);
}

TEST_F(Connection, AReplacementStopsTheOldConnectionInOrderBeforeTheNewOneIsInstalled) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
    ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));

    // Each part of the old connection says, as it ends, what has ended before it.
    auto& state = shell.app->state();
    // Copies of the old connection's parts, taken before the replacement. The connection keeps its
    // own, and the copies let the test watch the old parts after the state has let go of them.
    struct Old {
        torvi_client::Coordinator coordinator;
        platform::TaskHandle state_forwarder;
        platform::TaskHandle agent_forwarder;
        torvi_connectors::Engine engine;
    };
    Old old = shell.runtime.block_on([](DesktopState& desktop) -> platform::Task<Old> {
        auto connection = co_await desktop.active_connection.lock();
        // Reads four optionals without checking them, so this relies on the connection above
        // having loaded its engine and started both forwarders.
        co_return Old{*connection->coordinator, *connection->state_forwarder,
                      *connection->agent_forwarder, *connection->engine};
    }(state));
    // Remembered now, because the path is needed after the old engine has gone and taken the
    // socket with it.
    const auto old_socket = old.engine.socket_path();
    ASSERT_TRUE(std::filesystem::exists(old_socket));
    const auto ended = [](const platform::TaskHandle& task) {
        return std::string(task.finished() ? "ended" : "running");
    };
    // A spawned task outlives this statement, so the app, the handles and the helper go in as
    // parameters. Captures would die with the temporary lambda while the task is still waiting.
    shell.runtime.spawn([](RecordingApp& app, Old parts, auto state_of) -> platform::Task<void> {
        auto stop = parts.engine.inner().stop.subscribe();
        co_await stop.wait_for([](const bool& stopped) { return stopped; });
        // Only what has ended for good: this task may run after the next
        // part has begun to stop. The coordinator's own entry shows that the
        // engine had ended before it.
        app.record("old engine stopping, its forwarders " + state_of(parts.state_forwarder) + " " +
                   state_of(parts.agent_forwarder));
    }(*shell.app, old, ended));
    // Looks at the socket at the moment the coordinator is told to stop. "gone" means that the
    // engine had already finished and removed it, which fixes the order: forwarders, engine,
    // coordinator.
    shell.runtime.spawn([](RecordingApp& app, Old parts,
                           std::filesystem::path socket) -> platform::Task<void> {
        auto stop = parts.coordinator.inner().stop.subscribe();
        co_await stop.wait_for([](const bool& stopped) { return stopped; });
        app.record(std::string("old coordinator stopping, its engine's socket ") +
                   (std::filesystem::exists(socket) ? "there" : "gone"));
    }(*shell.app, old, old_socket));

    const StoredProfile other = profile(kOtherDevice);
    // Opening succeeds although the fake does not know this token. The refusal comes later, when
    // the worker runs, as the "unauthorized" view below.
    auto opened = open_coordinator(directory.path(), other, std::string(40, 'n'));
    ASSERT_TRUE(opened) << opened.error();
    // Events before this index belong to the old connection. The search for the new device's agent
    // view starts here.
    const std::size_t events_before = shell.app->events().size();
    shell.runtime.block_on(replace_connection(shell.app, state, other, *opened));
    // Both forwarders have to be finished by the time the engine stops, so that neither publishes
    // a view of the old connection into the new one.
    ASSERT_TRUE(shell.app->wait_for_entry("old engine stopping, its forwarders ended ended"));
    ASSERT_TRUE(shell.app->wait_for_entry("old coordinator stopping, its engine's socket gone"));
    EXPECT_EQ(shell.active_profile(), other);

    // The new connection has its own engine in its own connector directory.
    const ConnectorMembers members = connector_members(shell);
    EXPECT_TRUE(members.engine);
    EXPECT_TRUE(members.agent_forwarder);
    // The directory is named by the profile's cache key, so two devices have separate connector
    // stores.
    EXPECT_EQ(members.connector_directory,
              directory.path() / "connectors" / other.cache_key());
    EXPECT_FALSE(members.connector_error);
    ASSERT_TRUE(members.socket);
    EXPECT_NE(*members.socket, old_socket);
    EXPECT_TRUE(std::filesystem::exists(*members.socket));
    EXPECT_TRUE(std::filesystem::exists(*members.connector_directory / "connections.sqlite"));

    // The new forwarder publishes the new coordinator's view; its worker, started, is refused.
    EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "unauthorized"; }));
    EXPECT_GT(shell.app->events().size(), events_before);
    // The agent view published after the start names the new device.
    bool published_new = false;
    const auto events = shell.app->events();
    for (std::size_t i = events_before; i < events.size(); ++i)
        if (events[i].name == "torvi://connections" &&
            json::parse(events[i].json)["profile"]["device_id"] == kOtherDevice)
            published_new = true;
    EXPECT_TRUE(published_new);
}

// The socket directories in /tmp that this process made, by their marks.
std::vector<std::filesystem::path> own_socket_directories() {
    // Compared before and after an action to show that no socket directory was left behind.
    std::vector<std::filesystem::path> own;
    // The trailing blank closes the number, so process 12 does not take a mark that begins with
    // "123 " for its own.
    const std::string pid = std::to_string(::getpid()) + " ";
    std::error_code error;
    // With the error code, a /tmp that cannot be opened gives an empty list and not an exception.
    // Entries without a readable mark are passed over by the check on the stream.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
        std::ifstream mark(entry.path() / ".owner");
        std::string text;
        if (mark && std::getline(mark, text) && text.starts_with(pid)) own.push_back(entry.path());
    }
    return own;
}

TEST_F(Connection, AConnectionOpenedAfterTheExitRequestIsStoppedInsteadOfInstalled) {
    Shell shell(directory.path());
    auto& state = shell.app->state();
    // A baseline, because other directories of this same process may already exist.
    const auto before = own_socket_directories();
    // The exit request came while the connection was being opened, so the shutdown found no
    // connection to stop.
    state.shutting_down = true;
    const StoredProfile other = profile(kOtherDevice);
    auto opened = open_coordinator(directory.path(), other, std::string(40, 'n'));
    ASSERT_TRUE(opened) << opened.error();
    shell.runtime.block_on(replace_connection(shell.app, state, other, *opened));
    // The count of connections being opened must be back at zero on this path too, not just when a
    // connection is installed.
    EXPECT_EQ(state.connections_opening.load(), 0);
    const ConnectorMembers members = connector_members(shell);
    EXPECT_FALSE(members.engine);
    EXPECT_FALSE(members.agent_forwarder);
    // No directory remains from the stopped connection, whether or not its engine had got as far
    // as making one.
    EXPECT_EQ(own_socket_directories(), before);
}

// Every entry under the private directory whose mode is not 0600 for a file or 0700 for a
// folder, as "name 0644"; empty when none.
std::vector<std::string> loose_entries(const std::filesystem::path& directory) {
    std::vector<std::string> loose;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        // lstat looks at the entry itself and does not follow links. A symbolic link is neither a
        // folder nor a regular file here, so it is reported whatever its mode.
        struct stat metadata {};
        // A file can vanish between the listing and this call while the shell is running, so a
        // failed lookup is skipped and not reported.
        if (::lstat(entry.path().c_str(), &metadata) != 0) continue;
        // Keeps the permission bits along with set-user-ID, set-group-ID and sticky, so a folder
        // with mode 02700 counts as loose although others cannot read it.
        const mode_t mode = metadata.st_mode & 07777;
        const bool folder = S_ISDIR(metadata.st_mode);
        if ((folder && mode == 0700) || (S_ISREG(metadata.st_mode) && mode == 0600)) continue;
        char text[16];
        // At most four octal digits come out, 07777 being the largest value, so the blank, the
        // digits and the end mark fit. A folder left at 0755 gives "connectors 0755".
        std::snprintf(text, sizeof text, " %04o", static_cast<unsigned>(mode));
        loose.push_back(std::filesystem::relative(entry.path(), directory).string() + text);
    }
    return loose;
}

// The workspace cache (with its log and shared memory), the connector folders and every other
// file the connection writes are the user's alone under the usual umask of 022; a cache left
// open to others by an earlier run is closed at the next opening.
TEST_F(Connection, CacheFilesAndFoldersArePrivateUnderTheUmask022) {
    // The umask belongs to the whole process, so the destructor puts the old one back, also when
    // an ASSERT leaves the test early. Under 022 a file created with 0666 gets 0644, so the
    // private modes must come from the shell itself.
    struct UmaskScope {
        mode_t previous = ::umask(022);
        ~UmaskScope() { ::umask(previous); }
    } usual;
    const auto cache = directory.path() / (profile().cache_key() + ".sqlite");
    {
        Shell shell(directory.path());
        ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
        workspace.add_task({{"title", "Saved through the log"}});
        ASSERT_TRUE(shell.published([](const json& v) { return v["tasks"].size() == 2; }));
        // Checked while the shell is running, because SQLite normally removes the log and the
        // shared memory when the last connection closes. The += below adds the suffix to the file
        // name, where /= would add a path component.
        for (const char* name : {"", "-wal", "-shm"}) {
            std::filesystem::path file = cache;
            file += name;
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
        }
        ASSERT_TRUE(std::filesystem::exists(directory.path() / "connectors" /
                                            profile().cache_key() / "connections.sqlite"));
        EXPECT_EQ(loose_entries(directory.path()), std::vector<std::string>{});
    }
    // The first shell has been closed by now. The cache and the connectors folder are opened to
    // others on purpose, and the next start has to narrow them again.
    std::filesystem::permissions(cache, std::filesystem::perms(0644));
    std::filesystem::permissions(directory.path() / "connectors", std::filesystem::perms(0755));
    {
        Shell shell(directory.path());
        shell.restore();
        ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
        EXPECT_EQ(loose_entries(directory.path()), std::vector<std::string>{});
    }
}

TEST_F(Connection, AConnectionRunsItsEngineAndADisconnectEmptiesItsConnectorMembers) {
    Shell shell(directory.path());
    ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
    const ConnectorMembers members = connector_members(shell);
    EXPECT_TRUE(members.engine);
    EXPECT_TRUE(members.agent_forwarder);
    const auto connectors = directory.path() / "connectors" / profile().cache_key();
    EXPECT_EQ(members.connector_directory, connectors);
    // A new connection has no saved launches, so the engine loads with an empty list and no error.
    EXPECT_EQ(members.launches, 0u);
    EXPECT_FALSE(members.connector_error);
    ASSERT_TRUE(members.socket);
    EXPECT_TRUE(std::filesystem::exists(*members.socket));
    const json connected = shell.call("get_state");
    const auto views = agent_events(shell);
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views.back()["profile"]["device_id"], workspace.device_id());
    EXPECT_TRUE(views.back()["error"].is_null());

    const std::size_t events_before = shell.app->events().size();
    EXPECT_EQ(shell.call("disconnect_workspace")["connection"], "disconnected");
    // Disconnecting clears the directory and the error too, unlike a failed engine load, which
    // keeps both to show what went wrong.
    const ConnectorMembers after = connector_members(shell);
    EXPECT_FALSE(after.engine);
    EXPECT_FALSE(after.agent_forwarder);
    EXPECT_FALSE(after.connector_directory);
    EXPECT_FALSE(after.connector_error);
    EXPECT_FALSE(std::filesystem::exists(*members.socket));
    // The directory with its store stays on disk.
    EXPECT_TRUE(std::filesystem::exists(connectors / "connections.sqlite"));

    // The client view is published, then the agent view without a profile.
    const auto events = shell.app->events();
    // At least two events, because the running connection may publish more before it stops. The
    // order is therefore checked from the end: the agent view last and the client view just before
    // it.
    ASSERT_GE(events.size(), events_before + 2);
    EXPECT_EQ(events.back().name, "torvi://connections");
    const json last = json::parse(events.back().json);
    EXPECT_TRUE(last["profile"].is_null());
    EXPECT_EQ(last["connections"], json::array());
    EXPECT_EQ(events[events.size() - 2].name, "torvi://state");
}

// A broken connector store costs the user the engine and not the workspace: the connect succeeds
// and the view goes online, while the reason is kept in connector_error and in the agent view.
TEST_F(Connection, AnEngineThatCannotBeLoadedLeavesTheWorkspaceConnectedWithItsSentence) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string sentence;
    };
    const Case cases[] = {
        {"a launches.json that does not read",
         [](const std::filesystem::path& connectors) {
             std::filesystem::create_directories(connectors);
             std::filesystem::permissions(connectors, std::filesystem::perms::owner_all);
             // The text breaks off after the key, so it cannot be parsed as JSON. The folder
             // itself has mode 0700.
             std::ofstream(connectors / "launches.json") << "[{\"connection_id\":";
         },
         "Saved launch instructions are invalid."},
        {"a store that is a folder",
         [](const std::filesystem::path& connectors) {
             // Creates the connectors folder as well as a folder in the place of the database
             // file, which SQLite cannot open as a database.
             std::filesystem::create_directories(connectors / "connections.sqlite");
             std::filesystem::permissions(connectors, std::filesystem::perms::owner_all);
         },
         "Private connector storage could not be read or saved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, so the broken store of one case is not met by the
        // next.
        torvi::testing::TempDirectory own;
        const auto connectors = own.path() / "connectors" / profile().cache_key();
        c.prepare(connectors);
        Shell shell(own.path());
        ASSERT_TRUE(testing::succeeded(shell.connect(credential("device"), service->origin())));
        EXPECT_EQ(shell.active_profile(), profile());
        const ConnectorMembers members = connector_members(shell);
        EXPECT_FALSE(members.engine);
        EXPECT_FALSE(members.agent_forwarder);
        EXPECT_EQ(members.launches, 0u);
        EXPECT_EQ(members.connector_error, c.sentence);
        EXPECT_EQ(members.connector_directory, connectors);
        const auto views = agent_events(shell);
        // Exactly one agent event: with no forwarder running, the failure itself is published once
        // and nothing follows it.
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0]["error"], c.sentence);
        EXPECT_EQ(views[0]["profile"]["device_id"], workspace.device_id());
        // Asks the state for the agent view as well as reading the event, so a page that asks
        // after the event was sent gets the same sentence.
        EXPECT_EQ(json::parse(torvi::json::to_text(shell.runtime.block_on(
                      shell.app->state().agent_view())))["error"],
                  c.sentence);
        EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
        EXPECT_TRUE(testing::succeeded(shell.call("disconnect_workspace")));
    }
}

}  // namespace
}  // namespace torvi::shell::connection_test
