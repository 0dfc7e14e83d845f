// Code publication against the fake workspace's review model and real Git repositories: the
// steps of saving a source (one failure per step, each storing nothing), the local preview,
// the publication routine's decisions and what it records on the source, and the watcher's
// ticks and turns.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/review_shell.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/reviews/publication.h"
#include "torvi/shell/reviews/watch.h"
#include "torvi/testing/git_fixture.h"
#include "torvi_client/sentences.h"
#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/checkpoints/queries.h"

namespace torvi::shell::publication_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::failure;
using testing::ReviewShell;
using testing::upper;
using torvi::testing::Reply;
using torvi::testing::ReviewSeed;
namespace client_sentences = torvi_client::sentences;

// Belongs to kOtherUser in the seed. The seeded role is owner, so the signed-in user may still
// publish for it.
const std::string kSecondTask = "00000000-0000-4000-8000-000000000101";
const std::string kOtherUser = "00000000-0000-4000-8000-000000000777";
// Shared repositories: one without checkpoints, one whose online head is the first commit.
const std::string kFresh = "00000000-0000-4000-8000-000000000402";
// Its seeded checkpoint has the app repository's first commit as both base and head.
const std::string kPublished = "00000000-0000-4000-8000-000000000403";
// Separate from kFresh, so that a publication for one repository does not alter what is online for
// another.
const std::string kLib = "00000000-0000-4000-8000-000000000404";
const std::string kDocs = "00000000-0000-4000-8000-000000000405";
const std::string kPublishedHead = "00000000-0000-4000-8000-000000001001";
// A well-formed UUID that the seed does not add, used to get past the format check and fail on the
// lookup.
const std::string kUnknown = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";

// Sets up three real Git repositories under one folder and a shell connected to a fake workspace.
// The helpers send commands with workable defaults, so a test names only the argument it changes.
class Publication : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping inside SetUp also keeps the test body from running, so nothing touches the
        // shell that was never built.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        app_path = git.repository("project/app");
        lib_path = git.repository("project/lib");
        docs_path = git.repository("project/docs");
        // Has to be read before the shell is created, because seed() writes this commit into the
        // online checkpoint.
        first = head_of(app_path);
        r.emplace(seed());
        rescan();
        // Worktree ids come out of the scan, so they are matched to the repositories by path.
        for (const auto& entry : scanned.discovery->repositories) {
            if (entry.path == app_path.string()) worktree = entry.worktree_id;
            if (entry.path == lib_path.string()) lib_worktree = entry.worktree_id;
            if (entry.path == docs_path.string()) docs_worktree = entry.worktree_id;
        }
        // A fatal failure in SetUp keeps the body from running with an empty id.
        ASSERT_FALSE(worktree.empty());
    }

    // Sends Git's output through a scratch file, and reading it with >> drops the line feed. Every
    // call reuses that file and reads it before returning.
    std::string head_of(const std::filesystem::path& path) {
        torvi::testing::shell("git -C " + torvi::testing::quoted(path.string()) +
                              " rev-parse HEAD > " + torvi::testing::quoted((git.root() / "head").string()));
        std::ifstream in(git.root() / "head");
        std::string text;
        in >> text;
        return text;
    }

    // Extends the standard seed. The second task is added both to the workspace's tasks and to the
    // review model, so that the two agree on it.
    json seed() const {
        json seeded = ReviewSeed::seed();
        const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
        seeded["workspace"]["role"] = "owner";
        json second = seeded["tasks"][0];
        second["id"] = kSecondTask;
        second["assignee_user_id"] = kOtherUser;
        seeded["tasks"].push_back(second);
        json review_task = ReviewSeed::review_task();
        review_task["id"] = kSecondTask;
        review_task["assignee_user_id"] = kOtherUser;
        seeded["reviews"]["tasks"].push_back(review_task);
        for (const auto& [id, key] : {std::pair{kFresh, "github.com/acme/fresh"},
                                      std::pair{kPublished, "github.com/acme/published"},
                                      std::pair{kLib, "github.com/acme/lib2"},
                                      std::pair{kDocs, "github.com/acme/docs"}})
            seeded["reviews"]["repositories"].push_back(
                {{"id", id}, {"workspace_id", workspace}, {"key", key}, {"name", key}});
        // Copies an existing checkpoint to keep its remaining fields valid, then replaces its
        // identity, repository and revisions.
        json summary = seeded["reviews"]["checkpoints"][0]["checkpoint"];
        summary["id"] = kPublishedHead;
        summary["repository_id"] = kPublished;
        summary["repository_key"] = "github.com/acme/published";
        summary["base_revision"] = first;
        summary["head_revision"] = first;
        summary["created_sequence"] = 4;
        summary["file_count"] = 0;
        // Base and head are the same commit, so the comparison has no files. This matches the app
        // worktree as long as it stays at its first commit.
        const json comparison = {{"base_revision", first}, {"head_revision", first}, {"files", json::array()}};
        seeded["reviews"]["checkpoints"].push_back(
            {{"checkpoint", summary}, {"snapshot", {{"task", comparison}, {"previous", nullptr}}}});
        return seeded;
    }

    // Saves the scan into the shell's directory, since the commands look worktrees up in the saved
    // view. It needs the shell to exist already.
    void rescan() {
        auto view = repositories::scan(git.root() / "project");
        ASSERT_TRUE(view) << view.error();
        scanned = *view;
        ASSERT_TRUE(repositories::save(r->directory.path(), scanned));
    }

    // By default a disabled manual source without an expected fingerprint, which can be saved
    // without a preview. The changes replace whole top-level arguments.
    json save(const json& changes = json::object()) {
        json arguments = {{"taskId", ReviewSeed::kTask}, {"repositoryId", kFresh},
                          {"worktreeId", worktree},      {"baseRevision", first},
                          {"mode", "manual"},            {"enabled", false},
                          {"expectedIdentity", nullptr}};
        arguments.update(changes);
        return r->call("save_review_source", arguments);
    }
    // Without a repositoryId the preview stays local: it asks for no online heads.
    json preview(const json& changes = json::object()) {
        json arguments = {{"taskId", ReviewSeed::kTask}, {"worktreeId", worktree},
                          {"baseRevision", first}, {"repositoryId", nullptr}};
        arguments.update(changes);
        return r->call("preview_checkpoint", arguments);
    }
    json publish(const std::string& source_id) {
        return r->call("publish_checkpoint", {{"sourceId", source_id}});
    }
    // An enabled source of that repository and worktree, with the fingerprint of its preview.
    json enabled_source(const std::string& repository_id, const std::string& worktree_id,
                        const std::string& base, const std::string& mode = "commit",
                        const std::string& task = ReviewSeed::kTask) {
        // Enabling needs the fingerprint of the repository as it was previewed, so the preview has
        // to come first and use the same worktree and base.
        const json previewed = preview({{"taskId", task}, {"worktreeId", worktree_id},
                                        {"baseRevision", base}});
        EXPECT_TRUE(previewed.contains("identity_fingerprint")) << previewed.dump();
        return save({{"taskId", task},
                     {"repositoryId", repository_id},
                     {"worktreeId", worktree_id},
                     {"baseRevision", base},
                     {"mode", mode},
                     {"enabled", true},
                     {"expectedIdentity", previewed["identity_fingerprint"]}});
    }
    // Reads the sources from the coordinator and not through a command, so a test sees what was
    // stored independently of what a command answered.
    std::vector<torvi_client::reviews::ReviewSource> stored() {
        auto coordinator = r->shell.runtime.block_on(r->shell.app->state().coordinator());
        auto sources = coordinator->review_sources();
        EXPECT_TRUE(sources);
        return sources ? *sources : std::vector<torvi_client::reviews::ReviewSource>{};
    }
    // Gives a copy, so a test that wants to see a later change has to fetch the source again.
    std::optional<torvi_client::reviews::ReviewSource> stored(const std::string& id) {
        for (auto& source : stored())
            if (source.id == id) return source;
        return std::nullopt;
    }
    // Rises when review data is written, so an equal value before and after shows that an action
    // wrote nothing.
    std::int64_t revision() {
        return r->shell.runtime.block_on(r->shell.app->state().view()).review_revision;
    }
    // Counts from the service's record of requests since the start, so tests compare it before and
    // after a step.
    std::size_t queries_of(const std::string& kind) const {
        std::size_t count = 0;
        for (const auto& request : r->service.requests())
            if (request.target == r->workspace.path("reviews/query") &&
                json::parse(request.body, nullptr, false).value("kind", "") == kind)
                ++count;
        return count;
    }

    // Declared before the shell and so destroyed after it: the repositories are still on disk
    // while the shell shuts down.
    torvi::testing::GitFixture git;
    std::filesystem::path app_path, lib_path, docs_path;
    std::string first;
    // Optional because the seed can only be built in SetUp, once the first commit is known.
    std::optional<ReviewShell> r;
    repositories::RepositoryView scanned;
    std::string worktree, lib_worktree, docs_worktree;
};

// The steps run in the order in which saving checks them, and a fault set by one stays until a
// later one clears it. Moving a step can therefore change which sentence the next one meets.
TEST_F(Publication, EachSaveStepRefusesWithItsSentenceAndStoresNothing) {
    Reply dropped;
    dropped.drop = true;
    // The heads reply names its task; the repositories reply does not.
    const auto break_heads = [this] {
        r->workspace.tamper("POST", "reviews/query", [](json& body) {
            // Handles a reply wrapped in "data" as well as a bare one.
            json& data = body.contains("data") ? body["data"] : body;
            if (data.contains("task")) data["items"] = "none";
        });
    };
    struct Step {
        const char* name;
        json changes;
        // Left empty where the changed arguments are enough to cause the refusal.
        std::function<void()> arrange;
        std::string expected;
    };
    // Step 7 also carries an unknown base, yet the preview sentence answers, so that check comes
    // before the capture. Step 8 sends the same base with the source disabled and gets as far as
    // Git. Step 9 gives the empty tree as base, while the online checkpoint starts at the first
    // commit.
    const std::vector<Step> steps = {
        {"1 publication access", {{"taskId", "task"}}, {}, "Choose a valid task."},
        {"2 discovered", {{"worktreeId", "worktree"}}, {}, "Choose an exact discovered worktree."},
        {"3 the repositories query", json::object(),
         [&] { r->workspace.fault("POST", "reviews/query", dropped); },
         "Cannot reach the workspace service. Changes remain on this device."},
        {"4 a cached repositories list", json::object(),
         [&] {
             // One query that succeeds puts the repositories list into the cache. The fault then
             // returns, so the save gets an old list instead of no list and must refuse it with
             // another sentence than step 3.
             r->workspace.clear_faults();
             (void)r->query({{"kind", "repositories"}});
             r->workspace.fault("POST", "reviews/query", dropped);
         },
         "Reconnect to verify the shared repository identity."},
        {"5 an unregistered repository", {{"repositoryId", kUnknown}},
         [&] { r->workspace.clear_faults(); }, "Choose or register the exact shared repository."},
        {"6 the heads", json::object(), break_heads, std::string(client_sentences::unsupported_data)},
        {"7 enabling without a preview", {{"enabled", true}, {"baseRevision", "no such base"}},
         [&] { r->workspace.clear_faults(); },
         "Preview this exact repository before enabling publication."},
        {"8 the capture: Git's own sentence", {{"baseRevision", "no such base"}}, {},
         std::string(torvi_repositories::checkpoints::messages::objects_unreadable)},
        {"8 a replaced repository", {{"expectedIdentity", "another repository"}}, {},
         "The repository was replaced. Preview and configure this source again before sharing."},
        {"9 another base than the task's checkpoints", {{"repositoryId", kPublished}, {"baseRevision", ""}},
         {}, "Use the base revision of this repository's existing task checkpoints."},
        {"10 unreadable sources", json::object(),
         [&] {
             // The row's value cannot be read as a source, so reading the sources fails. It has to
             // be the last step, because the row stays in the table until it is deleted below.
             auto coordinator = r->shell.runtime.block_on(r->shell.app->state().coordinator());
             auto cache = coordinator->lock_cache();
             (void)cache->database.prepare(
                 "INSERT INTO review_sources(id,value) VALUES('broken','not a source')")->run();
         },
         std::string(client_sentences::cache_failed)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.arrange) step.arrange();
        EXPECT_EQ(save(step.changes), failure(step.expected));
    }
    {
        // The block ends the hold on the cache before stored() reads the sources again.
        auto coordinator = r->shell.runtime.block_on(r->shell.app->state().coordinator());
        auto cache = coordinator->lock_cache();
        (void)cache->database.prepare("DELETE FROM review_sources WHERE id='broken'")->run();
    }
    // Checked once for all steps: the table is empty, so none of the refused saves left a source
    // behind.
    EXPECT_TRUE(stored().empty());

    // 16: the client's own refusal, a second enabled commit source on the same worktree.
    const json kept = enabled_source(kFresh, worktree, first);
    ASSERT_TRUE(kept.contains("id")) << kept.dump();
    const json previewed = preview();
    // Another task, but the same repository and worktree, and again an enabled commit source. Two
    // of them would publish the same commits.
    EXPECT_EQ(save({{"taskId", kSecondTask}, {"mode", "commit"}, {"enabled", true},
                    {"expectedIdentity", previewed["identity_fingerprint"]}}),
              failure(client_sentences::publication_source_conflict));
    // The same save in manual mode is accepted, so the conflict concerns commit sources and not
    // the shared worktree as such.
    const json manual = save({{"taskId", kSecondTask}, {"mode", "manual"}, {"enabled", true},
                              {"expectedIdentity", previewed["identity_fingerprint"]}});
    EXPECT_EQ(manual["mode"], "manual") << manual.dump();
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Publication, ASavedSourceKeepsItsIdAndItsLastHeadFollowsTheChanges) {
    // Disabled, without a preview: the captured fingerprint is stored.
    const json saved = save();
    ASSERT_TRUE(saved.contains("id")) << saved.dump();
    // Pins the number of fields in the reply, so adding or removing one has to be matched here.
    EXPECT_EQ(saved.size(), 14u);
    // Computed again straight from the repository, so the stored fingerprint is checked against
    // its origin and not against another reply.
    auto fingerprint = torvi_repositories::checkpoints::identity(app_path.string(), worktree);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(saved["identity_fingerprint"], *fingerprint);
    EXPECT_EQ(saved["path"], app_path.string());
    EXPECT_EQ(saved["repository_key"], "github.com/acme/fresh");
    // No change after the base: the head is what was last found published.
    EXPECT_EQ(saved["last_head"], first);
    EXPECT_TRUE(saved["error"].is_null());

    // Again, from the empty tree (a change): the same id, the last head kept.
    const json again = save({{"baseRevision", ""}});
    // Task, repository and worktree are unchanged, so saving updates the existing source and does
    // not add a second.
    EXPECT_EQ(again["id"], saved["id"]) << again.dump();
    // Measured from the empty tree there is now something to publish. The save must neither
    // advance the last head nor clear it.
    EXPECT_EQ(again["last_head"], first);
    EXPECT_EQ(stored().size(), 1u);

    const json listed = r->call("review_sources", {{"taskId", ReviewSeed::kTask}});
    ASSERT_EQ(listed["sources"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["sources"][0], again);
    // The reply also carries the whole saved discovery, here the three repositories, whichever of
    // them have sources.
    EXPECT_EQ(listed["repositories"]["discovery"]["repositories"].size(), 3u);
    // The id in braces matches no source, since ids are compared as text. The answer is an empty
    // list and no failure.
    EXPECT_EQ(r->call("review_sources", {{"taskId", "{" + ReviewSeed::kTask + "}"}})["sources"],
              json::array());

    // Removal: a non-UUID refused, an unknown id no failure and no new revision.
    EXPECT_EQ(r->call("remove_review_source", {{"sourceId", "source"}}),
              failure(client_sentences::unsupported_data));
    // Taken after the refused removal, so the next two checks concern the unknown id alone.
    const std::int64_t before = revision();
    EXPECT_EQ(r->call("remove_review_source", {{"sourceId", kUnknown}}), json(nullptr));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(r->call("remove_review_source", {{"sourceId", saved["id"]}}), json(nullptr));
    // A removal that took effect raises the revision, unlike the one that found nothing.
    EXPECT_GT(revision(), before);
    EXPECT_TRUE(stored().empty());
}

TEST_F(Publication, APreviewCapturesAndSharesNothing) {
    // Baseline for showing which previews ask the service for heads.
    const std::size_t heads = queries_of("heads");
    const json at_head = preview({{"baseRevision", "HEAD"}});
    ASSERT_TRUE(at_head.contains("snapshot")) << at_head.dump();
    // The name HEAD is resolved to the commit id. Keeping the name would let the base move with
    // each later commit.
    EXPECT_EQ(at_head["base_revision"], first);
    EXPECT_EQ(at_head["head_revision"], first);
    EXPECT_EQ(at_head["snapshot"]["task"]["files"], json::array());
    EXPECT_TRUE(at_head["snapshot"]["previous"].is_null());
    EXPECT_EQ(at_head["worktree_id"], worktree);
    EXPECT_EQ(queries_of("heads"), heads);

    // A repository with an online head: compared with it, and its base is fixed.
    const json named = preview({{"repositoryId", kPublished}});
    ASSERT_TRUE(named.contains("snapshot")) << named.dump();
    EXPECT_FALSE(named["snapshot"]["previous"].is_null());
    // Naming a shared repository costs exactly one heads query, and its result supplies the
    // previous comparison.
    EXPECT_EQ(queries_of("heads"), heads + 1);
    EXPECT_EQ(preview({{"repositoryId", kPublished}, {"baseRevision", ""}}),
              failure("This repository's task base is already fixed by its first checkpoint."));
    // This repository has no checkpoint yet, so its base is still free and the empty tree is
    // allowed. The worktree's one file then counts as added.
    const json empty_tree = preview({{"repositoryId", kFresh}, {"baseRevision", ""}});
    EXPECT_EQ(empty_tree["snapshot"]["task"]["files"].size(), 1u) << empty_tree.dump();

    // Heads served from the cache.
    Reply dropped;
    dropped.drop = true;
    // The heads were fetched above and can still be served from the cache, but a preview for a
    // named repository refuses to rely on them.
    r->workspace.fault("POST", "reviews/query", dropped);
    EXPECT_EQ(preview({{"repositoryId", kPublished}}),
              failure("Refresh the online checkpoint history before publication."));
    r->workspace.clear_faults();
    EXPECT_TRUE(stored().empty());
    // Neither the successful nor the refused previews left an operation behind.
    EXPECT_EQ(r->call("review_operations"), json::array());
}

// Saving and previewing read the repository's identity before and after the capture. The test
// needs a replacement that falls between the two reads, so it is triggered from inside a Git call.
TEST_F(Publication, ARepositoryReplacedBetweenTheTwoIdentityReadsIsRefused) {
    // A `git` first on the search path that counts the repository inspections and, at the
    // chosen one, replaces the Git directory with a copy: same content, other inodes.
    const std::filesystem::path bin = git.root() / "bin";
    const std::filesystem::path count = git.root() / "inspections";
    // Holds the number of the inspection at which the script replaces the Git directory.
    const std::filesystem::path chosen = git.root() / "replace-at";
    std::filesystem::create_directories(bin);
    // Looked up before the search path changes. Afterwards the name git would lead to the script,
    // which would then start itself without end.
    torvi::testing::shell("command -v git > " + torvi::testing::quoted((git.root() / "real-git").string()));
    std::string real_git;
    std::ifstream(git.root() / "real-git") >> real_git;
    const std::string repository = app_path.string();
    // The old directory is moved aside and removed only after the copy is made, so the copy cannot
    // be given the inodes that were just freed. The call then goes on to the real Git and sees the
    // new directory.
    std::ofstream(bin / "git") << "#!/bin/sh\n"
                                  "case \" $* \" in *' --is-bare-repository '*)\n"
                                  "  n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); n=$((n + 1))\n"
                                  "  echo $n > '" + count.string() + "'\n"
                                  "  if [ \"$n\" = \"$(cat '" + chosen.string() + "')\" ]; then\n"
                                  "    mv '" + repository + "/.git' '" + repository + "/.git-old'\n"
                                  "    cp -a '" + repository + "/.git-old' '" + repository + "/.git'\n"
                                  "    rm -rf '" + repository + "/.git-old'\n"
                                  "  fi ;;\n"
                                  "esac\n"
                                  "exec '" + real_git + "' \"$@\"\n";
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    // Also resets the count, so the number refers to inspections from here on. The count starts at
    // 1, so 0 means that no replacement takes place.
    const auto replace_at = [&](int inspection) {
        std::ofstream(chosen) << inspection << "\n";
        std::filesystem::remove(count);
    };
    // Before the first inspection there is no file, reading fails, and the result stays 0.
    const auto inspections = [&] {
        int n = 0;
        std::ifstream(count) >> n;
        return n;
    };
    // Copied into a string, because the pointer from getenv need not stay valid once setenv
    // changes the variable.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

    // Counted first: the last inspection of a preview is the identity read after its capture.
    replace_at(0);
    const json previewed = preview();
    ASSERT_TRUE(previewed.contains("identity_fingerprint")) << previewed.dump();
    // The count for one undisturbed preview. It is measured and not written in, so the test
    // follows a change in the number of inspections.
    const int last = inspections();
    ASSERT_GE(last, 3);

    replace_at(last);
    EXPECT_EQ(preview(), failure("The repository changed identity during inspection. Preview it again."));
    // The replacement came at the very last inspection, so no later read could have noticed it.
    EXPECT_EQ(inspections(), last);
    // Once settled, the copy is another repository to a source that expects the original.
    replace_at(0);
    EXPECT_EQ(save({{"enabled", true}, {"expectedIdentity", previewed["identity_fingerprint"]}}),
              failure("The repository was replaced. Preview and configure this source again before sharing."));
    // Saving with the copy's own fingerprint, replaced once more after its capture: nothing stored.
    const json again = preview();
    ASSERT_TRUE(again.contains("identity_fingerprint")) << again.dump();
    // The content is the same but the fingerprint differs, so it identifies the Git directory
    // itself and not its history.
    EXPECT_NE(again["identity_fingerprint"], previewed["identity_fingerprint"]);
    // Uses the number measured on a preview, which holds only while a save makes the same
    // inspections up to its second identity read.
    replace_at(last);
    EXPECT_EQ(save({{"enabled", true}, {"expectedIdentity", again["identity_fingerprint"]}}),
              failure("The repository changed identity during inspection. Preview it again."));
    EXPECT_TRUE(stored().empty());
    ::setenv("PATH", path.c_str(), 1);
}

// One source is followed through several publications, so each section depends on the commits and
// online heads left by the one before it.
TEST_F(Publication, PublishingDecidesFromTheOnlineHeadAndRecordsTheOutcome) {
    // The online head is the worktree's head: unchanged, with it as receipt.
    const json published = enabled_source(kPublished, worktree, first, "manual");
    ASSERT_TRUE(published.contains("id")) << published.dump();
    const json unchanged = publish(published["id"]);
    EXPECT_EQ(unchanged["state"], "unchanged") << unchanged.dump();
    // The receipt is the seeded checkpoint, which shows that the answer came from the online head
    // and not from a new submission.
    EXPECT_EQ(unchanged["receipt"]["id"], kPublishedHead);
    EXPECT_EQ(stored(published["id"])->last_head, first);

    // No online head and no change since the base: unchanged without receipt.
    const json fresh = enabled_source(kFresh, worktree, first, "manual");
    // Compares the whole object, so a receipt with a null value would fail as well.
    EXPECT_EQ(publish(fresh["id"]), (json{{"state", "unchanged"}}));

    // A change: published, confirmed, recorded; then unchanged with its receipt.
    git.write(app_path, "src/one.txt", "one\n");
    git.commit_all(app_path, "one");
    const std::string second = head_of(app_path);
    const json sent = publish(fresh["id"]);
    ASSERT_EQ(sent["state"], "confirmed") << sent.dump();
    EXPECT_EQ(sent["request"]["kind"], "publish");
    // The repository had no checkpoint, so the request says that it expects none before it.
    EXPECT_TRUE(sent["request"]["expected_previous"].is_null());
    EXPECT_EQ(stored(fresh["id"])->last_head, second);
    // Publishing the same head twice has to be harmless: the second call finds it online and
    // returns it as receipt.
    const json again = publish(fresh["id"]);
    EXPECT_EQ(again["state"], "unchanged") << again.dump();
    EXPECT_EQ(again["receipt"]["head_revision"], second);

    // A commit that changes no file, with an online head at another commit: published.
    git.git(app_path, "commit --allow-empty -m empty");
    // What counts is that the head differs from the online one, even though the files are equal.
    const json empty_commit = publish(fresh["id"]);
    EXPECT_EQ(empty_commit["state"], "confirmed") << empty_commit.dump();
    // Without an online head: unchanged.
    const std::string lib_first = head_of(lib_path);
    git.git(lib_path, "commit --allow-empty -m empty");
    const json lib = enabled_source(kLib, lib_worktree, lib_first, "manual");
    ASSERT_TRUE(lib.contains("id")) << lib.dump();
    EXPECT_EQ(publish(lib["id"]), (json{{"state", "unchanged"}}));

    // A failed submission is recorded and leaves the head; a pending one blocks the same
    // repository but not another.
    git.write(app_path, "src/two.txt", "two\n");
    git.commit_all(app_path, "two");
    // Set without a count, so it also meets the docs publication further down and holds until the
    // faults are cleared.
    r->workspace.fault("POST", "reviews/commands", Reply::json(503, ""));
    EXPECT_EQ(publish(fresh["id"]), failure(client_sentences::service_unreachable));
    auto recorded = stored(fresh["id"]);
    EXPECT_EQ(recorded->error, std::string(client_sentences::service_unreachable));
    // The last head means what was found published, so a submission that failed must not advance
    // it.
    EXPECT_NE(recorded->last_head, head_of(app_path));
    // The sentence differs from the unreachable one although the fault is still set: the saved
    // operation stops the attempt before anything is submitted.
    EXPECT_EQ(publish(fresh["id"]),
              failure("A checkpoint awaits confirmation. Retry its saved operation before publishing another."));
    git.write(docs_path, "guide.txt", "guide\n");
    git.commit_all(docs_path, "guide");
    const json docs = enabled_source(kDocs, docs_worktree, "", "manual");
    // Getting the service's sentence shows that the docs publication was tried, so the pending one
    // for the app repository did not block it.
    EXPECT_EQ(publish(docs["id"]), failure(client_sentences::service_unreachable));
    r->workspace.clear_faults();

    // The pending publication retried; then the same source publishes and clears its error.
    std::string pending;
    // The docs operation is pending too, so the search goes by repository as well as by state.
    for (const json& item : r->call("review_operations"))
        if (item["state"] == "pending" && item["request"]["repository_id"] == kFresh)
            pending = item["operation_id"];
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(r->retry(pending)["state"], "confirmed");
    // The retry brought this head online, so there is nothing more to send. The attempt still
    // clears the stored error and records the head.
    const json cleared = publish(fresh["id"]);
    EXPECT_EQ(cleared["state"], "unchanged") << cleared.dump();
    EXPECT_FALSE(stored(fresh["id"])->error);
    EXPECT_EQ(stored(fresh["id"])->last_head, head_of(app_path));

    // Refusals before any Git or service work.
    const std::size_t requests = r->service.requests().size();
    // Same task, repository and worktree as the first source, so this save turns that one off.
    const json disabled = save({{"repositoryId", kPublished}});
    ASSERT_EQ(disabled["enabled"], false) << disabled.dump();
    // Taken again after the save, which talks to the service itself, so that the comparison covers
    // the refusals alone.
    const std::size_t after_save = r->service.requests().size();
    EXPECT_EQ(publish(disabled["id"]), failure("Enable sharing for this source before publishing."));
    EXPECT_EQ(publish(upper(fresh["id"])), failure("This publication source is unavailable."));
    EXPECT_EQ(r->service.requests().size(), after_save);
    EXPECT_GT(after_save, requests);

    // A worktree listed under another path than the saved one.
    repositories::RepositoryView moved = scanned;
    for (auto& entry : moved.discovery->repositories)
        if (entry.worktree_id == worktree) entry.path += "-moved";
    ASSERT_TRUE(repositories::save(r->directory.path(), moved));
    EXPECT_EQ(publish(fresh["id"]),
              failure("The local worktree location changed. Review its source before sharing."));
}

// A publication confirmed at the service whose source then cannot be saved: the save's
// sentence answers, the source keeps its last head, and the service applied it once.
TEST_F(Publication, APublicationTheServiceDidNotConfirmIsRecordedOnItsSource) {
    // Never confirmed, the submission's sentence is the source's error and its last head stays;
    // the saved operation is failed when refused, pending when the read-back lags.
    const json fresh = enabled_source(kFresh, worktree, first, "manual");
    ASSERT_TRUE(fresh.contains("id")) << fresh.dump();
    // Compared only for the refused case. For the other it is enough that the answer and the
    // stored error agree.
    const std::string rejected =
        "The code review request was rejected. Refresh its task and inspect this saved operation.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* state;
    };
    // The 422 is set for a single request, so the retry and later cases are not touched by it. A
    // refusal is final and leaves a failed operation, while a command that was applied but cannot
    // be read back yet stays pending.
    const Case cases[] = {
        {"refused",
         [&] {
             r->workspace.fault("POST", "reviews/commands",
                                Reply::json(422, R"({"code":"invalid_command"})"), 1);
         },
         "failed"},
        {"applied but not yet read back", [&] { r->workspace.review_read_back_lag(1, 50); }, "pending"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file name for each case, so there is a change to publish each time.
        git.write(app_path, "case" + std::to_string(n++) + ".txt", "x\n");
        git.commit_all(app_path, c.name);
        const auto before = stored(fresh["id"])->last_head;
        // The operations from before this publication. Leaving them out below makes the state that
        // is checked that of the new one.
        std::vector<json> known;
        for (const json& item : r->call("review_operations")) known.push_back(item["operation_id"]);
        c.arrange();
        const json answered = publish(fresh["id"]);
        ASSERT_TRUE(answered.contains("failure")) << answered.dump();
        const auto source = stored(fresh["id"]);
        EXPECT_EQ(source->error, answered["failure"].get<std::string>());
        EXPECT_EQ(source->last_head, before);
        std::vector<std::string> states;
        for (const json& item : r->call("review_operations"))
            if (std::ranges::find(known, item["operation_id"]) == known.end()) states.push_back(item["state"]);
        // Comparing the whole list also shows that the attempt saved exactly one operation.
        EXPECT_EQ(states, std::vector<std::string>{c.state});
        if (std::string_view(c.state) == "failed") {
            EXPECT_EQ(answered["failure"], rejected);
        }
        r->workspace.clear_faults();
        r->workspace.clear_review_knobs();
        // A pending one is retried to its confirmation before the next case.
        if (std::string_view(c.state) == "pending") {
            // A pending operation would block the next publication for this repository.
            for (const json& item : r->call("review_operations"))
                if (item["state"] == "pending") {
                    EXPECT_EQ(r->retry(item["operation_id"])["state"], "confirmed");
                }
        }
    }
}

TEST_F(Publication, AFailedSourceSaveAfterAConfirmedPublicationAnswersTheSave) {
    const json fresh = enabled_source(kFresh, worktree, first, "manual");
    ASSERT_TRUE(fresh.contains("id")) << fresh.dump();
    git.write(app_path, "src/one.txt", "one\n");
    git.commit_all(app_path, "one");
    {
        auto coordinator = r->shell.runtime.block_on(r->shell.app->state().coordinator());
        ASSERT_TRUE(coordinator);
        auto cache = coordinator->lock_cache();
        // Temporary triggers act only on the connection that created them, so they are set on the
        // cache's own. Both writes are refused, whichever one the save uses.
        ASSERT_TRUE(cache->database.execute(
            "CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON review_sources BEGIN SELECT "
            "RAISE(ABORT, 'refused'); END; CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON "
            "review_sources BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    // The answer is the save's failure, although the service has confirmed the publication by
    // then.
    EXPECT_EQ(publish(fresh["id"]), failure(client_sentences::cache_failed));
    {
        auto coordinator = r->shell.runtime.block_on(r->shell.app->state().coordinator());
        ASSERT_TRUE(coordinator);
        auto cache = coordinator->lock_cache();
        // Removed before the next publication, which has to be able to store its result again.
        ASSERT_TRUE(cache->database.execute("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;"));
    }
    // Unchanged from when the source was enabled, since the write that would have advanced it was
    // refused.
    EXPECT_EQ(stored(fresh["id"])->last_head, first);
    std::vector<std::string> confirmed;
    for (const json& item : r->call("review_operations"))
        if (item["state"] == "confirmed" && item["request"]["repository_id"] == kFresh)
            confirmed.push_back(item["operation_id"]);
    ASSERT_EQ(confirmed.size(), 1u);
    // Guards against the failed save leading to a second submission of the same operation.
    EXPECT_EQ(r->workspace.effects(confirmed[0]), 1u);
    // The next publication finds the online head at the worktree's head.
    const json again = publish(fresh["id"]);
    // The source repairs itself: the head is found online, nothing is sent twice, and this time it
    // is recorded.
    EXPECT_EQ(again["state"], "unchanged") << again.dump();
    EXPECT_EQ(stored(fresh["id"])->last_head, head_of(app_path));
}

// The watcher's clock on a driven clock: a tick at once, then every 5 seconds, a long pass
// skipping the tick it missed.
TEST(PublicationTicks, TheFirstAtOnceThenEveryIntervalSkippingMissedOnes) {
    platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    platform::Duration now{0};
    std::vector<platform::Duration> ticks;
    // Takes the clock and the wait from outside. Waiting here only moves `now` forward, so the
    // test needs no real time and shows exactly how long each wait was.
    reviews::Ticks source(
        [&now] { return now; },
        [&now](platform::Duration wait) -> platform::Task<void> {
            now += wait;
            co_return;
        });
    const auto tick = [&] {
        runtime.block_on(source.next());
        ticks.push_back(now);
    };
    tick();
    tick();
    tick();
    // The clock goes from 10 to 17, past the tick due at 15. The next comes at 20 and not at once,
    // so a long pass is not followed by a burst.
    now += 7s;  // a pass longer than the interval
    tick();
    // From 21 the wait is 4 seconds, back on the original grid: 25 and not 26.
    now += 1s;
    tick();
    EXPECT_EQ(ticks, (std::vector<platform::Duration>{0s, 5s, 10s, 20s, 25s}));
}

// Runs the watcher one pass at a time in place of its timed loop, so a test decides what happens
// between two turns. The watcher is kept across passes.
class Watching : public Publication {
  protected:
    reviews::Watcher watcher;
    reviews::Watcher::Pass pass() { return r->shell.runtime.block_on(watcher.pass(r->shell.app)); }
};

TEST_F(Watching, SourcesAreTakenInTurnAndANewHeadIsPublishedOnItsTurn) {
    // Nothing to take yet.
    EXPECT_FALSE(pass().taken);
    // Three enabled commit sources on three worktrees, which are the ones the watcher may take.
    const json app = enabled_source(kFresh, worktree, first);
    const json lib = enabled_source(kLib, lib_worktree, "");
    const json docs = enabled_source(kDocs, docs_worktree, "");
    // Never taken: a paused commit source and an enabled manual one.
    const json paused = save({{"repositoryId", kPublished}, {"mode", "commit"}});
    const json manual = enabled_source(kPublished, lib_worktree, "", "manual", kSecondTask);
    ASSERT_TRUE(paused.contains("id") && manual.contains("id")) << paused << manual;
    std::vector<std::string> order = {app["id"], lib["id"], docs["id"]};
    // Turns go by id. The ids are not known in advance, so the expected order is sorted here and
    // not taken from the order of creation.
    std::ranges::sort(order);

    // A command holding the operation lock at every tick: nothing taken, nothing written.
    const std::int64_t before = revision();
    {
        // The watcher gives up a tick when the lock is taken, and does not wait for it. Waiting
        // would block this thread, which holds the lock until the block ends.
        auto held = r->shell.runtime.block_on(r->shell.app->state().operation_lock.lock());
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(pass().taken);
    }
    EXPECT_EQ(revision(), before);

    // Every pass stores a change (lib and docs publish their files, then new commits): each
    // source is still taken once every three ticks, in id order.
    std::vector<std::string> taken;
    for (int round = 0; round < 2; ++round) {
        for (const auto& path : {app_path, lib_path, docs_path}) {
            git.write(path, "round" + std::to_string(round) + ".txt", "r\n");
            git.commit_all(path, "round");
        }
        // Reading the value relies on each pass taking a source, which holds because three are
        // enabled and the lock is free.
        for (int i = 0; i < 3; ++i) taken.push_back(*pass().taken);
    }
    // Sources stored by a pass must not jump the queue or lose their place, so both rounds have
    // the same order.
    EXPECT_EQ(taken, (std::vector<std::string>{order[0], order[1], order[2], order[0], order[1],
                                               order[2]}));
    for (const std::string& id : order) {
        auto source = stored(id);
        ASSERT_TRUE(source);
        EXPECT_FALSE(source->error) << *source->error;
        EXPECT_EQ(source->last_head, head_of(source->path));
    }

    // An unchanged head writes nothing.
    const std::int64_t settled = revision();
    const std::size_t commands = r->posts("reviews/commands");
    // A source with nothing new still uses its turn. It is taken, but neither stored nor
    // submitted.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pass().taken);
    EXPECT_EQ(revision(), settled);
    EXPECT_EQ(r->posts("reviews/commands"), commands);

    // A replaced repository is recorded on its source at its turn, and never published.
    // Made beside the old one first, so that it cannot take over its inodes.
    const auto replacement = git.repository("project/docs-new");
    std::filesystem::remove_all(docs_path);
    // The same path now leads to a repository with another identity, which only the fingerprint
    // can reveal.
    std::filesystem::rename(replacement, docs_path);
    // Three passes cover one full round, so the docs source has its turn wherever its id falls in
    // the order.
    for (int i = 0; i < 3; ++i) (void)pass();
    EXPECT_EQ(stored(docs["id"])->error,
              std::string("The repository was replaced. Preview and configure its source again."));
    EXPECT_EQ(r->posts("reviews/commands"), commands);
}

TEST_F(Watching, ShuttingDownEndsTheWatcherBeforeTheLockAndAfterTheTurn) {
    // With the empty tree as base there is something to publish, so the last head starts out
    // empty. It would be filled if the pass went on.
    const json app = enabled_source(kFresh, worktree, "");
    ASSERT_TRUE(app.contains("id")) << app.dump();
    DesktopState& state = r->shell.app->state();

    // At step 8: the pass has taken the lock and waits for the connection's; the flag set
    // meanwhile ends it once its source is taken, before any Git or service work.
    const std::size_t requests = r->service.requests().size();
    // Holding the connection makes the pass stop just after it has taken the operation lock, a
    // point that could otherwise not be hit reliably.
    std::optional<Locked<ActiveConnection>::Access> connection = state.active_connection.try_lock();
    ASSERT_TRUE(connection);
    // Runs on another thread, because the pass blocks until the connection is let go here.
    std::future<reviews::Watcher::Pass> running =
        std::async(std::launch::async, [this] { return pass(); });
    while (!state.operation_lock.locked()) std::this_thread::sleep_for(10ms);
    // Has to be set before the connection is released, or the pass could go on to publish.
    state.shutting_down = true;
    connection.reset();
    const reviews::Watcher::Pass ended = running.get();
    EXPECT_TRUE(ended.ended);
    // The pass reports both that it ended and which source it had taken, so its stopping point is
    // known.
    EXPECT_EQ(ended.taken, app["id"].get<std::string>());
    EXPECT_EQ(r->service.requests().size(), requests);
    EXPECT_FALSE(stored(app["id"])->last_head);

    // At step 1 the lock is not even tried, and the loop ends.
    std::optional<platform::FairMutex::Guard> held = state.operation_lock.try_lock();
    ASSERT_TRUE(held);
    const reviews::Watcher::Pass first_step = pass();
    EXPECT_TRUE(first_step.ended);
    EXPECT_FALSE(first_step.taken);
    held.reset();
    // Counts the waits, so a loop that slept before it noticed the flag would show.
    int slept = 0;
    reviews::Ticks ticks([] { return platform::Duration{0}; },
                         [&slept](platform::Duration) -> platform::Task<void> {
                             ++slept;
                             co_return;
                         });
    // Returns only when the loop ends. A watcher that missed the flag would hang here.
    r->shell.runtime.block_on(reviews::watch(r->shell.app, std::move(ticks)));
    EXPECT_EQ(slept, 0);
    // Lowered again before the fixture takes the shell down.
    state.shutting_down = false;
}

}  // namespace
}  // namespace torvi::shell::publication_test
