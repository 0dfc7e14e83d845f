// The interface in the real window when the shell answers a `get_*` command with null or with an
// object of another shape: the screen that asked shows that command's failure sentence, while
// the frame, the sidebar and the other screens keep working and later views still reach the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_replies_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;

struct Reply {
    std::string command;
    json answer;
    // How the page comes to ask: "start" (a reload), "connection" (the connection settings),
    // "repositories" (the screen, after a reload) or "task" (a task's Overview, after a reload).
    std::string where;
    // What shows then: a text the page must hold once asked.
    std::string shown;
};

const std::string kStartFailed = "Unable to load the desktop connection. Reopen Torvi to try again.";
const std::string kPendingFailed = "Pending connection recovery could not be loaded. Try again before joining.";
const std::string kRepositoriesFailed = "Saved repositories could not be loaded. Choose your folder again.";
const std::string kConnectionsFailed = "Saved connection could not be read. Open connection setup to retry.";

class InterfaceReplies : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Reply team"}, {"role", "owner"}}}};
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        journey->workspace().add_task({{"title", "Ship the parser"}, {"status", "todo"}, {"version", 1},
                                       {"assignee_user_id", journey->workspace().user_id()}});
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page(tasks_count() + " === '1'");
    }

    static std::string tasks_count() {
        return "document.querySelector('.destination[aria-label=\"Tasks\"] .destination-count')?.textContent";
    }
    static std::string holds(const std::string& text) {
        return "document.body.innerText.includes(" + json(text).dump() + ")";
    }

    void reload() {
        run("window.beforeReload = true; location.reload();");
        expect_page("!window.beforeReload && !!document.querySelector('#root .app-frame')");
    }

    void go_to(const std::string& destination) {
        run("document.querySelector('.destination[aria-label=" + json(destination).dump() + "]').click();");
    }

    int added = 1;
};

TEST_F(InterfaceReplies, EveryGetCommandAnsweredWithNullOrAnotherShapeLeavesTheInterfaceWorking) {
    const std::vector<Reply> replies{
        {"get_state", nullptr, "start", kStartFailed},
        {"get_state", {{"connection", 7}, {"tasks", "none"}}, "start", kStartFailed},
        {"get_pending_enrollment", {{"server_url", 5}}, "connection", kPendingFailed},
        {"get_pending_enrollment", json::array(), "connection", kPendingFailed},
        {"get_repositories", nullptr, "repositories", kRepositoriesFailed},
        {"get_repositories", {{"discovery", "everything"}}, "repositories", kRepositoriesFailed},
        {"get_agent_connections", nullptr, "task", kConnectionsFailed},
        {"get_agent_connections", {{"connections", {{"id", 1}}}, {"profile", "me"}}, "task", kConnectionsFailed},
    };
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.command + " answering " + reply.answer.dump());
        journey->answer_command(reply.command, reply.answer);
        if (reply.where == "connection") {
            run("document.querySelector('.connection-control').click();");
            expect_page("!!document.querySelector('dialog[open] .connection-form')");
        } else {
            reload();
            if (reply.where == "repositories") go_to("Repositories");
            if (reply.where == "task") {
                expect_page("(() => { const row = [...document.querySelectorAll('button.task-row')]"
                            ".find((b) => b.textContent.includes('Ship the parser')); row?.click(); return !!row; })()");
            }
        }
        expect_page(holds(reply.shown));

        if (reply.where == "connection") {
            expect_page("document.querySelector('dialog[open] .pending-heading')?.textContent === "
                        "'Pending recovery unavailable'");
            run("document.querySelector('dialog[open] button[aria-label=\"Close dialog\"]').click();");
            expect_page("!document.querySelector('dialog[open]')");
        }
        // The frame and the other screens still answer, and a later view still reaches the page.
        go_to("Features & releases");
        expect_page("document.querySelector('#releases-heading')?.getClientRects().length > 0");
        go_to("Tasks");
        expect_page("document.querySelector('.destination[aria-label=\"Tasks\"]')?.getAttribute('aria-current') === 'page'");
        journey->workspace().add_task({{"title", "Task " + std::to_string(++added)}, {"status", "todo"},
                                       {"version", 1}});
        expect_page(tasks_count() + " === " + json(std::to_string(added)).dump());
        journey->release_command(reply.command);
    }
}

}  // namespace
}  // namespace interface_replies_test
