// The Codex route of session discovery: its two attempts against a stand-in app server, the
// reading of its lines and pages, and the threads turned into sessions.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "stand_ins.h"
#include "torvi/agent_sessions/codex.h"
#include "torvi/app/sentences.h"
#include "torvi/json/parse.h"
#include "torvi/version.h"

namespace torvi::agent_sessions::codex_test {
namespace {

using testing::StandIns;
using torvi::testing::open_descriptor_count;
using torvi::testing::read_file;
using torvi::testing::write_file;
using torvi_bridge::agent::Sessions;
namespace fs = std::filesystem;

// The fixed part has 24 characters and the number is padded to 12, so the 36 characters and the
// terminator fit the buffer. The value 1 ends in "000000000001", so ids sort by their number.
std::string uuid_number(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Builds one thread as raw JSON. The text in more is added as further members and must be valid
// member syntax, since nothing is escaped.
std::string thread(const std::string& id, const std::string& cwd, const std::string& more = {}) {
    return R"({"id":")" + id + R"(","cwd":")" + cwd + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// Answers one page request. The cursor is raw JSON text: the default is a null, which ends the
// paging, and a string cursor must bring its own quotes.
std::string page_reply(int id, const std::vector<std::string>& threads,
                       const std::string& cursor = "null") {
    std::string data;
    for (const std::string& t : threads) data += (data.empty() ? "" : ",") + t;
    return R"({"id":)" + std::to_string(id) + R"(,"result":{"data":[)" + data +
           R"(],"nextCursor":)" + cursor + "}}";
}

const std::string initialize_reply = R"({"id":1,"result":{"userAgent":"stand-in"}})";

// Takes the version from the program's own constant, so a new release does not break the
// comparison. The line feed is left out here and added where the lines are compared.
const std::string initialize_line =
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"torvi_session_discovery",)"
    R"("title":"Torvi session discovery","version":")" +
    std::string(torvi::version) + R"("}}})";

// The request expected for one page. The cursor is raw JSON, as in page_reply. Request 1 is the
// initialize, so the first page has id 2 and page n has id n + 1.
std::string list_line(int id, const std::string& cursor) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"thread/list","params":{"archived":false,"cursor":)" + cursor +
           R"(,"limit":50,"modelProviders":[],"sortKey":"updated_at","sourceKinds":["cli",)"
           R"("vscode","exec","appServer"],"useStateDbOnly":true}})";
}

class CodexDiscovery : public testing::StandInTest {
  protected:
    std::string w() const { return fs::canonical(workspace).string(); }

    // The replies of one mode: initialize, then one reply per page.
    void serve(const std::string& mode, const std::vector<std::string>& replies) {
        // Creates the folder even for an empty list of replies, which the test of hanging attempts
        // relies on.
        fs::create_directories(control / mode);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // Line 2 is the notification, which gets no reply.
            const std::size_t line = i == 0 ? 1 : i + 2;
            // Files are named after the line they answer: the first reply goes to "1", the second
            // to "3", the third to "4". A later call with fewer replies overwrites only its own
            // files and leaves the others in place.
            write_file(control / mode / std::to_string(line), replies[i]);
        }
    }

    Discovery ask(std::optional<std::string> name = std::nullopt) {
        // Keeps a program that is already installed, so a test can ask several times.
        if (!fs::exists(home_codex())) codex_at(home_codex());
        return run(Sessions{"codex", workspace.string(), std::move(name)});
    }
};

TEST_F(CodexDiscovery, ListsThroughTheProxyAndSendsExactlyTheseLines) {
    // The first page hands out the cursor "c1", which calls for a second page. That one ends with
    // null, so two pages are read in all.
    serve("proxy", {initialize_reply,
                    page_reply(2,
                               {thread(uuid_number(1), w(),
                                       R"("name":"one","status":{"type":"active"},"updatedAt":5)")},
                               R"("c1")"),
                    page_reply(3, {thread(uuid_number(2), w(), R"("status":{"type":"idle"})")})});
    const Discovery found = ask();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(recorded("proxy.args"), "app-server\nproxy\n");
    EXPECT_EQ(recorded("proxy.cwd"), w() + "\n");
    // Checks every byte sent: the initialize, the notification without an id, then one request per
    // page. The second page request sends back the cursor from the first reply.
    EXPECT_EQ(recorded("proxy.received"), initialize_line + "\n" + R"({"method":"initialized"})" +
                                              "\n" + list_line(2, "null") + "\n" +
                                              list_line(3, R"("c1")") + "\n");
    // The listen attempt writes this file when it starts, so its absence shows that a good proxy
    // answer is final.
    EXPECT_FALSE(fs::exists(control / "listen.args"));
    // Type "active" is reported as "busy" and "idle" stays "idle"; both are live because the
    // answer came through the proxy. An absent name or time is written as null, and the thread
    // with a time precedes the one without.
    EXPECT_EQ(to_text(*found),
              R"({"discovery_only":true,"note":"Recent sessions can be selected for resume. )"
              R"(Running status is available only from a reachable existing Codex server. )"
              R"(Selection does not attach or start a session.","provider":"codex",)"
              R"("resolution":"listed","sessions":[{"kind":"interactive","live":true,"name":"one",)"
              R"("session_id":")" +
                  uuid_number(1) +
                  R"(","source":"official_app_server",)"
                  R"("status":"busy","updated_at":5,"workspace":")" +
                  w() +
                  R"("},{"kind":)"
                  R"("interactive","live":true,"name":null,"session_id":")" +
                  uuid_number(2) +
                  R"(","source":"official_app_server","status":"idle","updated_at":null,)"
                  R"("workspace":")" +
                  w() +
                  R"("}],"supported":true,"truncated":false,)"
                  R"("workspace":")" +
                  w() + R"("})");
}

TEST_F(CodexDiscovery, FallsBackToListeningWhenTheProxyFails) {
    // No proxy folder: the proxy exits at once.
    serve("listen",
          {initialize_reply,
           page_reply(2, {thread(uuid_number(1), w(), R"("status":{"type":"active"})")})});
    const Discovery found = ask();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(recorded("listen.args"), "app-server\n--listen\nstdio://\n");
    ASSERT_EQ(found->sessions.size(), 1u);
    // The same "active" status made a thread live through the proxy. A listening server started
    // for this call cannot vouch for sessions elsewhere, so the thread is only "recent".
    EXPECT_FALSE(found->sessions[0].live);
    EXPECT_EQ(found->sessions[0].status, "recent");

    // The listen attempt's answer stands, whatever the proxy said.
    serve("proxy", {R"({"id":1,"error":{"code":-1}})"});
    // Replaces only the reply to the initialize. The page reply written above stays in its file,
    // but the error to request 1 decides the outcome.
    serve("listen", {R"({"id":1,"error":{"code":-1}})"});
    EXPECT_EQ(ask(), std::unexpected(std::string(sentences::codex_unsupported)));
}

TEST_F(CodexDiscovery, FindsTheProgramInItsOrder) {
    // A desktop started from a launcher lacks the shell's PATH: the install places come first.
    EXPECT_EQ(
        Host::current().codex_places,
        (std::vector<std::string>{"/home/linuxbrew/.linuxbrew/bin/codex", "/usr/local/bin/codex"}));

    // With no proxy folder, each run below is answered by the listen attempt, whichever copy of
    // the program is started.
    serve("listen", {initialize_reply, page_reply(2, {})});
    // Each program added takes the place of the ones before it.
    const std::pair<fs::path, std::string> places[] = {{search / "codex", "path"},
                                                       {usr_local, "usr_local"},
                                                       {linuxbrew, "linuxbrew"},
                                                       {home_codex(), "home"}};
    // Programs are added from the lowest rank to the highest and none is removed in between. The
    // last round therefore has all four installed, and home wins.
    for (const auto& [program, tag] : places) {
        SCOPED_TRACE(tag);
        codex_at(program, tag);
        ASSERT_TRUE(run(Sessions{"codex", workspace.string(), std::nullopt}));
        EXPECT_EQ(recorded("codex.which"), tag + "\n");
    }
    // Without HOME the package manager's place wins.
    {
        // The program in the home folder is still installed, so the change of winner comes only
        // from the missing variable.
        Host without_home = host();
        std::erase_if(without_home.environment,
                      [](const std::string& entry) { return entry.starts_with("HOME="); });
        // The helper run takes just a request, so a changed host has to go to discover directly on
        // a runtime of its own.
        platform::Runtime runtime;
        ASSERT_TRUE(runtime.block_on(
            discover(Sessions{"codex", workspace.string(), std::nullopt}, without_home)));
        EXPECT_EQ(recorded("codex.which"), "linuxbrew\n");
    }

    // Takes all four away; any one left would still be found.
    for (const auto& [program, tag] : places) fs::remove(program);
    EXPECT_EQ(run(Sessions{"codex", workspace.string(), std::nullopt}),
              std::unexpected(std::string(sentences::codex_not_found)));
}

// Run in a forked child that can make only `free` more descriptors once its runtime has served
// one discovery: 0 leaves no input pipe, 2 an input pipe and no output pipe.
TEST_F(CodexDiscovery, TellsAMissingInputPipeFromAMissingOutputPipe) {
    serve("listen", {initialize_reply, page_reply(2, {})});
    codex_at(home_codex());
    // A pipe needs two descriptors. With none free the first pipe already fails; with two free the
    // input pipe takes both and the output pipe fails.
    const struct {
        int free;
        std::string_view sentence;
    } cases[] = {{0, sentences::codex_input_unavailable}, {2, sentences::codex_output_unavailable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        const Sessions request{"codex", workspace.string(), std::nullopt};
        const Host stand_in = host();
        // The limit applies to a whole process, and an ordinary process cannot raise its hard
        // limit again. Lowering it in a child keeps the tests that follow unharmed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::Runtime runtime;
            // The first discovery lets the runtime open what it needs while descriptors are
            // plentiful. Exit codes tell the parent what went wrong: 2 for this run, 3 for the
            // limit, 4 for a discovery that succeeded, 1 for the wrong sentence. Leaving by _exit
            // keeps the child from running the test program's own exit work.
            if (!runtime.block_on(discover(request, stand_in))) ::_exit(2);
            rlimit limit{};
            int highest = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(entry.path().filename().string()));
            // The limit sits a little above the highest open descriptor, so the filling below ends
            // soon: at most 63 numbers above it and any gaps beneath.
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(highest + 64);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
            std::vector<int> taken;
            // Opens until the table is full and open fails. The numbers are kept so that an exact
            // count can be given back.
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                taken.push_back(fd);
            // Closes the last ones opened, which leaves exactly c.free places for the discovery.
            for (int i = 0; i < c.free; ++i)
                ::close(taken[taken.size() - 1 - static_cast<std::size_t>(i)]);
            const Discovery found = runtime.block_on(discover(request, stand_in));
            if (found) ::_exit(4);
            // Shows the sentence received in the test's output, since the exit code only says that
            // it was wrong.
            std::fprintf(stderr, "answered: %s\n", found.error().c_str());
            ::_exit(found.error() == c.sentence ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only if the child ended by itself, so that is checked first;
        // a crash also fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(CodexDiscovery, PassesOverOtherLinesUpToItsBound) {
    // These 63 lines must be passed over. Their id is the text "1", which does not count as the
    // number 1 that the request used.
    std::string notifications;
    for (int i = 0; i < 63; ++i)
        notifications += R"({"method":"thread/started","id":"1"})"
                         "\n";
    // One reply file may hold several lines. Here the real reply is the 64th line, the last one
    // that is still read.
    serve("listen", {notifications + initialize_reply, page_reply(2, {})});
    EXPECT_TRUE(ask());
    // A reply to another request makes 64 lines to pass over. The real reply would be the 65th,
    // which is beyond the bound, so the answer counts as incomplete.
    serve("listen", {notifications +
                     R"({"id":2,"result":null})"
                     "\n" +
                     initialize_reply});
    EXPECT_EQ(ask(), std::unexpected(std::string(sentences::codex_incomplete)));
}

TEST_F(CodexDiscovery, StopsAfterTenPagesAndRefusesARepeatedCursor) {
    std::vector<std::string> replies{initialize_reply};
    // Ten pages with one thread each, all named "job", and each with a new cursor. The requests
    // have the ids 2 to 11.
    for (int page = 1; page <= 10; ++page) {
        replies.push_back(page_reply(
            page + 1, {thread(uuid_number(page), w(), R"("name":"job","status":{"type":"idle"})")},
            "\"c" + std::to_string(page) + "\""));
    }
    serve("proxy", replies);
    const Discovery listed = ask();
    ASSERT_TRUE(listed) << listed.error();
    // The tenth page still offers "c10", so more threads exist than were read.
    EXPECT_TRUE(listed->truncated);
    EXPECT_EQ(listed->resolution, "listed");
    EXPECT_EQ(listed->sessions.size(), 10u);
    // An eleventh page would be request 12 with the cursor "c10"; it must not have been sent.
    EXPECT_EQ(recorded("proxy.received").find(list_line(12, "\"c10\"")), std::string::npos);
    // Ten threads match the name, which would be ambiguous in a full list. As the list was cut
    // short, the answer is "incomplete" instead.
    const Discovery named = ask("job");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->resolution, "incomplete");

    // The second page returns the cursor that was just used to ask for it. Following it again
    // could go round without end.
    serve("listen", {initialize_reply, page_reply(2, {}, R"("c")"), page_reply(3, {}, R"("c")")});
    // Without its folder the proxy fails, so the listen replies are the ones judged.
    fs::remove_all(control / "proxy");
    EXPECT_EQ(ask(), std::unexpected(std::string(sentences::codex_repeated_page)));
}

TEST_F(CodexDiscovery, TimesOutWhenBothAttemptsHangAndKillsWhatTheyStarted) {
    // Both calls create an empty folder only; the hang files below then keep each attempt from
    // answering.
    serve("proxy", {});
    serve("listen", {});
    write_file(control / "proxy" / "hang", "");
    write_file(control / "listen" / "hang", "");
    // Makes the listen attempt start a process of its own, whose pid is read back from
    // listen.grandchild.
    write_file(control / "listen" / "spawn", "");
    EXPECT_EQ(ask(), std::unexpected(std::string(sentences::codex_timed_out)));
    const int status =
        torvi::testing::reap_orphan(torvi::testing::read_pid(control / "listen.grandchild"));
    // Killing only the app server would leave its child running, so the signal has to reach the
    // whole group.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// ---------------------------------------------------------------- replies, pages, threads

TEST(CodexReplies, TakeTheResultOfTheReplyToTheRequestOnly) {
    struct Case {
        std::string line;
        std::optional<std::string> result;  // the result's text
        std::string_view error;
    };
    // There are three outcomes. A reply to request 4 gives its result, or codex_unsupported if it
    // holds an error. Valid JSON that is no such reply gives no value and is passed over: another
    // id, the text "4", the fraction form 4.0, no id, or a list. Text that is not exactly one JSON
    // value is an error.
    const Case cases[] = {
        {R"({"id":4,"result":{"a":1}})", R"({"a":1})", {}},
        {R"( {"result":null,"id":4} )", "null", {}},
        {R"({"id":5,"result":{}})", std::nullopt, {}},
        {R"({"id":"4","result":{}})", std::nullopt, {}},
        {R"({"id":4.0,"result":{}})", std::nullopt, {}},
        {R"({"method":"x"})", std::nullopt, {}},
        {R"([4])", std::nullopt, {}},
        {R"({"id":4,"error":{"message":"no"}})", std::nullopt, sentences::codex_unsupported},
        {"", std::nullopt, sentences::codex_invalid},
        {R"({"id":4,"result":{}} {})", std::nullopt, sentences::codex_invalid},
        {"{\"id\":4,", std::nullopt, sentences::codex_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto reply = codex_reply(c.line, 4);
        if (!c.error.empty()) {
            EXPECT_EQ(reply, std::unexpected(std::string(c.error)));
            continue;
        }
        ASSERT_TRUE(reply);
        // A reply without a value means the line was for someone else. A result that is JSON null
        // is still a value, as the second case shows, so the two must not be confused.
        ASSERT_EQ(reply->has_value(), c.result.has_value());
        if (c.result) {
            // The first star opens the expected, the second the optional inside it.
            EXPECT_EQ(**reply, *json::parse(*c.result));
        }
    }
    // A request is one line, and the line feed belongs to it: the server reads line by line.
    EXPECT_EQ(codex_request_line(1, "initialize", nlohmann::json::object()),
              R"({"id":1,"method":"initialize","params":{}})"
              "\n");
    // The parameter is not valid UTF-8, so the request cannot be written as JSON and there is no
    // line to send.
    EXPECT_EQ(codex_request_line(2, "thread/list", nlohmann::json{{"cursor", "\xff"}}),
              std::nullopt);
}

TEST(CodexPages, BoundTheirThreadsAndCursors) {
    // Builds a page with the given number of threads. An empty cursor leaves the member out
    // altogether, which is a different input from the text "null".
    auto page = [](int threads, const std::string& cursor) {
        std::string data;
        for (int i = 0; i < threads; ++i) data += std::string(i ? "," : "") + R"({"id":"x"})";
        return *json::parse(R"({"data":[)" + data + "]" +
                            (cursor.empty() ? "" : R"(,"nextCursor":)" + cursor) + "}");
    };
    struct Case {
        json::Value result;
        std::string_view error;
        std::optional<std::size_t> cursor_bytes;
    };
    // A page may hold 0 to 50 threads. An absent cursor and a null one both mean the last page; a
    // string must have 1 to 4096 bytes, and any other type is refused. The error tells a bad page
    // from a bad cursor.
    const Case cases[] = {
        {page(50, "null"), {}, std::nullopt},
        {page(0, ""), {}, std::nullopt},
        {page(1, "\"" + std::string(4096, 'c') + "\""), {}, 4096},
        {page(51, "null"), sentences::codex_invalid_page, std::nullopt},
        {*json::parse(R"({"nextCursor":null})"), sentences::codex_invalid_page, std::nullopt},
        {*json::parse(R"({"data":{}})"), sentences::codex_invalid_page, std::nullopt},
        {*json::parse(R"([])"), sentences::codex_invalid_page, std::nullopt},
        {page(1, "\"" + std::string(4097, 'c') + "\""), sentences::codex_invalid_cursor,
         std::nullopt},
        {page(1, R"("")"), sentences::codex_invalid_cursor, std::nullopt},
        {page(1, "7"), sentences::codex_invalid_cursor, std::nullopt},
        {page(1, "{}"), sentences::codex_invalid_cursor, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = codex_page(c.result);
        // A case that expects an error ends here, because there is no page to look into.
        if (!c.error.empty()) {
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->next_cursor.has_value(), c.cursor_bytes.has_value());
        if (c.cursor_bytes) {
            EXPECT_EQ(read->next_cursor->size(), *c.cursor_bytes);
        }
    }
    // The first element is no object and the second has an unknown member. Neither makes the page
    // fail.
    const auto summaries = codex_page(*json::parse(
        R"({"data":[7,{"id":"i","cwd":"/c","name":"n","status":{"type":"idle"},"updatedAt":3,"x":1}]})"));
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->threads.size(), 2u);
    // The 7 keeps its place as an empty summary and is not dropped, so a malformed thread still
    // reaches the checks of codex_inventory.
    EXPECT_EQ(summaries->threads[0], ThreadSummary{});
    const std::string* cwd = summaries->threads[1].cwd.string();
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(*cwd, "/c");
    // The time is still the raw JSON value here; whether it is a usable integer is decided later,
    // in codex_inventory.
    EXPECT_EQ(summaries->threads[1].updated_at, json::Value(3));
}

class CodexThreads : public ::testing::Test {
  protected:
    // The folders are created first, since canonical fails on a path that does not exist. "w2"
    // shares its beginning with "w" and yet lies outside it.
    CodexThreads() {
        fs::create_directories(scratch.path() / "w" / "sub");
        fs::create_directories(scratch.path() / "w2");
        w = fs::canonical(scratch.path() / "w").string();
        other = fs::canonical(scratch.path() / "w2").string();
    }

    // Sends the thread through codex_page, so the inventory is tested with summaries as the page
    // reader makes them and not with ones built by hand.
    static ThreadSummary summary(const std::string& id, const std::string& cwd,
                                 const std::string& more = {}) {
        auto read = codex_page(*json::parse(R"({"data":[)" + thread(id, cwd, more) + "]}"));
        return read->threads.at(0);
    }

    torvi::testing::TempDirectory scratch;
    std::string w;
    std::string other;
};

TEST_F(CodexThreads, RefuseEveryBadIdentityOrFolderAlsoInOtherFolders) {
    const ThreadSummary good = summary(uuid_number(1), w);
    // Starts as a good thread and loses only its folder, so nothing else can cause the refusal.
    ThreadSummary no_cwd = summary(uuid_number(2), w);
    no_cwd.cwd = json::Value(nullptr);
    struct Case {
        std::vector<ThreadSummary> threads;
        std::string_view error;
    };
    // Each list starts with a good thread, and one bad one still refuses them all. Threads in the
    // other folder are checked as well. In the second case the id in braces is accepted as a
    // spelling of the same UUID, so the complaint is about a duplicate and not about an invalid
    // identity.
    const Case cases[] = {
        {{good, summary("not-a-uuid", other)}, sentences::codex_invalid_identity},
        {{good, summary("{" + uuid_number(1) + "}", other), summary(uuid_number(1), other)},
         sentences::codex_duplicate_identity},
        {{good, no_cwd}, sentences::codex_no_folder},
        {{good, summary(uuid_number(3), "relative")}, sentences::codex_invalid_folder},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codex_inventory(c.threads, w, std::nullopt, true, false),
                  std::unexpected(std::string(c.error)));
    // A folder that has vanished and one outside the workspace are no errors; those threads are
    // left out and only the first remains.
    const auto skipped = codex_inventory(
        {good, summary(uuid_number(4), w + "/gone"), summary(uuid_number(5), other)}, w,
        std::nullopt, true, false);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->sessions.size(), 1u);
}

TEST_F(CodexThreads, KeepNamesAsSentAndDecideLiveByMode) {
    // The times test the sorting: 1.5 is no integer, and 9223372036854775808 is one more than a
    // signed 64-bit integer can hold, so threads 4 and 5 count as having no time. The status of
    // thread 4 is bare text and not an object with a type.
    const std::vector<ThreadSummary> threads{
        summary(uuid_number(1), w, R"("name":" job ","status":{"type":"active"},"updatedAt":1)"),
        summary(uuid_number(2), w + "/sub",
                R"("name":"   ","status":{"type":"idle"},"updatedAt":9)"),
        summary(uuid_number(3), w, R"("status":{"type":"notLoaded"},"updatedAt":7)"),
        summary(uuid_number(4), w, R"("status":"idle","updatedAt":1.5)"),
        summary(uuid_number(5), w, R"("updatedAt":9223372036854775808)"),
        summary(uuid_number(6), w, R"("name":"a\tb","updatedAt":-3)"),
    };
    // The first flag says that the answer came through the proxy, the second that the list was cut
    // short.
    const auto proxied = codex_inventory(threads, w, std::nullopt, true, false);
    ASSERT_TRUE(proxied);
    std::vector<std::string> order, statuses;
    for (const auto& s : proxied->sessions) {
        // An id has 36 characters, so this keeps the last digit, which is the thread's number.
        order.push_back(s.session_id->substr(35));
        statuses.push_back(s.status);
    }
    // Live first, each group newest first, no integer time last.
    EXPECT_EQ(order, (std::vector<std::string>{"2", "1", "3", "6", "4", "5"}));
    // Live are 2 with time 9 and 1 with time 1. Then come 3 with 7 and 6 with -3, and at the end 4
    // and 5 in the order sent. Only "active" and "idle" in the proper form give a status of their
    // own; everything else is "recent".
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"idle", "busy", "recent", "recent", "recent", "recent"}));
    // A name of blanks only counts as no name, and so does the one with a tab, checked below at
    // index 3. The blanks around "job" are kept.
    EXPECT_EQ(proxied->sessions[0].name, std::nullopt);
    EXPECT_EQ(proxied->sessions[1].name, " job ");
    EXPECT_EQ(proxied->sessions[3].name, std::nullopt);
    EXPECT_EQ(proxied->sessions[3].updated_at, -3);

    // Without the proxy no thread is live, so the time alone decides the order and thread 2 with
    // time 9 still comes first.
    const auto listened = codex_inventory(threads, w, std::nullopt, false, false);
    ASSERT_TRUE(listened);
    for (const auto& s : listened->sessions) {
        EXPECT_FALSE(s.live);
        EXPECT_EQ(s.status, "recent");
    }
    EXPECT_EQ(listened->sessions.front().session_id, uuid_number(2));

    // The requested name must match to the blank. A single match is "unique" if live and
    // "unavailable" if not. Three blanks find nothing, because thread 2 lost its blank name. A
    // list cut short gives "incomplete" even with a match, since another could follow, but it
    // stays "listed" when no name was asked for.
    EXPECT_EQ(codex_inventory(threads, w, " job ", true, false)->resolution, "unique");
    EXPECT_EQ(codex_inventory(threads, w, " job ", false, false)->resolution, "unavailable");
    EXPECT_EQ(codex_inventory(threads, w, "job", true, false)->resolution, "not_found");
    EXPECT_EQ(codex_inventory(threads, w, "   ", true, false)->resolution, "not_found");
    EXPECT_EQ(codex_inventory(threads, w, " job ", true, true)->resolution, "incomplete");
    EXPECT_EQ(codex_inventory(threads, w, std::nullopt, true, true)->resolution, "listed");
    // Neither twin is live, yet the answer is "ambiguous": the number of matches is looked at
    // before their state.
    const std::vector<ThreadSummary> twins{summary(uuid_number(7), w, R"("name":"x")"),
                                           summary(uuid_number(8), w, R"("name":"x")")};
    EXPECT_EQ(codex_inventory(twins, w, "x", true, false)->resolution, "ambiguous");
}

}  // namespace
}  // namespace torvi::agent_sessions::codex_test
