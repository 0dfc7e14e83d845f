// The Repositories screen in the real window, over real Git repositories in a temporary folder
// chosen through the scripted picker: two repositories with different activity (one with local
// changes), a linked worktree, a submodule and a bare repository. The empty state, the scan and
// its families newest first, the search and the filters, selecting a family and a checkout, a
// commit in the oldest repository followed by a refresh, another folder, and forgetting it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/review_seed.h"

namespace interface_repositories_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::GitFixture;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::ReviewSeed;

// A commit of every change, dated so that the repositories' activity tells them apart.
void commit_dated(const std::filesystem::path& repository, const std::string& file, const std::string& date) {
    std::filesystem::create_directories(repository);
    torvi::testing::shell("cd " + torvi::testing::quoted(repository.string()) + " && echo " +
                          torvi::testing::quoted(date) + " >> " + torvi::testing::quoted(file) +
                          " && git add -A && GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date +
                          " git commit -q -m " + torvi::testing::quoted(file) + " >/dev/null 2>&1");
}

class InterfaceRepositories : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = ReviewSeed::seed();
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    void press(const std::string& css) {
        auto element = journey->driver().find_element(css);
        ASSERT_TRUE(element) << css << ": " << element.error();
        ASSERT_TRUE(journey->driver().click(*element)) << css;
    }

    // alpha (newest, with a linked worktree), beta (with local changes), gamma (oldest, holding
    // the submodule lib) and the bare archive.git without commits.
    void make_project() {
        const auto project = git.root() / "project";
        const auto alpha = git.repository("project/alpha");
        commit_dated(alpha, "alpha.txt", "2024-03-01T00:00:00Z");
        git.worktree(alpha, "project/alpha-feature", "feature");
        const auto beta = git.repository("project/beta");
        commit_dated(beta, "beta.txt", "2024-02-01T00:00:00Z");
        git.write(beta, "README", "changed and not committed\n");
        gamma = git.repository("project/gamma");
        const auto lib = git.repository("sources/lib");
        git.submodule(gamma, lib, "lib");
        git.bare("project/archive.git");
    }

    static std::string button(const std::string& label) {
        return "[...document.querySelectorAll('.repositories-screen button')].find((b) => "
               "(b.getAttribute('aria-label') ?? b.textContent) === " + json(label).dump() + ")";
    }

    void click_button(const std::string& label) {
        expect_page(button(label) + " && !" + button(label) + ".disabled");
        run(button(label) + ".click();");
    }

    void search_for(const std::string& text) {
        run("const field = document.querySelector('input[aria-label=\"Search repositories\"]'); field.value = " +
            json(text).dump() + "; field.dispatchEvent(new Event('input', { bubbles: true }));");
    }

    static std::string families() {
        return "[...document.querySelectorAll('[data-repository-family]')].map((b) => "
               "b.querySelector('.repository-family-name').textContent).join(',')";
    }

    static std::string pane() {
        return "(document.querySelector('section[aria-label=\"Selected repository work\"]')?.textContent ?? '')";
    }

    GitFixture git;
    std::filesystem::path gamma;
};

TEST_F(InterfaceRepositories, ScanSearchFiltersSelectionRefreshAnotherFolderAndForgetting) {
    make_project();
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    expect_page("document.querySelector('.repositories-empty h2')?.textContent === 'Bring your projects together.'");

    // The picker stays open until it is answered: the scan's status shows meanwhile.
    click_button("Open a project folder");
    expect_page("document.querySelector('.repositories-status').textContent === "
                "'Reading Git repositories. Your files stay untouched.'");
    journey->answer_picker({{"paths", {(git.root() / "project").string()}}});
    expect_page(families() + " === 'alpha,beta,gamma,lib,archive.git'");
    expect_page("document.querySelector('.repositories-status').textContent.startsWith('Checked ')");
    journey->expect_controls_named();

    // The search narrows the families; clearing it returns focus to the field.
    search_for("beta");
    expect_page(families() + " === 'beta'");
    click_button("Clear search");
    expect_page(families() + " === 'alpha,beta,gamma,lib,archive.git'");
    expect_page("document.activeElement?.getAttribute('aria-label') === 'Search repositories'");

    // "With changes" keeps the dirty checkout only; the dirty-looking bare one never counts.
    click_button("With changes 1");
    expect_page(families() + " === 'beta'");
    expect_page(pane() + ".includes('Local changes')");
    click_button("All 6");
    expect_page(families() + " === 'alpha,beta,gamma,lib,archive.git'");

    // A family, then its linked worktree.
    click_button("Select repository alpha");
    expect_page(button("Select repository alpha") + ".getAttribute('aria-pressed') === 'true'");
    const std::string feature = (git.root() / "project/alpha-feature").string();
    run("const select = document.querySelector('section[aria-label=\"Selected repository work\"] select');"
        "const option = [...select.options].find((o) => o.textContent.includes(" + json(feature).dump() + "));"
        "select.value = option.value; select.dispatchEvent(new Event('change', { bubbles: true }));");
    expect_page("document.querySelector('.repository-path')?.textContent === " + json(feature).dump());
    expect_page(pane() + ".includes('Linked worktree') && " + pane() + ".includes('feature')");
    expect_page(pane() + ".includes('Connect a workspace to check saved review source mappings.')");

    // A commit in the oldest repository, then a refresh: the order and the filter stay.
    click_button("Worktrees 1");
    commit_dated(gamma, "gamma.txt", "2024-06-01T00:00:00Z");
    click_button("Refresh repositories");
    expect_page("document.querySelector('.repositories-status').textContent.startsWith('Checked ')");
    expect_page(button("Worktrees 1") + "?.getAttribute('aria-pressed') === 'true'");
    EXPECT_EQ(page(families()), "alpha");
    click_button("All 6");
    expect_page(families() + " === 'alpha,beta,gamma,lib,archive.git'");

    // Another folder resets the search and the filter.
    git.repository("other/solo");
    search_for("alpha");
    click_button("With changes 1");
    journey->answer_picker({{"paths", {(git.root() / "other").string()}}});
    click_button("Choose another folder");
    expect_page(families() + " === 'solo'");
    EXPECT_EQ(page("document.querySelector('input[aria-label=\"Search repositories\"]').value"), "");
    EXPECT_EQ(page(button("All 1") + ".getAttribute('aria-pressed')"), "true");

    // Forgetting returns to the empty state at once.
    // Pressed for real, so the button that leaves the page holds the focus the heading rescues.
    press(".repositories-footer button");
    expect_page("document.querySelector('.repositories-empty h2')?.textContent === 'Bring your projects together.'");
    expect_page("document.activeElement?.id === 'repositories-heading'");
}

// A review source saved for the task's checkout relates the task to it: it is listed there with
// "Open task" and "Review", "Review" lands on the task's Review tab, and the way back from the
// task lands on the family's button.
TEST_F(InterfaceRepositories, ATaskSharingFromACheckoutIsListedThereAndLeadsBack) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto app = git.repository("project/app");
    commit_dated(app, "app.txt", "2024-03-01T00:00:00Z");
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    journey->answer_picker({{"paths", {(git.root() / "project").string()}}});
    click_button("Open a project folder");
    expect_page(families() + " === 'app'");
    expect_page(pane() + ".includes('No tasks mapped to this checkout')");

    const json state = journey->session().invoke("get_state", json::object());
    ASSERT_TRUE(state.contains("value")) << state.dump();
    const json profile = {{"server_url", state["value"]["server_url"]}, {"workspace_id", state["value"]["workspace_id"]},
                          {"user_id", state["value"]["user_id"]}, {"device_id", state["value"]["device_id"]}};
    const json listed = journey->session().invoke("get_repositories", json::object());
    ASSERT_TRUE(listed.contains("value")) << listed.dump();
    const std::string worktree = listed["value"]["discovery"]["repositories"][0]["worktree_id"];
    const json previewed = journey->session().invoke("preview_checkpoint",
        {{"profile", profile}, {"taskId", ReviewSeed::kTask}, {"worktreeId", worktree}, {"baseRevision", "HEAD~1"},
         {"repositoryId", ReviewSeed::kOtherRepository}});
    ASSERT_TRUE(previewed.contains("value")) << previewed.dump();
    const json saved = journey->session().invoke("save_review_source",
        {{"profile", profile}, {"taskId", ReviewSeed::kTask}, {"repositoryId", ReviewSeed::kOtherRepository},
         {"worktreeId", worktree}, {"baseRevision", previewed["value"]["base_revision"]}, {"mode", "manual"},
         {"enabled", true}, {"expectedIdentity", previewed["value"]["identity_fingerprint"]}});
    ASSERT_TRUE(saved.contains("value")) << saved.dump();

    // The mappings are read again when the screen shows again.
    run("document.querySelector('.destination[aria-label=\"Tasks\"]').click();");
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    expect_page(pane() + ".includes('1 related task') && " + pane() + ".includes('Rename the parser')");
    journey->expect_controls_named();
    press(".repository-task-actions button:nth-child(2)");
    expect_page("document.querySelector('#tab-review')?.getAttribute('aria-selected') === 'true'");
    // The tab asked for holds focus, not the task's title.
    expect_page("document.activeElement?.id === 'tab-review'");
    expect_page("document.querySelector('.back-links button:nth-child(2)')?.textContent === 'Back to repository'");
    press(".back-links button:nth-child(2)");
    expect_page("document.activeElement?.matches('[data-repository-family][aria-pressed=\"true\"]') && "
                "document.activeElement.getAttribute('aria-label') === 'Select repository app'");
}

}  // namespace
}  // namespace interface_repositories_test
