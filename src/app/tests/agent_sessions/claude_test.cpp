// Session discovery's request checks and the Claude Code route, against a stand-in program.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "stand_ins.h"
#include "torvi/app/sentences.h"

namespace torvi::agent_sessions::claude_test {
namespace {

using testing::StandIns;
using torvi::testing::open_descriptor_count;
using torvi::testing::read_file;
using torvi::testing::write_file;
using torvi_bridge::agent::Sessions;
namespace fs = std::filesystem;

class ClaudeDiscovery : public testing::StandInTest {
  protected:
    // Discovery answers with resolved paths, so expected paths must be resolved too. They would
    // differ if the temporary folder were reached through a symbolic link.
    std::string canonical_workspace() const { return fs::canonical(workspace).string(); }

    Discovery ask(const std::string& output, std::optional<std::string> name = std::nullopt) {
        claude_at(home_claude());
        write_file(control / "claude.output", output);
        return run(Sessions{"claude_code", workspace.string(), std::move(name)});
    }
};

TEST_F(ClaudeDiscovery, ChecksTheRequestInOrder) {
    claude_at(home_claude());
    write_file(control / "claude.output", "[]");
    write_file(scratch.path() / "file", "x");
    // The link leads to the real workspace, so following it must give the canonical folder and not
    // the link's path.
    fs::create_symlink(workspace, scratch.path() / "link");
    const std::string w = workspace.string();
    struct Case {
        Sessions request;
        std::string_view error;  // empty: an inventory
    };
    // Where a request has two faults, the earlier check decides: "CODEX" with a relative folder
    // reports the provider. Provider words are matched without trimming or case folding. A name
    // may have 1 to 512 bytes and no control characters. A workspace must be absolute, must exist
    // and must be a folder, each with its own sentence, except that a relative one counts as a bad
    // request.
    const Case cases[] = {
        {{"claude", w, std::nullopt}, {}},
        {{"claude_code", w, std::string(512, 'n')}, {}},
        {{"Claude", w, std::nullopt}, sentences::sessions_provider},
        {{" claude", w, std::nullopt}, sentences::sessions_provider},
        {{"CODEX", "relative", std::nullopt}, sentences::sessions_provider},
        {{"claude", w, std::string(513, 'n')}, sentences::sessions_request},
        {{"claude", w, std::string()}, sentences::sessions_request},
        {{"claude", w, std::string("a\tb")}, sentences::sessions_request},
        {{"claude", w, std::string("a\xc2\x85")}, sentences::sessions_request},
        {{"claude", "w", std::nullopt}, sentences::sessions_request},
        {{"claude", w + "/missing", std::nullopt}, sentences::sessions_workspace_unavailable},
        {{"claude", (scratch.path() / "file").string(), std::nullopt},
         sentences::sessions_workspace_not_folder},
        {{"claude", (scratch.path() / "link").string(), std::nullopt}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.provider + " " + c.request.workspace);
        const Discovery found = run(c.request);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->provider, Provider::claude_code);
            EXPECT_EQ(found->workspace, canonical_workspace());
        } else {
            EXPECT_EQ(found, std::unexpected(std::string(c.error)));
        }
    }
}

TEST_F(ClaudeDiscovery, RunsTheHomeProgramBeforeTheSearchPathAndSaysWhenThereIsNone) {
    // Only the search path has the program at first, so it is the one that runs. The home copy is
    // added later while this one stays, which shows that home is preferred.
    claude_at(search / "claude", "path");
    write_file(control / "claude.output", "[]");
    ASSERT_TRUE(run(Sessions{"claude", workspace.string(), std::nullopt}));
    EXPECT_EQ(recorded("claude.which"), "path\n");

    claude_at(home_claude(), "home");
    const Discovery found = run(Sessions{"claude", workspace.string(), std::nullopt});
    ASSERT_TRUE(found);
    EXPECT_EQ(recorded("claude.which"), "home\n");
    EXPECT_EQ(recorded("claude.args"), "agents\n--json\n--cwd\n" + canonical_workspace() + "\n");
    EXPECT_EQ(recorded("claude.cwd"), canonical_workspace() + "\n");
    EXPECT_EQ(recorded("claude.home"), home.string() + "\n");
    // Compares the complete answer, with its keys in sorted order, so an added or renamed member
    // shows up here.
    EXPECT_EQ(to_text(*found),
              R"({"discovery_only":true,"note":"Discovered identities do not prove Torvi )"
              R"(attachment, delivery capability, or authorization.","provider":"claude_code",)"
              R"("resolution":"listed","sessions":[],"supported":true,"workspace":")" +
                  canonical_workspace() + R"("})");

    // Both copies must go: with either one left, discovery would still find a program.
    fs::remove(home_claude());
    fs::remove(search / "claude");
    EXPECT_EQ(run(Sessions{"claude", workspace.string(), std::nullopt}),
              std::unexpected(std::string(sentences::claude_not_found)));
}

TEST_F(ClaudeDiscovery, BoundsTheOutputAndReportsTheProgramsFailures) {
    // "[]" followed by blanks is valid JSON of exactly 1 MiB. One more blank would still be valid
    // JSON, so the refusal below comes from the size alone.
    std::string exactly(1'048'576, ' ');
    exactly.replace(0, 2, "[]");
    EXPECT_TRUE(ask(exactly));
    EXPECT_EQ(ask(exactly + " "), std::unexpected(std::string(sentences::claude_invalid)));

    // The output "[]" is a good inventory, so only the exit status can cause this failure.
    write_file(control / "claude.status", "1");
    EXPECT_EQ(ask("[]"), std::unexpected(std::string(sentences::claude_failed)));
}

TEST_F(ClaudeDiscovery, KillsAProgramThatNeverClosesItsOutput) {
    write_file(control / "claude.grandchild", "");
    write_file(control / "claude.hang", "");
    EXPECT_EQ(ask("[]"), std::unexpected(std::string(sentences::claude_timed_out)));
    // The whole group went, the grandchild holding the pipe included.
    const int status =
        torvi::testing::reap_orphan(torvi::testing::read_pid(control / "claude.grandchild_pid"));
    // The status must show death by SIGKILL; a grandchild that had ended by itself would not prove
    // that it was killed.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count
    // as existing, so the program must have been reaped as well as killed.
    EXPECT_NE(::kill(torvi::testing::read_pid(control / "claude.pid"), 0), 0);
}

TEST_F(ClaudeDiscovery, AbandonedCallLeavesNothingRunning) {
    claude_at(home_claude());
    write_file(control / "claude.hang", "");
    write_file(control / "claude.grandchild", "");
    {
        // The runtime lives in this inner block, so it is gone before the grandchild's status is
        // read.
        platform::Runtime runtime;
        // Host and folder are taken by value, so the coroutine owns them while it is suspended.
        // References would dangle, because the arguments are temporaries that end with the spawn
        // statement.
        auto abandoned = [](Host h, std::string w) -> platform::Task<void> {
            Sessions request{"claude", std::move(w), std::nullopt};
            auto ignored = co_await discover(std::move(request), std::move(h));
            (void)ignored;
        };
        auto handle = runtime.spawn(abandoned(host(), workspace.string()));
        while (torvi::testing::read_pid(control / "claude.grandchild_pid") == 0) ::usleep(10'000);
        // The loop above waits until the grandchild's pid can be read, so the cancel hits a
        // running program and not one that has yet to start.
        handle.cancel();
        EXPECT_EQ(handle.join_blocking(), platform::TaskOutcome::cancelled);
    }
    const int status =
        torvi::testing::reap_orphan(torvi::testing::read_pid(control / "claude.grandchild_pid"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// ---------------------------------------------------------------- the inventory

class ClaudeInventory : public ::testing::Test {
  protected:
    // The folder must exist before it can be made canonical. "w2" starts with the same text as
    // "w", so a plain prefix comparison would wrongly take it for a folder inside.
    ClaudeInventory() : w((scratch.path() / "w").string()) {
        fs::create_directories(w + "/sub");
        fs::create_directories(scratch.path() / "w2");
        w = fs::canonical(w).string();
    }

    // Adds the brackets of the list, so tests pass only the entries. Texts with broken brackets go
    // to parse_inventory directly.
    Discovery parse(const std::string& entries, std::optional<std::string> name = std::nullopt) {
        return parse_inventory("[" + entries + "]", w, name);
    }

    // Builds one entry from raw JSON members. An empty cwd stands for w, and without members the
    // comma is left out: the member "pid":12 gives kind, cwd and then pid.
    std::string entry(const std::string& members, const std::string& cwd = {}) {
        return R"({"kind":"interactive","cwd":")" + (cwd.empty() ? w : cwd) + "\"" +
               (members.empty() ? "" : "," + members) + "}";
    }

    // Must be declared before w, because w is initialized from its path.
    torvi::testing::TempDirectory scratch;
    std::string w;
};

constexpr const char* id_a = "0a000000-0000-4000-8000-000000000000";
// The same kind of identity without dashes and with a capital letter; it is accepted and reported
// as sent.
constexpr const char* id_b = "0B000000000040008000000000000000";

TEST_F(ClaudeInventory, RefusesTheWholeInventoryForAnyMalformedEntry) {
    const std::string other = (scratch.path() / "w2").string();
    // One entry before the loop and 511 in it make 512, the largest inventory accepted. The check
    // below adds the 513th.
    const std::string many_ok = [&] {
        std::string list = entry("");
        for (int i = 1; i < 512; ++i) list += "," + entry("");
        return list;
    }();
    EXPECT_TRUE(parse(many_ok));
    EXPECT_FALSE(parse(many_ok + "," + entry("")));

    // One bad entry refuses the whole list. A bad or repeated session id counts even when its
    // folder lies outside the workspace, so entries are checked before they are filtered. A pid
    // must be a whole number from 0 to 4294967295. A repeated key, a status that is not text, and
    // an absent or unknown kind are refused too.
    const std::string refused[] = {
        "[]]",
        "[],",
        "[][]",
        "{}",
        "[1]",
        "[" + entry("") + "] x",
        "[" + entry(R"("sessionId":"not-a-uuid")", other) + "]",
        "[" + entry(std::string(R"("sessionId":")") + id_a + "\"") + "," +
            entry(std::string(R"("sessionId":")") + id_a + "\"", other) + "]",
        "[" + entry(R"("pid":-1)") + "]",
        "[" + entry(R"("pid":1.5)") + "]",
        "[" + entry(R"("pid":4294967296)") + "]",
        "[" + entry(R"("name":"a","name":"a")") + "]",
        "[" + entry(R"("status":7)") + "]",
        R"([{"cwd":")" + w + R"("}])",
        R"([{"kind":"interactive","cwd":null}])",
        R"([{"kind":"daemon","cwd":")" + w + R"("}])",
        R"([{"kind":"interactive","cwd":"relative"}])",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 200));
        EXPECT_EQ(parse_inventory(text, w, std::nullopt),
                  std::unexpected(std::string(sentences::claude_invalid)));
    }
    // The accepting counterpart: the largest pid, an unknown member with nested content, and JSON
    // whitespace around the list.
    EXPECT_TRUE(parse_inventory(
        " \t\r\n[" + entry(R"("pid":4294967295,"extra":{"x":[1]})") + "] \t\r\n", w, std::nullopt));
}

TEST_F(ClaudeInventory, KeepsTheSessionsInsideTheWorkspaceSortedById) {
    // This folder is never created. Its entry is dropped, not treated as malformed.
    const std::string vanished = w + "/gone";
    // Six entries go in and four come out: the one in "w2" lies outside and the one in "gone" has
    // no folder.
    const auto found = parse(
        entry(std::string(R"("sessionId":")") + id_b + "\"", w + "/sub") + "," +
        entry(R"("name":"first")") + "," + entry(std::string(R"("sessionId":")") + id_a + "\"") +
        "," + entry("", (scratch.path() / "w2").string()) + "," +
        entry(R"("sessionId":null,"name":"second")") + "," + entry("", vanished));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->sessions.size(), 4u);
    // Sessions without an id come first and keep the order in which they were sent. An absent id
    // and a null one count the same.
    EXPECT_EQ(found->sessions[0].name, "first");
    EXPECT_EQ(found->sessions[1].name, "second");
    // Compared as bytes: "0B" before "0a".
    EXPECT_EQ(found->sessions[2].session_id, id_b);
    // A session reports its own folder, not the workspace that was asked for.
    EXPECT_EQ(found->sessions[2].workspace, w + "/sub");
    EXPECT_EQ(found->sessions[3].session_id, id_a);
    EXPECT_EQ(found->resolution, "listed");
}

TEST_F(ClaudeInventory, DecidesLiveAndStatusFromIdPidAndStatusOnly) {
    const std::string id = std::string(R"("sessionId":")") + id_a + "\",";
    struct Case {
        std::string members;
        bool live;
        std::string status;
    };
    // Live needs all three: a session id, a pid above 0, and a status of exactly "busy" or "idle".
    // The text shown is the status, else the state, else "unknown". An "idle" taken from the state
    // is shown but does not make the session live.
    const Case cases[] = {
        {id + R"("pid":12,"status":"busy")", true, "busy"},
        {id + R"("pid":12,"status":"idle","state":"x")", true, "idle"},
        {id + R"("pid":0,"status":"busy")", false, "busy"},
        {id + R"("status":"busy")", false, "busy"},
        {R"("pid":12,"status":"busy")", false, "busy"},
        {id + R"("pid":12,"status":"Busy")", false, "Busy"},
        {id + R"("pid":12,"status":null,"state":"idle")", false, "idle"},
        {R"("state":"idle")", false, "idle"},
        {"", false, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto found = parse(entry(c.members));
        ASSERT_TRUE(found);
        ASSERT_EQ(found->sessions.size(), 1u);
        EXPECT_EQ(found->sessions[0].live, c.live);
        EXPECT_EQ(found->sessions[0].status, c.status);
    }
}

TEST_F(ClaudeInventory, ResolvesARequestedNameExactly) {
    const std::string live =
        std::string(R"("sessionId":")") + id_a + R"(","pid":3,"status":"idle",)";
    // Despite its name it carries neither pid nor status, so the session is not live. Both
    // prefixes end in a comma so that a name can follow.
    const std::string idle = std::string(R"("sessionId":")") + id_b + R"(",)";
    struct Case {
        std::string entries;
        std::string resolution;
        std::size_t sessions;
    };
    // " job" and "Job" do not match "job". One live match is unique, and one that is not live is
    // unavailable. Two matches are ambiguous although only one of them is live, and the entry
    // named "Job" is left out of the result.
    const Case cases[] = {
        {"", "not_found", 0},
        {entry(R"("name":" job")"), "not_found", 0},
        {entry(live + R"("name":"job")"), "unique", 1},
        {entry(idle + R"("name":"job")"), "unavailable", 1},
        {entry(live + R"("name":"job")") + "," + entry(idle + R"("name":"job")") + "," +
             entry(R"("name":"Job")"),
         "ambiguous", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        const auto found = parse(c.entries, "job");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->resolution, c.resolution);
        EXPECT_EQ(found->sessions.size(), c.sessions);
    }
    // Without a requested name an empty inventory is "listed", not "not_found".
    const auto listed = parse("");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->resolution, "listed");
}

// "/a/bc" begins with the text "/a/b" but is a sibling folder. The root needs care, since it
// already ends in the separator.
TEST(SessionFolders, ContainmentGoesByWholeComponents) {
    EXPECT_TRUE(inside("/a/b", "/a/b"));
    EXPECT_TRUE(inside("/a/b/c", "/a/b"));
    EXPECT_FALSE(inside("/a/bc", "/a/b"));
    EXPECT_FALSE(inside("/a", "/a/b"));
    EXPECT_TRUE(inside("/anything", "/"));
}

}  // namespace
}  // namespace torvi::agent_sessions::claude_test
