// The one guard of the feature modules: the shutdown sentence of each module, then the
// connection, then the identity, on a real coordinator.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/connected.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::guard_test {
namespace {

using torvi_bridge::agent::ProfileIdentity;
using torvi_client::ClientView;

const std::string kIdentityChanged =
    "The workspace identity changed. Read status again before changing workspace state.";

// Turns either outcome into text, so a guard that wrongly lets a call through shows up as
// "allowed" in the failed comparison.
std::string refusal(const Guarded& outcome) {
    return outcome ? "allowed" : outcome.error();
}

// The guard is a plain function pointer, which is enough for the modules' functions and for a
// lambda without captures.
struct ModuleGuard {
    const char* module;
    platform::Task<Guarded> (*guard)(DesktopState&, const ProfileIdentity&);
    std::string shutdown_sentence;
};

// Five guards fit the pointer type directly. The control guard takes the module as a third
// argument, so a small lambda supplies it.
const ModuleGuard kGuards[] = {
    {"reviews", reviews::checked, "Torvi is shutting down."},
    {"images", attachments::checked, "Torvi is shutting down."},
    {"tasks", tasks::checked_coordinator,
     "Torvi is shutting down. Check its state before retrying."},
    {"releases", releases::checked_coordinator,
     "Torvi is shutting down. Check its state before retrying."},
    {"groups", groups::checked, "Torvi is shutting down. Reopen it before retrying."},
    {"control",
     [](DesktopState& s, const ProfileIdentity& p) { return checked(s, p, Module::control); },
     "Torvi is shutting down. Check its state before retrying an operation."},
};

// A null change function leaves that side as it is. The profile is what the caller claims, the
// view is what the coordinator reports, and a mismatch can come from either.
struct Situation {
    const char* name;
    bool shutting_down;
    bool connected;
    void (*change_profile)(ProfileIdentity&);
    void (*change_view)(ClientView&);
    enum { shutdown, connect_first, identity_changed, allowed } expected;
};

// The first row meets two reasons for refusal at once and shows that shutdown is checked before
// the connection. The identity rows each alter a single field, even by one trailing slash or
// blank, so a guard that skipped a field or compared loosely would fail exactly there.
const Situation kSituations[] = {
    {"shutting down without a connection", true, false, nullptr, nullptr, Situation::shutdown},
    {"shutting down while connected", true, true, nullptr, nullptr, Situation::shutdown},
    {"no connection", false, false, nullptr, nullptr, Situation::connect_first},
    {"another service", false, true, [](ProfileIdentity& p) { p.server_url += "/"; }, nullptr,
     Situation::identity_changed},
    {"another workspace", false, true, [](ProfileIdentity& p) { p.workspace_id[0] = 'X'; }, nullptr,
     Situation::identity_changed},
    {"another user", false, true, [](ProfileIdentity& p) { p.user_id.clear(); }, nullptr,
     Situation::identity_changed},
    {"another device", false, true, [](ProfileIdentity& p) { p.device_id += " "; }, nullptr,
     Situation::identity_changed},
    {"a view without its device", false, true, nullptr, [](ClientView& v) { v.device_id.reset(); },
     Situation::identity_changed},
    {"a view without its service", false, true, nullptr,
     [](ClientView& v) { v.server_url.reset(); }, Situation::identity_changed},
    {"the connected identity", false, true, nullptr, nullptr, Situation::allowed},
};

// Runs each of the six guards through all ten situations, 60 rounds in total.
TEST(FeatureGuard, EachModuleRefusesInOrderWithItsOwnShutdownSentence) {
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    for (const auto& guard : kGuards) {
        for (const auto& situation : kSituations) {
            SCOPED_TRACE(std::string(guard.module) + ": " + situation.name);
            // A new state for each round, so neither the shutdown flag nor a coordinator carries
            // over from the previous one.
            DesktopState state(directory.path());
            std::optional<testing::Connected> connected;
            if (situation.connected) {
                connected.emplace();
                if (situation.change_view) {
                    // A copy is changed and then shown, which makes the coordinator report an
                    // incomplete identity while the caller's profile stays correct.
                    ClientView view = *connected->coordinator().view();
                    situation.change_view(view);
                    connected->show(view);
                }
                // The connection sits behind an awaitable lock, so it is set from a coroutine.
                // State and coordinator are passed as parameters because these are kept in the
                // coroutine frame, while captures would stay in the lambda object.
                runtime.block_on(
                    [](DesktopState& s, torvi_client::Coordinator c) -> platform::Task<void> {
                        auto connection = co_await s.active_connection.lock();
                        connection->coordinator = std::move(c);
                    }(state, connected->coordinator()));
            }
            state.shutting_down = situation.shutting_down;
            ProfileIdentity profile = testing::kIdentity;
            if (situation.change_profile) situation.change_profile(profile);

            const Guarded outcome = runtime.block_on(guard.guard(state, profile));
            switch (situation.expected) {
                case Situation::shutdown:
                    EXPECT_EQ(refusal(outcome), guard.shutdown_sentence);
                    break;
                case Situation::connect_first:
                    EXPECT_EQ(refusal(outcome), "Connect a workspace first.");
                    break;
                case Situation::identity_changed:
                    EXPECT_EQ(refusal(outcome), kIdentityChanged);
                    break;
                case Situation::allowed:
                    ASSERT_TRUE(outcome.has_value()) << outcome.error();
                    // Comparing addresses proves that the guard handed out the very coordinator
                    // that was installed; copies of a coordinator share one inner object.
                    EXPECT_EQ(&outcome->inner(), &connected->coordinator().inner());
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace torvi::shell::guard_test
