/*
 * Checks how a Coordinator saves, lists and removes review sources in its cache, and how each
 * outcome shows in the view's review_revision. The fixture opens a new coordinator for a test;
 * source(n) supplies valid records whose ids do not clash, and outcome() turns a result into text
 * so that success and refusal compare alike. Tests note the revision, or a dump of the tables,
 * before a call and compare it afterwards. To set up altered rows, failing writes or a revoked
 * connection, they reach beneath the public calls through lock_cache().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/cache_file.h"
#include "torvi/json/record.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::sources_test {
namespace {

using testing::CacheFile;
using testing::dump_tables;

// Puts n into the first eight hex digits: uuid_of(0x101) gives
// 00000101-0000-4000-8000-00000000000a. The text has 36 characters, and the terminating zero fills
// the 37th byte. The final "a" matters: it gives the id a letter, so that changing its case
// changes the text.
std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-00000000000a", n);
    return text;
}

// Returns an equal record for equal n, so a test can call it again instead of keeping a copy. The
// offsets keep the four ids in separate ranges while n stays below 256: source(1) has id 00000101,
// task 00000201, repository 00000301 and worktree 00000401. Different n therefore share no task,
// repository or worktree and cannot conflict until a test makes them. The fields last_head and
// error stay unset.
ReviewSource source(int n) {
    ReviewSource made;
    made.id = uuid_of(0x100 + n);
    made.task_id = uuid_of(0x200 + n);
    made.repository_id = uuid_of(0x300 + n);
    made.repository_key = "github.com/acme/app-" + std::to_string(n);
    made.repository_name = "app";
    made.worktree_id = uuid_of(0x400 + n);
    made.worktree_name = "app";
    made.path = "/home/ada/src/app-" + std::to_string(n);
    made.base_revision = std::string(40, 'a');
    made.identity_fingerprint = "f";
    made.mode = "commit";
    made.enabled = true;
    return made;
}

std::string outcome(const std::expected<ReviewSource, ClientError>& saved) {
    return saved ? "saved" : saved.error().sentence();
}
// For calls that return no value, such as a removal. Success still reads "saved", so a removal
// that found nothing to delete gives "saved" as well.
std::string outcome(const std::expected<void, ClientError>& done) {
    return done ? "saved" : done.error().sentence();
}

class Sources : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference the
    // optional coordinator without checking it.
    void SetUp() override {
        auto opened = Coordinator::open(
            file.path(), Profile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                                 "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                                 "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')});
        ASSERT_TRUE(opened.has_value()) << opened.error();
        coordinator.emplace(std::move(*opened));
    }
    std::int64_t revision() const { return coordinator->view()->review_revision; }
    // A failed listing is recorded as a test failure before it falls back to an empty list;
    // otherwise a test that expects no ids would pass on an error.
    std::vector<std::string> listed_ids() const {
        std::vector<std::string> ids;
        auto listed = coordinator->review_sources();
        EXPECT_TRUE(listed.has_value());
        for (const ReviewSource& s : listed.value_or(std::vector<ReviewSource>{}))
            ids.push_back(s.id);
        return ids;
    }
    // The handle from lock_cache() lasts only for this one expression, so the cache is free again
    // for the next coordinator call. A failed assertion leaves this helper but not the test that
    // called it.
    void execute(const std::string& sql) {
        ASSERT_TRUE(coordinator->lock_cache()->database.execute(sql).has_value()) << sql;
    }

    // Declared before the coordinator, hence destroyed after it: the cache file outlives its user.
    CacheFile file;
    std::optional<Coordinator> coordinator;
};

// Each case bends one field of a valid source, with limits tested in pairs: "/" plus 4095 bytes
// makes a path of 4096 and is accepted, one byte more is refused. Modes and revisions must match
// exactly, in lower case and without padding.
TEST_F(Sources, EachFieldRuleAtItsLimitAndOnePast) {
    struct Case {
        const char* what;
        std::function<void(ReviewSource&)> change;
        bool saved;
    } cases[] = {
        {"as made", [](ReviewSource&) {}, true},
        {"path of 4096 bytes", [](ReviewSource& s) { s.path = "/" + std::string(4095, 'p'); },
         true},
        {"path of 4097 bytes", [](ReviewSource& s) { s.path = "/" + std::string(4096, 'p'); },
         false},
        {"relative path", [](ReviewSource& s) { s.path = "home/ada"; }, false},
        {"empty path", [](ReviewSource& s) { s.path = ""; }, false},
        {"repository name of 160",
         [](ReviewSource& s) { s.repository_name = std::string(160, 'r'); }, true},
        {"repository name of 161",
         [](ReviewSource& s) { s.repository_name = std::string(161, 'r'); }, false},
        {"worktree name of 1024", [](ReviewSource& s) { s.worktree_name = std::string(1024, 'w'); },
         true},
        {"worktree name of 1025", [](ReviewSource& s) { s.worktree_name = std::string(1025, 'w'); },
         false},
        {"manual", [](ReviewSource& s) { s.mode = "manual"; }, true},
        {"Commit", [](ReviewSource& s) { s.mode = "Commit"; }, false},
        {"commit and a space", [](ReviewSource& s) { s.mode = "commit "; }, false},
        {"64-digit base", [](ReviewSource& s) { s.base_revision = std::string(64, '0'); }, true},
        {"upper-case base", [](ReviewSource& s) { s.base_revision = std::string(40, 'A'); }, false},
        {"39-digit base", [](ReviewSource& s) { s.base_revision = std::string(39, 'a'); }, false},
        {"valid last head", [](ReviewSource& s) { s.last_head = std::string(40, 'b'); }, true},
        {"invalid last head", [](ReviewSource& s) { s.last_head = "HEAD"; }, false},
        {"braced upper-case ids",
         [](ReviewSource& s) {
             // Both spellings are accepted, and the comparison of the saved record with the
             // candidate shows that they are not rewritten to a common form.
             s.id = "{9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9}";
             s.worktree_id = "urn:uuid:9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c8";
         },
         true},
        {"bad id", [](ReviewSource& s) { s.id = "source-1"; }, false},
        {"bad task", [](ReviewSource& s) { s.task_id.pop_back(); }, false},
        {"bad repository", [](ReviewSource& s) { s.repository_id = ""; }, false},
        {"bad worktree", [](ReviewSource& s) { s.worktree_id += "0"; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for every case, so one case's change cannot leak into the next.
        ReviewSource candidate = source(1);
        c.change(candidate);
        // A fresh id and worktree for each accepted case keeps them apart.
        ASSERT_TRUE(coordinator->remove_review_source(source(1).id).has_value());
        // The accepted cases store under one of these two ids. Removing an id that is not stored
        // succeeds, so both removals can run before any case, the first included.
        ASSERT_TRUE(coordinator->remove_review_source("{9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9}"));
        // Read after the removals, because deleting a stored row raises the revision too.
        const std::int64_t before = revision();
        auto saved = coordinator->save_review_source(candidate);
        EXPECT_EQ(outcome(saved), c.saved ? "saved" : std::string(sentences::unsupported_data))
            << c.what;
        if (saved) {
            EXPECT_EQ(*saved, candidate) << c.what;
            EXPECT_EQ(revision(), before + 1) << c.what;
            EXPECT_EQ(coordinator->review_sources(), std::vector<ReviewSource>{candidate})
                << c.what;
        } else {
            // A refusal must leave neither a row nor a new revision.
            EXPECT_EQ(revision(), before) << c.what;
            EXPECT_EQ(listed_ids(), std::vector<std::string>{}) << c.what;
        }
    }
}

TEST_F(Sources, ThirtyTwoSourcesRefuseANewOneButTakeAChangeOfOne) {
    // Fills the cache with n from 0 to 31, so source(32) below would be the 33rd.
    for (int n = 0; n < 32; ++n)
        ASSERT_EQ(outcome(coordinator->save_review_source(source(n))), "saved");
    const std::int64_t full = revision();
    EXPECT_EQ(outcome(coordinator->save_review_source(source(32))),
              sentences::publication_sources_full);
    EXPECT_EQ(revision(), full);
    // Same id as a stored row, so the count stays at 32 and the limit does not apply. The changed
    // row also moves to the end of the listing.
    ReviewSource changed = source(7);
    changed.enabled = false;
    EXPECT_EQ(outcome(coordinator->save_review_source(changed)), "saved");
    EXPECT_EQ(revision(), full + 1);
    EXPECT_EQ(listed_ids().size(), 32u);
    EXPECT_EQ(listed_ids().back(), changed.id);
}

// Two rules are told apart here. A task and repository pair may occur once, whatever the mode or
// enabled flag. A worktree may be shared unless both sources are enabled and in commit mode.
TEST_F(Sources, ConflictsBetweenSourcesAndTheirExceptions) {
    const ReviewSource stored = source(1);
    ASSERT_EQ(outcome(coordinator->save_review_source(stored)), "saved");
    const std::string conflict(sentences::publication_source_conflict);
    struct Case {
        const char* what;
        std::function<void(ReviewSource&)> change;
        std::string expected;
    } cases[] = {
        {"same task and repository, manual and off",
         [&](ReviewSource& s) {
             // Manual and off would lift the worktree rule, but they do not lift this one.
             s.task_id = stored.task_id;
             s.repository_id = stored.repository_id;
             s.mode = "manual";
             s.enabled = false;
         },
         conflict},
        {"same worktree, both enabled commit",
         [&](ReviewSource& s) { s.worktree_id = stored.worktree_id; }, conflict},
        {"same worktree, the new one manual",
         [&](ReviewSource& s) {
             s.worktree_id = stored.worktree_id;
             s.mode = "manual";
         },
         "saved"},
        {"same worktree, the new one off",
         [&](ReviewSource& s) {
             // Off is enough by itself, even though the mode is still commit.
             s.worktree_id = stored.worktree_id;
             s.enabled = false;
         },
         "saved"},
        {"same task, another repository", [&](ReviewSource& s) { s.task_id = stored.task_id; },
         "saved"},
        {"worktree id compared as text",
         [&](ReviewSource& s) {
             s.worktree_id = stored.worktree_id;
             // Only the last digit is a letter, so "...0a" becomes "...0A". That is the same UUID
             // but a different text, and no conflict is found.
             for (char& c : s.worktree_id) c = static_cast<char>(std::toupper(c));
         },
         "saved"},
    };
    // The six cases use sources 10 to 15, clear of the stored source(1) and of source(20) below.
    int n = 10;
    for (const Case& c : cases) {
        ReviewSource candidate = source(n++);
        c.change(candidate);
        EXPECT_EQ(outcome(coordinator->save_review_source(candidate)), c.expected) << c.what;
        if (c.expected == "saved") {
            // Removed again so that the next case can only conflict with the stored source.
            ASSERT_TRUE(coordinator->remove_review_source(candidate.id));
        }
    }
    // The stored one being manual lets a commit source share its worktree.
    ReviewSource manual = stored;
    // Saving under the stored id replaces that row; a source does not conflict with its own
    // earlier form.
    manual.mode = "manual";
    ASSERT_EQ(outcome(coordinator->save_review_source(manual)), "saved");
    ReviewSource sharing = source(20);
    sharing.worktree_id = stored.worktree_id;
    EXPECT_EQ(outcome(coordinator->save_review_source(sharing)), "saved");
}

TEST_F(Sources, IdsAreKeptAsGivenAndComparedAsText) {
    ReviewSource upper = source(1);
    upper.id = "9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9";
    ASSERT_EQ(outcome(coordinator->save_review_source(upper)), "saved");
    EXPECT_EQ(listed_ids(), std::vector<std::string>{upper.id});
    ReviewSource lower = upper;
    // The same UUID in lower case, with the task and repository still copied from the stored
    // source. Were the ids taken as equal, this would be an update and succeed; as text they
    // differ, so it is a second source for the same pair and conflicts.
    lower.id = "9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9";
    EXPECT_EQ(outcome(coordinator->save_review_source(lower)),
              sentences::publication_source_conflict);
    const std::int64_t before = revision();
    // Succeeds without deleting anything, since no stored id has this exact text.
    EXPECT_EQ(outcome(coordinator->remove_review_source(lower.id)), "saved");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{upper.id});
    EXPECT_EQ(outcome(coordinator->remove_review_source(upper.id)), "saved");
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

TEST_F(Sources, ASaveMovesTheSourceToTheEndAndOnlyAChangeRaisesTheRevision) {
    for (int n : {1, 2, 3}) ASSERT_TRUE(coordinator->save_review_source(source(n)));
    const std::int64_t before = revision();
    // A new cache starts at 0 and each of the three saves added one.
    EXPECT_EQ(before, 3);

    const std::string dump = dump_tables(coordinator->lock_cache()->database);
    // An identical save writes nothing: the dump, the revision and the order all stay, with source
    // 1 still first.
    ASSERT_TRUE(coordinator->save_review_source(source(1)));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(dump_tables(coordinator->lock_cache()->database), dump);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{source(1).id, source(2).id, source(3).id}));

    ReviewSource failed = source(1);
    // One differing field makes it a change, so the order turns from 1, 2, 3 into 2, 3, 1.
    failed.error = "The last publication failed.";
    ASSERT_TRUE(coordinator->save_review_source(failed));
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{source(2).id, source(3).id, source(1).id}));
    EXPECT_EQ(coordinator->review_sources()->back(), failed);
}

TEST_F(Sources, StoredValuesReadStrictlyAndAMissingFingerprintAsEmpty) {
    ReviewSource stored = source(1);
    ASSERT_TRUE(coordinator->save_review_source(stored));
    auto value = torvi::json::to_value(stored);
    // The twelve members that source() sets, plus last_head and error, which are written as null
    // rather than left out.
    EXPECT_EQ(value.size(), 14u);
    EXPECT_TRUE(value.at("last_head").is_null());
    // The text form puts id first; sorted by name it would begin with base_revision.
    EXPECT_EQ(torvi::json::to_text(stored).substr(0, 7), R"({"id":")");

    execute(
        "UPDATE review_sources SET value=json_remove(value,'$.identity_fingerprint',"
        "'$.last_head')");
    // A missing fingerprint reads as empty. The removed last_head was null already, so its absence
    // changes nothing in the record.
    stored.identity_fingerprint.clear();
    EXPECT_EQ(coordinator->review_sources(), std::vector<ReviewSource>{stored});

    ASSERT_TRUE(coordinator->save_review_source(source(2)));
    // Spoils only the second row. The first is still readable, yet the whole listing fails, and so
    // does saving an unrelated source.
    execute("UPDATE review_sources SET value=json_set(value,'$.extra',1) WHERE id='" +
            source(2).id + "'");
    auto listed = coordinator->review_sources();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().sentence(), sentences::cache_failed);
    EXPECT_EQ(outcome(coordinator->save_review_source(source(3))), sentences::cache_failed);
}

TEST_F(Sources, RemovalChecksItsIdentifierFirst) {
    ASSERT_TRUE(coordinator->save_review_source(source(1)));
    const std::int64_t before = revision();
    EXPECT_EQ(outcome(coordinator->remove_review_source("not a uuid")),
              sentences::unsupported_data);
    // A well-formed id that is not stored counts as success and leaves the revision alone.
    EXPECT_EQ(outcome(coordinator->remove_review_source(source(9).id)), "saved");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(outcome(coordinator->remove_review_source(source(1).id)), "saved");
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

TEST_F(Sources, RevokedAccessRefusesAllThree) {
    ASSERT_TRUE(coordinator->save_review_source(source(1)));
    {
        // The view is const behind a shared pointer, so it is copied, edited and swapped in. This
        // bypasses save() and changes memory only. The enclosing block gives the lock back before
        // the next coordinator call.
        auto cache = coordinator->lock_cache();
        ClientView view = *cache->view;
        view.connection = "unauthorized";
        cache->view = std::make_shared<const ClientView>(std::move(view));
    }
    const std::string dump = dump_tables(coordinator->lock_cache()->database);
    EXPECT_EQ(outcome(coordinator->release_access()), sentences::access_revoked);
    auto listed = coordinator->review_sources();
    EXPECT_EQ(listed ? "listed" : listed.error().sentence(), sentences::access_revoked);
    EXPECT_EQ(outcome(coordinator->save_review_source(source(2))), sentences::access_revoked);
    EXPECT_EQ(outcome(coordinator->remove_review_source(source(1).id)), sentences::access_revoked);
    EXPECT_EQ(dump_tables(coordinator->lock_cache()->database), dump);
    // Removal checks its identifier before access.
    EXPECT_EQ(outcome(coordinator->remove_review_source("x")), sentences::unsupported_data);

    // Only that exact status refuses.
    for (const char* status : {"offline", "error", "Unauthorized", "online"}) {
        {
            auto cache = coordinator->lock_cache();
            ClientView view = *cache->view;
            view.connection = status;
            cache->view = std::make_shared<const ClientView>(std::move(view));
        }
        EXPECT_EQ(outcome(coordinator->release_access()), "saved") << status;
        // The source saved at the start is listed again once the status changes, so the refusal
        // lasts only as long as the status.
        EXPECT_EQ(listed_ids().size(), 1u) << status;
    }
}

TEST_F(Sources, AFailedViewSaveLeavesNeitherTheRowNorANewRevision) {
    ASSERT_TRUE(coordinator->save_review_source(source(1)));
    // Refuses both UPDATE and INSERT, so the view cannot be written by either statement.
    execute(
        "CREATE TRIGGER refuse_view BEFORE UPDATE ON canonical BEGIN SELECT "
        "RAISE(ABORT,'refused'); END; CREATE TRIGGER refuse_new_view BEFORE INSERT ON "
        "canonical BEGIN SELECT RAISE(ABORT,'refused'); END");
    const std::string dump = dump_tables(coordinator->lock_cache()->database);
    const std::int64_t before = revision();
    // Subscribed after the first save, so it can only report changes made from here on.
    auto watcher = coordinator->subscribe();

    EXPECT_EQ(outcome(coordinator->save_review_source(source(2))), sentences::cache_failed);
    ReviewSource changed = source(1);
    changed.enabled = false;
    EXPECT_EQ(outcome(coordinator->save_review_source(changed)), sentences::cache_failed);
    // Together with the two saves above, this covers a new row, a changed row and a deleted one.
    // Each must be undone when the view that belongs to it cannot be stored.
    EXPECT_EQ(outcome(coordinator->remove_review_source(source(1).id)), sentences::cache_failed);

    EXPECT_EQ(dump_tables(coordinator->lock_cache()->database), dump);
    EXPECT_EQ(revision(), before);
    EXPECT_FALSE(watcher.has_changed());

    // With the triggers gone the same save succeeds, which shows that the failures left the
    // coordinator usable.
    execute("DROP TRIGGER refuse_view; DROP TRIGGER refuse_new_view");
    EXPECT_EQ(outcome(coordinator->save_review_source(source(2))), "saved");
    EXPECT_EQ(revision(), before + 1);
    EXPECT_TRUE(watcher.has_changed());
}

TEST_F(Sources, TheRevisionStopsAtTheLargestValue) {
    {
        auto cache = coordinator->lock_cache();
        ClientView view = *cache->view;
        // One below the maximum: the first save reaches it, and the second is stored while the
        // revision stays there instead of overflowing.
        view.review_revision = std::numeric_limits<std::int64_t>::max() - 1;
        ASSERT_TRUE(coordinator->save(cache, std::move(view)));
    }
    ASSERT_TRUE(coordinator->save_review_source(source(1)));
    EXPECT_EQ(revision(), std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(coordinator->save_review_source(source(2)));
    EXPECT_EQ(revision(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace torvi_client::reviews::sources_test
