#include <gtest/gtest.h>

#include "torvi_client/lifecycle/normalize.h"

namespace torvi_client::lifecycle::normalize_test {
namespace {

using nlohmann::json;

TEST(Normalize, FillsOnlyTheLifecycleMembersThatRowsLack) {
    ClientView view;
    view.tasks = {json{{"id", "a"}},
                  json{{"id", "b"}, {"status", "done"}, {"acceptance_criteria", "x"},
                       {"blocked_reason", "waiting"}},
                  json{{"id", "c"}, {"status", nullptr}}};
    view.bindings = {json{{"id", "d"}}, json{{"id", "e"}, {"active", false}}};
    view.sessions = {json{{"id", "s"}}};
    normalize(view);
    EXPECT_EQ(view.tasks[0], (json{{"id", "a"}, {"status", "todo"}, {"acceptance_criteria", ""},
                                   {"blocked_reason", nullptr}}));
    EXPECT_EQ(view.tasks[1], (json{{"id", "b"}, {"status", "done"}, {"acceptance_criteria", "x"},
                                   {"blocked_reason", "waiting"}}));
    // A member that is there stays, null included.
    EXPECT_EQ(view.tasks[2]["status"], nullptr);
    EXPECT_EQ(view.bindings[0]["active"], true);
    EXPECT_EQ(view.bindings[1]["active"], false);
    EXPECT_EQ(view.sessions[0], (json{{"id", "s"}}));
}

TEST(Normalize, ANullRowBecomesTheDefaults) {
    ClientView view;
    view.tasks = {json(nullptr), json(7),
                  json{{"id", "t"}, {"status", nullptr}}};
    view.bindings = {json(nullptr)};
    normalize(view);
    EXPECT_EQ(view.tasks[0], (json{{"status", "todo"}, {"acceptance_criteria", ""},
                                   {"blocked_reason", nullptr}}));
    EXPECT_EQ(view.tasks[1], json(7));
    EXPECT_EQ(view.tasks[2], (json{{"id", "t"}, {"status", nullptr}, {"acceptance_criteria", ""},
                                   {"blocked_reason", nullptr}}));
    EXPECT_EQ(view.bindings[0], (json{{"active", true}}));
}

}  // namespace
}  // namespace torvi_client::lifecycle::normalize_test
