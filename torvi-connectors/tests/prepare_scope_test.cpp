// Preparing connections over real repositories and worktrees, and ending
// them on this device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/uuid/uuid.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace torvi_connectors::testing::prepare_scope_test {
namespace {

using torvi::testing::kUserId;
using torvi::testing::ViewBuilder;
namespace rows = torvi::testing::rows;

// Ids are written as full lower-case UUIDs because preparation refuses a worktree id or a group id
// of another shape. kTask and kOtherTask differ in the last digit alone and stand for two
// destinations of the same user.
constexpr const char* kTask = "7d2c9f10-4b3a-4e5f-8a6b-1c2d3e4f5a01";
constexpr const char* kOtherTask = "7d2c9f10-4b3a-4e5f-8a6b-1c2d3e4f5a02";
constexpr const char* kGroup = "5e0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a22";
constexpr const char* kTreeA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kTreeB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kSession = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr const char* kBinding = "b1b1b1b1-0000-4000-8000-000000000001";
constexpr const char* kResume = "resumed-conversation";

// Pads n with zeros to twelve digits, so record_id(7) ends in 000000000007 and has the 36
// characters of a UUID. The digits are decimal, so a result cannot equal kTreeA or kTreeB, which
// end in a letter.
std::string record_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

// Gives each test a repository, a worktree linked to it and an online view, then builds inputs
// that differ from a valid request in one respect. Tests seed stored records before opening an
// engine, and read results back through StoreFile as well as from the engine, so that what is in
// memory and what is on disk are both checked.
class PrepareTest : public EngineTest {
  protected:
    // The base fixture is set up first because client_ is used here. The linked worktree is made
    // from repository_, so the repository has to exist before it.
    void SetUp() override {
        EngineTest::SetUp();
        repository_ = git_.repository("main");
        linked_ = git_.worktree(repository_, "linked", "feature");
        client_->set_view(online().build());
    }

    // Online, groups announced, with both tasks assigned to this user.
    static ViewBuilder online() {
        ViewBuilder view;
        view.task(rows::task(kTask, kUserId)).task(rows::task(kOtherTask, kUserId));
        return view;
    }

    // The smallest request that is accepted: a task, a known provider and one worktree, with no
    // resume id, session folder or replace id. Tests change a copy of it.
    PreparationInput task_input() const {
        PreparationInput input;
        input.task_id = kTask;
        input.provider = "claude_code";
        input.worktrees = {{kTreeA, repository_.string()}};
        return input;
    }

    // A request names either a task or a group, so the task id is emptied before the group id is
    // set.
    PreparationInput group_input() const {
        PreparationInput input = task_input();
        input.task_id.clear();
        input.group_id = kGroup;
        return input;
    }

    // Opens an engine for this one request and drops it on return, passing on an error from
    // opening. Tests that need the engine's list afterwards, or several requests against one
    // engine, call open() themselves.
    ConnectorResult<PreparedConnection> prepare(const PreparationInput& input) {
        auto engine = open();
        if (!engine) return std::unexpected(engine.error());
        return engine->prepare_scope(input);
    }

    // A stored connection of the resumed conversation, registered as kSession
    // with kBinding and the given state.
    Record resumed_record(int n, const std::string& task, const std::string& state) const {
        // Dated ten before kNow, with an expiry far ahead of it, so the passing of time does not
        // end the connection and the given state is what counts.
        Record record = torvi::testing::task_record(record_id(n), task, kNow - 10,
                                                    repository_.string());
        record.view.worktree_ids = {kTreeA};
        record.worktrees = {{kTreeA, repository_.string()}};
        // The conversation id goes into the view and into the private part of the record, matching
        // what a resumed connection holds in both places.
        record.view.provider_session_id = kResume;
        record.view.session_id = kSession;
        record.binding_id = kBinding;
        // Generation 3 is the number the binding rows of the moving tests carry, and it comes back
        // in the expected predecessor.
        record.view.binding_generation = 3;
        record.provider_session = kResume;
        record.expires = kNow + 80'000;
        record.view.state = state;
        return record;
    }

    torvi::testing::GitFixture git_;
    fs::path repository_;
    fs::path linked_;
};

TEST_F(PrepareTest, APreparedConnectionIsStoredWithItsPrivateCredentialFile) {
    // Generation 7 has no other source in this test, so finding it in the stored record shows that
    // it came from this row.
    client_->set_view(online().binding(rows::binding(kBinding, kTask, kSession, 7, {})).build());
    PreparationInput input = task_input();
    // The given paths resolve: a link to the repository and a linked worktree.
    fs::create_directory_symlink(repository_, root_ / "link");
    // Neither path is in its resolved form: one goes through a symlink, the other ends in "/.".
    // The checks below expect the plain paths of the repository and the linked worktree in the
    // stored record.
    input.worktrees = {{kTreeA, (root_ / "link").string()}, {kTreeB, linked_.string() + "/."}};

    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    // Subscribing before the preparation makes has_changed() speak of that preparation and not of
    // an earlier change.
    auto receiver = engine->subscribe();
    auto prepared = engine->prepare_scope(input);
    ASSERT_TRUE(prepared) << prepared.error();

    const ConnectionView& view = prepared->view;
    EXPECT_EQ(view.id.size(), 36u);
    // canonical() gives back the normal spelling of a UUID. The empty fallback makes a text that
    // does not parse unequal to the id, so the check fails instead of throwing.
    EXPECT_EQ(view.id, torvi::uuid::canonical(view.id).value_or("")) << "lower-case text";
    // Index 14 is the version digit: eight characters, a dash, four characters and a dash come
    // before it.
    EXPECT_EQ(view.id[14], '4');
    EXPECT_EQ(view.task_id, kTask);
    EXPECT_EQ(view.group_id, std::nullopt);
    EXPECT_EQ(view.state, "awaiting_session");
    EXPECT_EQ(view.worktree_ids, (std::vector<std::string>{kTreeA, kTreeB}));
    // Without a session folder in the request, the session starts in the first worktree, given
    // here by its resolved path.
    EXPECT_EQ(view.session_cwd, repository_.string());
    EXPECT_EQ(view.provider_session_id, std::nullopt);
    EXPECT_EQ(view.session_id, std::nullopt);
    EXPECT_EQ(view.pending_receipts, 0u);
    EXPECT_EQ(prepared->credential, directory_ / (view.id + ".json"));
    EXPECT_TRUE(receiver.has_changed()) << "the new list was published";
    EXPECT_EQ(receiver.value(), std::vector<ConnectionView>{view});

    // The store is read through a handle of its own while the engine is still open, so the record
    // must already have been written when prepare_scope returned.
    auto stored = StoreFile(store_path()).records();
    ASSERT_EQ(stored.size(), 1u);
    const Record& record = stored.front();
    EXPECT_EQ(record.view, view);
    EXPECT_EQ(record.worktrees, (std::vector<WorktreeContext>{{kTreeA, repository_.string()},
                                                              {kTreeB, linked_.string()}}));
    EXPECT_EQ(record.expected_generation, 7) << "from the task's first binding row";
    EXPECT_EQ(record.created, kNow);
    // A connection waiting for its session gets 600 from its creation time, much less than the
    // 80'000 that resumed_record sets.
    EXPECT_EQ(record.expires, kNow + 600);
    EXPECT_EQ(record.replaces, std::nullopt);
    EXPECT_EQ(record.predecessor, std::nullopt);
    // Sixty-four hexadecimal digits spell 32 bytes. The size is asserted first, since an empty
    // text would pass the search for foreign characters.
    ASSERT_EQ(record.capability.size(), 64u);
    EXPECT_EQ(record.capability.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The file holds the capability in plain text, so its mode lets the owner read and write it
    // and gives group and others nothing.
    EXPECT_EQ(mode_of(prepared->credential), 0600);
    // The whole text is compared, which fixes the order of the two keys and the absence of spaces
    // and of a closing newline.
    EXPECT_EQ(read_file(prepared->credential),
              R"({"capability":")" + record.capability + R"(","socket_path":")" +
                  engine->socket_path().string() + R"("})");

    // A second one draws its own id and capability.
    auto second = engine->prepare_scope(group_input());
    ASSERT_TRUE(second) << second.error();
    // The group request does not conflict with the live task connection, so both records stay, and
    // back() is the newer one.
    EXPECT_NE(second->view.id, view.id);
    EXPECT_NE(StoreFile(store_path()).records().back().capability, record.capability);
}

TEST_F(PrepareTest, TheExpectedGenerationIsZeroWithoutAnIntegerOnTheFirstBindingRow) {
    auto fraction = rows::binding(kBinding, kTask, kSession, 2, {});
    // The row is otherwise usable. A fraction has to count as no integer and give 0, and must not
    // be cut down to 2.
    fraction["generation"] = 2.5;
    // The first view has no binding row at all, the second has one whose generation is not an
    // integer. Both have to end at 0.
    for (const auto& view : {online().build(), online().binding(fraction).build()}) {
        client_->set_view(view);
        // Starting from an empty directory keeps the first round's connection out of the second.
        // Otherwise front() would read the older record, and the request would meet a live
        // connection of the same task.
        fs::remove_all(directory_);
        ASSERT_TRUE(prepare(task_input()));
        EXPECT_EQ(StoreFile(store_path()).records().front().expected_generation, 0);
    }
}

TEST_F(PrepareTest, RequestsThatNameNoUsableScopeAreRefused) {
    const fs::path plain = git_.root() / "plain";
    // This folder exists and resolves, so what gets it refused is the lack of .git. The missing
    // folder in the cases below is a path under it.
    fs::create_directories(plain);
    std::vector<WorktreeContext> many;
    // Each entry has its own valid id, record_id(100) to record_id(132), so the number of
    // worktrees is at fault and not a repeated id.
    for (int i = 0; i < 33; ++i) many.push_back({record_id(100 + i), repository_.string()});

    // change spoils a fresh valid input. An empty view means the default online one, so a case
    // sets either the request or the view wrong unless it needs both.
    struct Case {
        const char* name;
        std::function<void(PreparationInput&)> change;
        std::optional<ViewBuilder> view;
        std::string_view sentence;
    };
    // Built from a bare builder, since online() already holds a row that assigns kTask to this
    // user.
    ViewBuilder reassigned;
    reassigned.task(rows::task(kTask, "someone-else"));
    auto no_groups = online();
    // Version 0 means that groups are not announced. The id of the group in that case is valid, so
    // the refusal comes from the view.
    no_groups.group_connection_version(0);
    auto offline = online();
    offline.connection("offline");
    // Two answers are told apart: a request malformed in provider or worktrees is invalid, while a
    // destination the view does not offer is not authorized. A group id that is no UUID belongs to
    // the second kind, although it is malformed too.
    const Case cases[] = {
        {"an unknown provider", [](auto& i) { i.provider = "claude"; }, {}, sentences::invalid_request},
        {"no worktree", [](auto& i) { i.worktrees.clear(); }, {}, sentences::invalid_request},
        {"33 worktrees", [&](auto& i) { i.worktrees = many; }, {}, sentences::invalid_request},
        {"a repeated worktree",
         [&](auto& i) { i.worktrees.push_back({kTreeA, linked_.string()}); }, {},
         sentences::invalid_request},
        {"a worktree id that is no UUID", [](auto& i) { i.worktrees[0].worktree_id = "tree"; }, {},
         sentences::invalid_request},
        {"a folder without .git", [&](auto& i) { i.worktrees[0].path = plain.string(); }, {},
         sentences::invalid_request},
        {"a missing folder", [&](auto& i) { i.worktrees[0].path = (plain / "gone").string(); },
         {}, sentences::invalid_request},
        {"offline", [](auto&) {}, offline, sentences::not_authorized},
        {"another user's task", [](auto&) {}, reassigned, sentences::not_authorized},
        {"a task missing from the view", [](auto& i) { i.task_id = record_id(9); }, {},
         sentences::not_authorized},
        {"a group while groups are not announced",
         [](auto& i) {
             i.task_id.clear();
             i.group_id = kGroup;
         }, no_groups,
         sentences::not_authorized},
        {"a group id that is no UUID",
         [](auto& i) {
             i.task_id.clear();
             i.group_id = "group";
         },
         online().group_connection_version(1), sentences::not_authorized},
    };
    // One engine serves all cases. That works because a refusal leaves nothing behind that the
    // next case could run into, which the checks after the loop confirm.
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view is set anew in each round, so the offline or reassigned view of one case does
        // not carry over to the next.
        client_->set_view((c.view ? *c.view : online().group_connection_version(1)).build());
        PreparationInput input = task_input();
        c.change(input);
        auto prepared = engine->prepare_scope(input);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().sentence(), c.sentence);
    }
    EXPECT_TRUE(StoreFile(store_path()).records().empty());
    // SQLite may keep companion files beside the database under the same leading name, so a prefix
    // is compared. A credential file left by a refusal would begin with a connection id and fail
    // here.
    for (const auto& name : torvi::testing::names_in(directory_))
        EXPECT_TRUE(name.starts_with("connections.sqlite")) << name << ": nothing but the store";
}

TEST_F(PrepareTest, TheResumeIdAndTheSessionFolderFollowTheirRules) {
    // A folder holding both worktrees outside every repository, one inside
    // another repository, and a file.
    const fs::path outer = git_.repository("outer");
    // The nested repository lies in a plain folder of the outer one. That folder contains a
    // selected worktree and still belongs to a repository that was not selected.
    const fs::path nested = git_.repository("outer/group/nested");
    const fs::path inside_outer = outer / "group";
    const fs::path file = repository_ / "README";
    const fs::path subfolder = repository_ / "src";
    fs::create_directories(subfolder);

    // A case with cwd is accepted and has no sentence. One without cwd is refused with the given
    // sentence.
    struct Case {
        const char* name;
        std::optional<std::string> resume_id;
        std::optional<std::string> folder;
        std::vector<WorktreeContext> worktrees;
        std::optional<std::string> cwd;  // the accepted session folder
        std::string_view sentence;
    };
    const std::vector<WorktreeContext> main_tree{{kTreeA, repository_.string()}};
    const std::vector<WorktreeContext> both{{kTreeA, repository_.string()},
                                            {kTreeB, linked_.string()}};
    // A resume id may have 256 bytes and not 257, and may not be blank or hold a tab. A session
    // folder needs a resume id, even when it is the worktree itself. It may lie inside a selected
    // worktree, or contain selected ones if it is itself outside every repository. A path that
    // does not resolve makes the request invalid, while an existing but unsuitable one gets the
    // folder sentence.
    const Case cases[] = {
        {"no resume id: the first worktree", {}, {}, both, repository_.string(), {}},
        {"a folder without a resume id", {}, repository_.string(), main_tree, {},
         sentences::invalid_request},
        {"a resume id of 256 bytes", std::string(256, 'r'), {}, main_tree, repository_.string(),
         {}},
        {"a resume id of 257 bytes", std::string(257, 'r'), {}, main_tree, {},
         sentences::invalid_request},
        {"a blank resume id", " \t ", {}, main_tree, {}, sentences::invalid_request},
        {"a resume id with a tab", "a\tb", {}, main_tree, {}, sentences::invalid_request},
        {"a subfolder of a worktree", kResume, subfolder.string(), main_tree, subfolder.string(),
         {}},
        {"the parent of both outside every repository", kResume, git_.root().string(), both,
         git_.root().string(), {}},
        {"a parent inside another repository", kResume, inside_outer.string(),
         {{kTreeA, nested.string()}}, {}, sentences::session_folder},
        {"a folder holding no selected worktree", kResume, (git_.root() / "outer").string(),
         main_tree, {}, sentences::session_folder},
        {"a file", kResume, file.string(), main_tree, {}, sentences::session_folder},
        {"a folder that does not resolve", kResume, (git_.root() / "gone").string(), main_tree,
         {}, sentences::invalid_request},
    };
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationInput input = task_input();
        input.task_id = kOtherTask;  // a task of its own, so no case conflicts with another
        input.resume_id = c.resume_id;
        input.session_folder = c.folder;
        input.worktrees = c.worktrees;
        auto prepared = engine->prepare_scope(input);
        // The optional decides which outcome is expected. Comparing it with session_cwd below
        // compares the path it holds.
        if (c.cwd) {
            ASSERT_TRUE(prepared) << prepared.error();
            EXPECT_EQ(prepared->view.session_cwd, c.cwd);
            EXPECT_EQ(prepared->view.provider_session_id, c.resume_id);
            // Out of the way of the next case.
            ASSERT_TRUE(engine->disconnect(prepared->view.id));
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().sentence(), c.sentence);
        }
    }
}

TEST_F(PrepareTest, ConflictsAreResolvedOnlyByTheirRules) {
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    // This connection stays live after the second preparation, which is what brings the task to
    // two live ones further down.
    auto first = engine->prepare_scope(task_input());
    ASSERT_TRUE(first) << first.error();

    // A plain second preparation for the task replaces the first on its own.
    auto second = engine->prepare_scope(task_input());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(StoreFile(store_path()).records().back().replaces, first->view.id);

    // Two live ones for the task now: nothing gets through, named or not.
    PreparationInput named = task_input();
    // Naming the newer of the two is not enough, since the older one would still be in the way.
    named.replace_connection_id = second->view.id;
    for (const auto& input : {task_input(), named}) {
        auto refused = engine->prepare_scope(input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence(), sentences::active_connection);
    }
    // Ending the first leaves the second as the one live connection of the task, the starting
    // point for the resume cases.
    ASSERT_TRUE(engine->disconnect(first->view.id));

    // One live one: a resume id needs it named; naming it lets the request in.
    PreparationInput resumed = task_input();
    resumed.resume_id = kResume;
    auto refused = engine->prepare_scope(resumed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::active_connection);
    // An id that is given but wrong gets the same refusal as none at all, so a caller cannot
    // replace a connection it did not name exactly.
    resumed.replace_connection_id = record_id(77);
    refused = engine->prepare_scope(resumed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::active_connection) << "another id";
    resumed.replace_connection_id = second->view.id;
    auto third = engine->prepare_scope(resumed);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(StoreFile(store_path()).records().back().replaces, second->view.id);

    // A replace id that names nothing, for a destination without connections.
    PreparationInput other = task_input();
    // This task has no connection to conflict with, so the refusal comes from the replace id
    // alone: one that matches nothing is not ignored.
    other.task_id = kOtherTask;
    other.replace_connection_id = record_id(78);
    refused = engine->prepare_scope(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::active_connection);

    // Groups never conflict by destination.
    client_->set_view(online().group_connection_version(2).build());
    // Both requests name the same group. The second leaves replaces empty, where a second plain
    // request for a task would have recorded the first.
    auto group_one = engine->prepare_scope(group_input());
    auto group_two = engine->prepare_scope(group_input());
    ASSERT_TRUE(group_one) << group_one.error();
    ASSERT_TRUE(group_two) << group_two.error();
    EXPECT_EQ(StoreFile(store_path()).records().back().replaces, std::nullopt);
}

TEST_F(PrepareTest, AResumedConversationBoundElsewhereMovesOnlyWhenItsConnectionIsNamed) {
    // Records are seeded before open(), which reads them from the store.
    seed({resumed_record(1, kTask, "linked")});
    // The session and binding rows agree with the seeded record in session, generation 3 and
    // worktree, so the connection remains linked once the engine has read it.
    client_->set_view(online()
                          .session(rows::session(kSession, torvi::testing::kDeviceId,
                                                 "claude_code", {kTreeA}))
                          .binding(rows::binding(kBinding, kTask, kSession, 3, {kTreeA}))
                          .build());
    PreparationInput input = task_input();
    input.task_id = kOtherTask;
    input.resume_id = kResume;

    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    // If opening had already ended the connection, the refusal below would not show the rule about
    // active destinations.
    ASSERT_EQ(engine->view().at(0).state, "linked");
    auto refused = engine->prepare_scope(input);
    ASSERT_FALSE(refused);
    // The new task is free, and it is the conversation that is still bound to kTask. This gives
    // another sentence than a conflict over one task.
    EXPECT_EQ(refused.error().sentence(), sentences::active_destination);

    input.replace_connection_id = record_id(1);
    auto moved = engine->prepare_scope(input);
    ASSERT_TRUE(moved) << moved.error();
    // The moved connection keeps the registered session of the conversation instead of waiting for
    // a new one.
    EXPECT_EQ(moved->view.session_id, kSession);
    const Record record = StoreFile(store_path()).records().back();
    EXPECT_EQ(record.replaces, record_id(1));
    // The predecessor names the binding being taken over by kind, id and generation, here the task
    // binding with generation 3.
    EXPECT_EQ(record.predecessor,
              (torvi_tasks::groups::BindingPredecessor{"task", kBinding, 3}));
}

TEST_F(PrepareTest, TheTakenOverBindingMustBeReadable) {
    seed({resumed_record(1, kTask, "linked")});
    auto row = rows::binding(kBinding, kTask, kSession, 3, {kTreeA});
    // The number is now a text. The request names the right connection, but no predecessor can be
    // formed from this row, so the move is refused as stale instead of going ahead with a guessed
    // generation.
    row["generation"] = "3";
    client_->set_view(online().binding(row).build());
    PreparationInput input = task_input();
    input.task_id = kOtherTask;
    input.resume_id = kResume;
    input.replace_connection_id = record_id(1);
    auto refused = prepare(input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::stale);
}

TEST_F(PrepareTest, AResumedConversationKeepsItsWorktreesAndMayNameAnEndedConnection) {
    // An expired connection of the conversation: no conflict, its session is
    // taken over, and it may be named.
    seed({resumed_record(1, kTask, "expired")});
    // The last argument makes the group's binding inactive. Its generation is 5 while the seeded
    // record has 3, so the two sources can be told apart below.
    client_->set_view(online().group_connection_version(1)
                          .group_binding(rows::group_binding(kBinding, kGroup, kSession, 5,
                                                             {kTreeA}, kUserId, false))
                          .build());
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();

    PreparationInput wider = group_input();
    wider.resume_id = kResume;
    // The conversation was registered with kTreeA alone. Adding kTreeB changes that set and is
    // refused, even though its old connection has expired.
    wider.worktrees.push_back({kTreeB, linked_.string()});
    auto refused = engine->prepare_scope(wider);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::worktree_scope);

    PreparationInput input = group_input();
    input.resume_id = kResume;
    // Naming is optional for an ended connection. If it is named, the new record still notes it in
    // replaces.
    input.replace_connection_id = record_id(1);
    auto prepared = engine->prepare_scope(input);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->view.session_id, kSession);
    const Record record = StoreFile(store_path()).records().back();
    EXPECT_EQ(record.replaces, record_id(1));
    EXPECT_EQ(record.expected_generation, 5) << "the group's row of that session";
    EXPECT_EQ(record.predecessor, std::nullopt) << "the session has no active binding";
}

TEST_F(PrepareTest, AtCapacityOnlyEndedConnectionsWithoutReceiptsMakeRoom) {
    std::vector<Record> records;
    for (int i = 0; i < 64; ++i) {
        // Each record has a task of its own, record_id(1000) to record_id(1063), none of them
        // kTask. The refusal below therefore comes from the number of connections and not from a
        // conflict.
        Record record = torvi::testing::task_record(record_id(i), record_id(1000 + i), kNow,
                                                    repository_.string());
        record.expires = kNow + 10'000;
        records.push_back(record);
    }
    seed(records);
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    auto refused = engine->prepare_scope(task_input());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::capacity);
    // The refused request has neither pushed out a live connection nor added one.
    EXPECT_EQ(engine->view().size(), 64u);

    // Disconnecting ends the connection but keeps its record and file. The space is gained by the
    // next preparation, which removes both.
    ASSERT_TRUE(engine->disconnect(record_id(5)));
    const fs::path ended_credential = Engine::credential_path(directory_, record_id(5));
    ASSERT_TRUE(fs::exists(ended_credential)) << "disconnecting keeps the file";
    auto prepared = engine->prepare_scope(task_input());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(fs::exists(ended_credential));
    // Sixty-three old ids and the new one make 64 again. A set would also show an id stored twice,
    // as its size would fall short.
    std::set<std::string> ids;
    for (const auto& record : StoreFile(store_path()).records()) ids.insert(record.view.id);
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_FALSE(ids.contains(record_id(5)));
    EXPECT_TRUE(ids.contains(prepared->view.id));
}

TEST_F(PrepareTest, AFailedSavePutsTheListBackAndRemovesTheNewCredentialFile) {
    // The seeded connection belongs to the other task, so the request for kTask passes the
    // conflict rules and gets as far as saving.
    seed({torvi::testing::task_record(record_id(1), kOtherTask, kNow, repository_.string())});
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    const auto files_before = torvi::testing::names_in(directory_);
    // The trigger aborts each insert into the table, so the save fails inside SQLite. It is added
    // after open(), so opening is not affected by it.
    StoreFile(store_path())
        .execute("CREATE TRIGGER refuse BEFORE INSERT ON connections BEGIN SELECT "
                 "RAISE(ABORT, 'refused'); END");
    auto refused = engine->prepare_scope(task_input());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), sentences::storage);
    // The same names as before mean that the credential file of the refused connection is gone as
    // well.
    EXPECT_EQ(torvi::testing::names_in(directory_), files_before);
    ASSERT_EQ(engine->view().size(), 1u);
    EXPECT_EQ(StoreFile(store_path()).records().size(), 1u);

    // The same engine is used again, which shows that it stays usable after a failed save and that
    // its list still holds the seeded connection.
    StoreFile(store_path()).execute("DROP TRIGGER refuse");
    auto prepared = engine->prepare_scope(task_input());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(engine->view().size(), 2u);
}

TEST_F(PrepareTest, ADisconnectedConnectionIsRevokedWhateverItsStateAndStaysSo) {
    Record ended = torvi::testing::task_record(record_id(2), kOtherTask, kNow);
    // This one has already ended with a text of its own. Disconnecting has to replace both its
    // state and its error.
    ended.view.state = "stale";
    ended.view.error = std::string(sentences::stale);
    seed({torvi::testing::task_record(record_id(1), kTask, kNow), ended});
    {
        // The inner block closes this engine before the next one opens the same directory, so what
        // is seen afterwards comes from the store.
        auto engine = open();
        ASSERT_TRUE(engine) << engine.error();
        auto unknown = engine->disconnect(record_id(3));
        ASSERT_FALSE(unknown);
        // An unknown id gets the answer for missing permission, not one of its own.
        EXPECT_EQ(unknown.error().sentence(), sentences::not_authorized);

        auto receiver = engine->subscribe();
        ASSERT_TRUE(engine->disconnect(record_id(1)));
        ASSERT_TRUE(engine->disconnect(record_id(2)));
        EXPECT_TRUE(receiver.has_changed());
        for (const auto& view : receiver.value()) {
            EXPECT_EQ(view.state, "revoked");
            EXPECT_EQ(view.error, sentences::disconnected);
        }
    }
    auto reopened = open();
    ASSERT_TRUE(reopened) << reopened.error();
    // Reading the records again must not turn a revoked connection into another state or change
    // its text.
    for (const auto& view : reopened->view()) {
        SCOPED_TRACE(view.id);
        EXPECT_EQ(view.state, "revoked");
        EXPECT_EQ(view.error, sentences::disconnected);
        EXPECT_TRUE(fs::exists(Engine::credential_path(directory_, view.id)));
    }
}

// The other tests compare against the constants and would pass with any wording. Here the texts
// are written out, so a change of wording has to be made on purpose in both places.
TEST(PreparationSentences, AreTheFixedTexts) {
    EXPECT_EQ(sentences::invalid_request, "Invalid connector request.");
    EXPECT_EQ(sentences::session_folder,
              "The session folder must contain a selected repository or be inside one.");
    EXPECT_EQ(sentences::worktree_scope,
              "A conversation must retain its registered worktree scope when changing "
              "destination.");
    EXPECT_EQ(sentences::active_destination,
              "This conversation has an active destination. Explicitly replace its exact "
              "connection.");
    EXPECT_EQ(sentences::active_connection,
              "The conversation or destination has an active connection. Explicitly replace its "
              "exact connection.");
    EXPECT_EQ(sentences::disconnected, "Disconnected on this device.");
}

}  // namespace
}  // namespace torvi_connectors::testing::prepare_scope_test
