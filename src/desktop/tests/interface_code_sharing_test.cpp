// Code sharing in the real window, as the task's assignee, over a real Git repository in a
// temporary folder found by the Repositories screen: the setup dialog registers a repository
// identity, previews two bases locally and enables manual sharing; the panel's source then
// publishes nothing, a new commit, and that commit again; the task is listed under its
// checkout in Repositories with the way back; and stopping the source unlinks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_code_sharing_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::FakeWorkspace;
using torvi::testing::GitFixture;
using torvi::testing::InterfaceJourneyOptions;

const std::string kTask = "5d4c3b2a-1908-4f7e-8d6c-5b4a3c2b1a01";
const std::string kTitle = "Split the request router";

const std::string kDialog = "document.querySelector('dialog.sharing-dialog')";
const std::string kPanel = "document.querySelector('#panel-review')";

class InterfaceCodeSharing : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        // Two commits, the second changing one file, so "HEAD~1" has one change to show.
        api_ = git_.repository("project/api");
        git_.write(api_, "src/router.txt", "one route\n");
        git_.commit_all(api_, "Add the router");
        git_.write(api_, "src/router.txt", "one route\ntwo routes\n");
        git_.commit_all(api_, "Add a second route");

        InterfaceJourneyOptions options;
        options.workspace = seed();
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // The assignee's one task, in the review state with the key it declares and nothing shared.
    static json seed() {
        const std::string ws(FakeWorkspace::kWorkspaceId);
        const std::string user(FakeWorkspace::kUserId);
        const json task = {{"id", kTask}, {"workspace_id", ws}, {"version", 1}, {"title", kTitle},
                           {"description", ""}, {"acceptance_criteria", ""}, {"assignee_user_id", user},
                           {"status", "in_progress"}, {"blocked_reason", nullptr}};
        const json review_task = {{"id", kTask}, {"workspace_id", ws}, {"version", 1}, {"title", kTitle},
                                  {"assignee_user_id", user}, {"repository_keys", {"services/api"}}};
        return {{"workspace", {{"workspace_name", "Router team"}, {"review_decision_version", 1}}},
                {"tasks", {task}},
                {"reviews", {{"repositories", json::array()}, {"checkpoints", json::array()},
                             {"tasks", {review_task}}}}};
    }

    // Pressed for real, once the named control is shown and enabled.
    void press(const std::string& selector, const std::string& name) {
        const std::string target = "[...document.querySelectorAll(" + json(selector).dump() + ")].find((e) => "
                                   "e.getClientRects().length > 0 && !e.disabled && "
                                   "(e.getAttribute('aria-label') ?? e.textContent).trim() === " + json(name).dump() + ")";
        expect_page("!!" + target);
        // The setup's own actions sit below its scrolling body on a short window.
        run(target + "?.scrollIntoView({ block: 'nearest' });");
        auto element = journey->named(selector, name);
        ASSERT_TRUE(element) << element.error();
        auto clicked = journey->driver().click(*element);
        ASSERT_TRUE(clicked) << name << ": " << clicked.error();
    }

    static std::string button_in(const std::string& scope, const std::string& name) {
        return "[...(" + scope + "?.querySelectorAll('button') ?? [])].find((b) => "
               "(b.getAttribute('aria-label') ?? b.textContent).trim() === " + json(name).dump() + ")";
    }

    // The field of the dialog whose label starts with `label`.
    static std::string field(const std::string& label) {
        return "[..." + kDialog + ".querySelectorAll('label')].find((l) => l.querySelector('span')?.textContent === " +
               json(label).dump() + ")?.querySelector('input, select')";
    }

    void type_into(const std::string& label, const std::string& text) {
        run("const input = " + field(label) + "; input.value = " + json(text).dump() + ";"
            "input.dispatchEvent(new Event('input', { bubbles: true }));");
    }

    std::string head_of(const std::filesystem::path& repository) {
        const auto file = git_.root() / "head";
        torvi::testing::shell("git -C " + torvi::testing::quoted(repository.string()) + " rev-parse HEAD > " +
                              torvi::testing::quoted(file.string()));
        std::ifstream in(file);
        std::string head;
        in >> head;
        return head;
    }

    // What the fake holds of publications: its checkpoints and every publish it was sent.
    std::size_t published() {
        std::size_t count = journey->workspace().reviews()["checkpoints"].size();
        for (const auto& request : journey->service().requests()) {
            const json body = json::parse(request.body, nullptr, false);
            count += request.target.ends_with("reviews/commands") && body.is_object() &&
                     body.value("kind", "") == "publish";
        }
        return count;
    }

    void open_review_tab() {
        run("document.querySelector('.destination[aria-label=\"Tasks\"]').click();");
        expect_page("document.querySelectorAll('button.task-row').length === 1");
        run("document.querySelector('button.task-row').click();");
        expect_page("!!document.querySelector('#tab-review')");
        run("document.querySelector('#tab-review').click();");
        expect_page("document.querySelector('#tab-review').getAttribute('aria-selected') === 'true'");
    }

    // The panel's list of sources, unfolded unless it already is.
    void unfold_sources() {
        expect_page(kPanel + ".querySelector('.sharing-sources summary')");
        run("const list = " + kPanel + ".querySelector('.sharing-sources'); if (!list.open) list.querySelector('summary').click();");
        expect_page(kPanel + ".querySelector('.sharing-sources').open");
    }

    // The panel shows all that the publication of `head` changed above its list of sources: the
    // head, and in the review requests both the way to ask for a review and the saved
    // publication. After a publication they show at once; when the panel opens, each arrives
    // with its own read, in any order, and each moves the list down, so a press before the last
    // of them could land where a button no longer is.
    void publication_shown(const std::string& head) {
        expect_page(button_in(kPanel, "Open API checkpoint " + head.substr(0, 8)) + " && (() => { "
                    "const text = " + kPanel + ".querySelector('.review-requests-slot')?.innerText ?? ''; "
                    "return text.includes('Ask for code review') && "
                    "text.includes('Checkpoint publication · Confirmed'); })()");
    }

    // From the next press of the panel's "Publish checkpoint" on, the button's top in each frame
    // while it is enabled again, until the panel shows all that the publication of `head`
    // changed and 30 frames more: each entry [milliseconds since the press, top, the three shown].
    void watch_publish_button(const std::string& head) {
        run("const shown = () => { const text = " + kPanel + ".querySelector('.review-requests-slot')?.innerText ?? ''; "
            "return [!!(" + button_in(kPanel, "Open API checkpoint " + head.substr(0, 8)) + "), "
            "text.includes('Ask for code review'), text.includes('Checkpoint publication · Confirmed')]; };"
            "const watch = window.__publishButton = { tops: [], done: false };"
            "const started = performance.now(); let pressedAt = null; let after = 0;"
            "const publish = () => [..." + kPanel + ".querySelectorAll('.sharing-source button')]"
            "  .find((b) => b.textContent.trim() === 'Publish checkpoint');"
            "const pressed = (event) => {"
            "  if (event.target.closest?.('button') !== publish()) return;"
            "  pressedAt = performance.now(); document.removeEventListener('click', pressed, true); };"
            "document.addEventListener('click', pressed, true);"
            "const frame = (now) => {"
            "  const button = publish();"
            "  if (pressedAt !== null && button && !button.disabled) {"
            "    watch.tops.push([Math.round(now - pressedAt), Math.round(button.getBoundingClientRect().top), shown()]);"
            "    if (shown().every((s) => s)) ++after; }"
            "  if (after > 30 || now - started > 30000) watch.done = true;"
            "  else requestAnimationFrame(frame);"
            "};"
            "requestAnimationFrame(frame);");
    }

    // The tops that `watch_publish_button` saw, once it is done.
    json publish_button_tops() {
        expect_page("window.__publishButton?.done === true");
        return page("window.__publishButton.tops");
    }

    static std::string pane() {
        return "(document.querySelector('section[aria-label=\"Selected repository work\"]')?.textContent ?? '')";
    }

    GitFixture git_;
    std::filesystem::path api_;
};

TEST_F(InterfaceCodeSharing, SetUpPublishListInRepositoriesAndStop) {
    ASSERT_NO_FATAL_FAILURE(connect());

    // The folder is found first: the setup offers only discovered worktrees.
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    journey->answer_picker({{"paths", {(git_.root() / "project").string()}}});
    press(".repositories-screen button", "Open a project folder");
    expect_page("[...document.querySelectorAll('[data-repository-family]')].map((b) => "
                "b.querySelector('.repository-family-name').textContent).join() === 'api'");

    // The setup opens on the repository choice.
    open_review_tab();
    press("#panel-review button", "Set up code review");
    expect_page(kDialog + "?.open && document.activeElement === " + field("Shared repository"));
    EXPECT_EQ(page(kDialog + ".querySelector('.section-eyebrow').textContent"), "THIS TASK · THIS COMPUTER");

    // A new identity is registered with the service and chosen.
    press("dialog.sharing-dialog button", "Register a repository identity");
    expect_page("!!" + field("Repository key"));
    type_into("Repository key", "services/api");
    type_into("Display name", "API");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("code-sharing-register-" + size); });
    press("dialog.sharing-dialog button", "Register identity");
    expect_page("(() => { const s = " + field("Shared repository") + "; return s.value !== '' && "
                "s.selectedOptions[0].textContent === 'API · services/api'; })()");
    const json repositories = journey->workspace().reviews()["repositories"];
    ASSERT_EQ(repositories.size(), 1u) << repositories.dump();
    EXPECT_EQ(repositories[0]["key"], "services/api");
    EXPECT_EQ(repositories[0]["name"], "API");
    EXPECT_EQ(page(field("Shared repository") + ".value"), repositories[0]["id"]);

    // The worktree and an older base: the one changed file is previewed.
    run("const select = " + field("Local worktree") + ";"
        "const option = [...select.options].find((o) => o.textContent.startsWith(" + json(api_.string() + " · ").dump() + "));"
        "select.value = option.value; select.dispatchEvent(new Event('change', { bubbles: true }));");
    expect_page(kDialog + ".textContent.includes('Path and worktree identity remain on this computer.')");
    type_into("Fixed task base", "HEAD~1");
    press("dialog.sharing-dialog button", "Preview locally");
    expect_page(kDialog + ".querySelector('.sharing-preview')?.textContent.includes('Local preview · 1 changed files')");
    EXPECT_EQ(page("[..." + kDialog + ".querySelectorAll('.sharing-preview li')].map((l) => l.textContent)"),
              json::array({"src/router.txt modified"}));
    EXPECT_EQ(page(button_in(kDialog, "Enable commit sharing") + ".disabled"), false);
    journey->expect_controls_named();

    // Another base forgets the preview: nothing may be enabled until it is previewed again.
    type_into("Fixed task base", "HEAD");
    expect_page("!" + kDialog + ".querySelector('.sharing-preview') && " + button_in(kDialog, "Enable commit sharing") + ".disabled");
    press("dialog.sharing-dialog button", "Preview locally");
    expect_page(kDialog + ".querySelector('.sharing-preview')?.textContent.includes("
                "'No changes at this base. Future commits will appear as checkpoints.')");
    EXPECT_EQ(page(kDialog + ".querySelector('.sharing-preview').textContent.includes('Local preview · 0 changed files')"), true);

    // Manual sharing closes the dialog; the panel lists the source.
    press("dialog.sharing-dialog input[type=radio]", "Manually");
    press("dialog.sharing-dialog button", "Enable manual sharing");
    expect_page("!" + kDialog);
    expect_page(kPanel + ".querySelector('.sharing-sources summary')?.textContent === 'Sharing from this computer · 1 worktree'");
    EXPECT_EQ(page("[..." + kPanel + ".querySelectorAll('.sharing-source')].map((s) => s.querySelector('strong').textContent)"),
              json::array({"API"}));
    EXPECT_EQ(page(kPanel + ".querySelector('.sharing-source').textContent.includes('Manual publication · Enabled')"), true);
    press("#panel-review .sharing-sources summary", "Sharing from this computer · 1 worktree");
    expect_page(kPanel + ".querySelector('.sharing-sources').open");
    journey->expect_controls_named();

    // Nothing is committed after the base: nothing is published.
    unfold_sources();
    press("#panel-review .sharing-source button", "Publish checkpoint");
    expect_page(kPanel + ".querySelector('.review-status').textContent === 'No committed changes since the selected base.'");
    EXPECT_EQ(published(), 0u);

    // A commit is published and becomes the repository's head.
    git_.write(api_, "src/router.txt", "one route\ntwo routes\nthree routes\n");
    git_.commit_all(api_, "Add a third route");
    const std::string head = head_of(api_);
    unfold_sources();
    watch_publish_button(head);
    press("#panel-review .sharing-source button", "Publish checkpoint");
    expect_page(kPanel + ".querySelector('section.repository-checkpoints h3')?.textContent === 'Repository checkpoints' && " +
                button_in(kPanel, "Open API checkpoint " + head.substr(0, 8)));
    // All that the publication changed above the list shows as its action ends: once the button
    // can be pressed again, it stays where it is.
    const json tops = publish_button_tops();
    ASSERT_FALSE(tops.empty());
    EXPECT_TRUE(std::all_of(tops.begin(), tops.end(), [&](const json& top) { return top[1] == tops[0][1]; }))
        << tops.dump();
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("code-sharing-published-" + size); });
    const json checkpoints = journey->workspace().reviews()["checkpoints"];
    ASSERT_EQ(checkpoints.size(), 1u) << checkpoints.dump();
    EXPECT_EQ(checkpoints[0]["checkpoint"]["head_revision"], head);
    EXPECT_EQ(checkpoints[0]["checkpoint"]["repository_key"], "services/api");

    // The same commit again is already shared.
    publication_shown(head);
    unfold_sources();
    press("#panel-review .sharing-source button", "Publish checkpoint");
    expect_page(kPanel + ".querySelector('.review-status').textContent === 'This commit is already shared.'");
    EXPECT_EQ(journey->workspace().reviews()["checkpoints"].size(), 1u);

    // The source relates the task to its checkout: listed there, and back again.
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    press(".repositories-screen button", "Select repository api");
    expect_page(pane() + ".includes('1 related task') && " + pane() + ".includes(" + json(kTitle).dump() + ")");
    EXPECT_EQ(page("[...document.querySelectorAll('.repository-task-actions button')].map((b) => b.textContent)"
                   ".filter((t) => t === 'Open task' || t === 'Review')"),
              json::array({"Open task", "Review"}));
    journey->expect_controls_named();
    press(".repository-task-actions button", "Review");
    expect_page("document.querySelector('#tab-review')?.getAttribute('aria-selected') === 'true'");
    press(".back-links button", "Back to repository");
    expect_page("document.activeElement?.matches('[data-repository-family][aria-pressed=\"true\"]') && "
                "document.activeElement.getAttribute('aria-label') === 'Select repository api'");

    // Stopping the source removes it from the panel, and the checkout no longer names the task.
    press(".repository-task-actions button", "Review");
    expect_page("document.querySelector('#tab-review')?.getAttribute('aria-selected') === 'true'");
    publication_shown(head);
    unfold_sources();
    press("#panel-review .sharing-source button", "Stop sharing");
    expect_page("!" + kPanel + ".querySelector('.sharing-sources') && " +
                button_in(kPanel, "Open API checkpoint " + head.substr(0, 8)));
    const json state = journey->session().invoke("get_state", json::object());
    ASSERT_TRUE(state.contains("value")) << state.dump();
    const json profile = {{"server_url", state["value"]["server_url"]}, {"workspace_id", state["value"]["workspace_id"]},
                          {"user_id", state["value"]["user_id"]}, {"device_id", state["value"]["device_id"]}};
    const json sources = journey->session().invoke("review_sources", {{"profile", profile}, {"taskId", kTask}});
    ASSERT_TRUE(sources.contains("value")) << sources.dump();
    EXPECT_EQ(sources["value"]["sources"], json::array());
    run("document.querySelector('.destination[aria-label=\"Repositories\"]').click();");
    expect_page(pane() + ".includes('No tasks mapped to this checkout')");
}

}  // namespace
}  // namespace interface_code_sharing_test
