// Loading and saving "launches.json" within its limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvi/agent_connections/launches.h"
#include "torvi/app/sentences.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::agent_connections::launches_test {
namespace {

namespace fs = std::filesystem;
using torvi::testing::read_file;
using torvi::testing::write_file;

// Pads n with zeros to twelve digits so that the id keeps its UUID shape: 7 ends in
// "000000000007". Every optional field is set, so a round trip covers them all.
PreparedLaunch launch(int n, std::size_t command_bytes = 8) {
    return {"00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                std::to_string(n),
            std::string(command_bytes, 'c'), {"note"}, true, "instructions"};
}

// Ids run from 0 to count - 1, so no two entries share one.
std::vector<PreparedLaunch> launches(int count) {
    std::vector<PreparedLaunch> list;
    for (int i = 0; i < count; ++i) list.push_back(launch(i));
    return list;
}

class LaunchesTest : public ::testing::Test {
  protected:
    fs::path file() const { return scratch_.path() / "launches.json"; }
    torvi::testing::TempDirectory scratch_;
};

TEST_F(LaunchesTest, AMissingFileIsAnEmptyListAndASavedListReadsBack) {
    // Nothing has been written yet, so this load meets a directory without the file.
    auto empty = load_launches(scratch_.path());
    ASSERT_TRUE(empty) << empty.error().sentence;
    EXPECT_TRUE(empty->empty());

    const auto saved = launches(3);
    ASSERT_TRUE(save_launches(scratch_.path(), saved));
    struct stat metadata {};
    ASSERT_EQ(::stat(file().c_str(), &metadata), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // group and others get nothing.
    EXPECT_EQ(metadata.st_mode & 0777, 0600u);
    // The first two bytes show that an entry is written as an object, with no blank after the
    // bracket.
    EXPECT_EQ(read_file(file()).substr(0, 2), R"([{)");
    EXPECT_EQ(read_file(file()).back(), ']') << "compact, no line feed";
    auto loaded = load_launches(scratch_.path());
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    EXPECT_EQ(*loaded, saved);
    // A temporary file left behind by the save would show up in this listing.
    EXPECT_EQ(torvi::testing::names_in(scratch_.path()), std::vector<std::string>{"launches.json"});
}

TEST_F(LaunchesTest, EntriesFollowTheirReadingRules) {
    // The first entry is an object: its unknown "extra" is ignored and its two absent optional
    // members read as nullopt. The second is the same structure written as a list, its values
    // taken in member order.
    write_file(file(), R"([{"connection_id":"a","command":"run","notes":[],"extra":1},)"
                       R"(["b","go",["n"],false,"text"]])");
    auto loaded = load_launches(scratch_.path());
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0], (PreparedLaunch{"a", "run", {}, std::nullopt, std::nullopt}));
    EXPECT_EQ((*loaded)[1], (PreparedLaunch{"b", "go", {"n"}, false, "text"}));

    // Each text must refuse the whole file. They cover a required member that is absent or null, a
    // repeated key, a string where a boolean belongs, an object at the top, and a list cut short.
    // The last one, an empty file, is an error although a missing file is an empty list.
    for (const char* text : {
             R"([{"connection_id":"a","command":"run"}])",                      // no notes
             R"([{"connection_id":"a","command":"run","notes":null}])",         // null notes
             R"([{"connection_id":"a","connection_id":"b","command":"run","notes":[]}])",
             R"([{"connection_id":"a","command":"run","notes":[],"resumes_session":"yes"}])",
             R"({"connection_id":"a","command":"run","notes":[]})",             // not a list
             R"([)",
             "",
         }) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        auto refused = load_launches(scratch_.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence, sentences::launches_invalid);
    }
}

TEST_F(LaunchesTest, TheFileMayHoldAtMost64EntriesIn1MiB) {
    // 64 entries of exactly 1 MiB together.
    auto full = launches(64);
    const std::size_t size = json::to_text(full).size();
    // Each 'x' adds exactly one byte to the JSON text, so padding by the limit minus the current
    // size lands on the limit itself.
    full.back().command.append(max_launches_bytes - size, 'x');
    const std::string text = json::to_text(full);
    ASSERT_EQ(text.size(), max_launches_bytes);

    write_file(file(), text);
    auto loaded = load_launches(scratch_.path());
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    EXPECT_EQ(loaded->size(), 64u);

    // The first text is one byte over the limit, and the added blank would be harmless as JSON, so
    // size alone refuses it. The second is far below 1 MiB but has one entry too many.
    for (const std::string& refused_text : {text + " ", json::to_text(launches(65))}) {
        write_file(file(), refused_text);
        auto refused = load_launches(scratch_.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence, sentences::launches_invalid);
    }

    // Saving accepts the same maximum as loading and writes the same bytes that were loaded above.
    ASSERT_TRUE(save_launches(scratch_.path(), full)) << "exactly 1 MiB saves";
    EXPECT_EQ(read_file(file()), text);
}

TEST_F(LaunchesTest, AFileThatCannotBeReadIsNotTakenForAnEmptyList) {
    // A directory under the file's name exists but has no text to read. Taking it for a missing
    // file would show the user an empty list.
    fs::create_directory(file());
    auto refused = load_launches(scratch_.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, sentences::launches_unreadable);
}

TEST_F(LaunchesTest, ARefusedSaveKeepsThePreviousFile) {
    ASSERT_TRUE(save_launches(scratch_.path(), launches(2)));
    const std::string before = read_file(file());

    auto large = launches(1);
    // The command alone fills the limit, so its quotes and the other members push the text over
    // it.
    large[0].command.assign(max_launches_bytes, 'x');
    auto not_text = launches(1);
    // These two bytes are not valid UTF-8, so the list has no JSON text.
    not_text[0].notes = {"\xff\xfe"};
    struct Case {
        const char* name;
        std::vector<PreparedLaunch> list;
        std::string_view sentence;
    };
    // Each list breaks one rule only: the 65 entries are small, and the other two lists have a
    // single entry. That ties each sentence to its own check.
    const Case cases[] = {
        {"65 entries", launches(65), sentences::launches_too_many},
        {"bytes that are not text", not_text, sentences::launches_not_saved},
        {"over 1 MiB", large, sentences::launches_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = save_launches(scratch_.path(), c.list);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence, c.sentence);
        // The old bytes must survive each refusal, so a list is rejected before the file is
        // touched.
        EXPECT_EQ(read_file(file()), before);
    }

    // The private writer's own sentence passes unchanged.
    auto unwritable = save_launches(scratch_.path() / "missing", launches(1));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().sentence, sentences::settings_not_saved);
    // The failed save has neither created the missing directory nor left anything beside the first
    // file.
    EXPECT_EQ(torvi::testing::names_in(scratch_.path()), std::vector<std::string>{"launches.json"});
}

}  // namespace
}  // namespace torvi::agent_connections::launches_test
