// The conflict rule of agent-connection preparation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvi/agent_api/preparation.h"
#include "torvi/app/sentences.h"

namespace torvi::agent_api::preparation_test {
namespace {

using torvi_bridge::agent::ProfileIdentity;
using torvi_client::ClientView;
using torvi_connectors::ConnectionView;

// connected copies these values, so the identity check passes and the conflict rule alone decides,
// unless a test alters one side.
const ProfileIdentity kProfile{"https://s.test", "workspace", "user", "device"};

ClientView connected() {
    ClientView view;
    view.server_url = kProfile.server_url;
    view.workspace_id = kProfile.workspace_id;
    view.user_id = kProfile.user_id;
    view.device_id = kProfile.device_id;
    return view;
}

// The provider is fixed, so the case for another provider varies the request instead. Conversation
// and group stay unset unless given.
ConnectionView connection(const std::string& id, const std::string& task,
                          const std::string& state, std::optional<std::string> conversation = {},
                          std::optional<std::string> group = {}) {
    ConnectionView view;
    view.id = id;
    view.task_id = task;
    view.group_id = std::move(group);
    view.provider = "claude_code";
    view.state = state;
    view.provider_session_id = std::move(conversation);
    return view;
}

// Traces the rule through a table. A live connection conflicts when it has the request's task, or
// its provider and conversation. With no conflict, naming an id is refused, except that of an
// expired connection of the same conversation; with one conflict, exactly that id must be named;
// with two, naming one is not enough.
TEST(ScopedPreparation, ALiveConnectionOfTheTaskOrConversationMustBeNamedExactly) {
    struct Case {
        const char* name;
        std::vector<ConnectionView> connections;
        std::string task;
        std::optional<std::string> group;
        std::string provider;
        std::optional<std::string> resume;
        std::optional<std::string> named;
        bool accepted;
    };
    // Shares the task with most requests below but has no conversation, so it can conflict by task
    // only.
    const auto live = connection("live", "task", "linked");
    const auto other_task = connection("other", "elsewhere", "awaiting_session");
    // Belongs to another task, so it conflicts only when a request resumes "R" with claude_code.
    // The codex case with the same "R" is accepted.
    const auto conversation = connection("conv", "elsewhere", "connecting", "R");
    // Naming this one is accepted only together with "R": without a conversation, or with "S", the
    // id "old" is refused.
    const auto expired = connection("old", "elsewhere", "expired", "R");
    // Has an empty task id, like the group request it is tried with, and the same group. That
    // request is still accepted, so neither equal empty tasks nor an equal group makes a conflict.
    const auto group = connection("g", "", "linked", {}, "group");
    const Case cases[] = {
        {"nothing to conflict with", {other_task}, "task", {}, "claude_code", {}, {}, true},
        {"the same task, not named", {live}, "task", {}, "claude_code", {}, {}, false},
        {"the same task, named", {live}, "task", {}, "claude_code", {}, "live", true},
        {"the same task, another id named", {live}, "task", {}, "claude_code", {}, "other", false},
        {"an ended connection of the task", {connection("e", "task", "error")}, "task", {},
         "claude_code", {}, {}, true},
        {"an id named while nothing conflicts", {other_task}, "task", {}, "claude_code", {},
         "other", false},
        {"the same conversation, not named", {conversation}, "task", {}, "claude_code", "R", {},
         false},
        {"the same conversation, named", {conversation}, "task", {}, "claude_code", "R", "conv",
         true},
        {"another provider's conversation", {conversation}, "task", {}, "codex", "R", {}, true},
        {"two conflicts, one named", {live, conversation}, "task", {}, "claude_code", "R", "conv",
         false},
        {"an expired connection of the conversation named", {expired}, "task", {}, "claude_code",
         "R", "old", true},
        {"an expired connection named without its conversation", {expired}, "task", {},
         "claude_code", {}, "old", false},
        {"an expired connection named for another conversation", {expired}, "task", {},
         "claude_code", "S", "old", false},
        {"a group request meets only its conversation", {live, group}, "", "group", "claude_code",
         {}, {}, true},
        {"a group request of a live conversation", {conversation}, "", "group", "claude_code",
         "R", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_scoped_preparation(connected(), c.connections, c.task, c.group,
                                                   c.provider, c.resume, {kProfile, c.named});
        if (c.accepted) {
            // The message is evaluated only when the expectation fails, so error() is not called
            // on a success.
            EXPECT_TRUE(checked) << checked.error();
        } else {
            // ASSERT leaves the test here on failure, since error() must not be read from a
            // successful result; the remaining cases then do not run.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), sentences::preparation_conflict);
        }
    }
}

// The live connection passed in the loop is not named and would be a conflict, yet the refusal is
// identity_changed: the identity is checked before the connections. The last part passes no
// connections and differs only in the device id.
TEST(ScopedPreparation, TheIdentityComesFirst) {
    for (auto member : {&ClientView::server_url, &ClientView::workspace_id, &ClientView::user_id,
                        &ClientView::device_id}) {
        ClientView view = connected();
        (view.*member).reset();
        auto refused = validate_scoped_preparation(view, {connection("live", "task", "linked")},
                                                   "task", {}, "claude_code", {}, {kProfile, {}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), sentences::identity_changed);
    }
    ProfileIdentity other = kProfile;
    other.device_id = "another";
    auto refused =
        validate_scoped_preparation(connected(), {}, "task", {}, "claude_code", {}, {other, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), sentences::identity_changed);
}

}  // namespace
}  // namespace torvi::agent_api::preparation_test
