// The two small readers of git's text: paths from a change listing and the
// ranges of a hunk header.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "torvi_repositories/checkpoints/hunk_range.h"
#include "torvi_repositories/checkpoints/read_path.h"

namespace text_rules_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;
using checkpoints::HunkRange;

TEST(ReadPath, RefusesWhatReviewCannotShowSafely) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> refusal;  // nullopt: accepted
    };
    const Case cases[] = {
        {"a//b", messages::unsafe_path},
        {"./a", messages::unsafe_path},
        {"a/..", messages::unsafe_path},
        {"a/./b", messages::unsafe_path},
        {".GIT/x", messages::unsafe_path},
        {"x/.gIt", messages::unsafe_path},
        {"a\\b", messages::unsafe_path},
        {"a\tb", messages::unsafe_path},
        {"a\x7f"
         "b",
         messages::unsafe_path},
        {"a\xc2\x85"
         "b",
         messages::unsafe_path},  // U+0085, a C1 control
        {"/a", messages::unsafe_path},
        {"a/", messages::unsafe_path},
        {"", messages::unsafe_path},
        {std::string(1025, 'a'), messages::unsafe_path},
        {"a\xff"
         "b",
         messages::invalid_content},
        {"\xc3", messages::invalid_content},
        {std::string(1024, 'a'), std::nullopt},
        {".gitignore", std::nullopt},
        {".github/workflows/ci.yml", std::nullopt},
        {"docs/..hidden/é file.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = checkpoints::read_path(c.bytes);
        if (c.refusal) {
            ASSERT_FALSE(path) << c.bytes;
            EXPECT_EQ(path.error().message(), *c.refusal) << c.bytes;
        } else {
            ASSERT_TRUE(path) << c.bytes << ": " << path.error();
            EXPECT_EQ(*path, c.bytes);
        }
    }
}

TEST(HunkHeaderRange, ReadsAStartAndACountOfThirtyTwoBitsEach) {
    struct Case {
        std::string_view text;
        std::optional<HunkRange> range;  // nullopt: invalid content
    };
    const Case cases[] = {
        {"1", HunkRange{1, 1}},
        {"1,0", HunkRange{1, 0}},
        {"0,0", HunkRange{0, 0}},
        {"12,345", HunkRange{12, 345}},
        {"007,08", HunkRange{7, 8}},
        // Fits here; the hunk's end past the last line number is the
        // comparison validation's to refuse.
        {"4294967295,1", HunkRange{4294967295u, 1}},
        {"1,4294967295", HunkRange{1, 4294967295u}},
        {"4294967296", std::nullopt},
        {"1,4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"a", std::nullopt},
        {"1,", std::nullopt},
        {",1", std::nullopt},
        {"1,2,3", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto range = checkpoints::range(c.text);
        if (c.range) {
            ASSERT_TRUE(range) << c.text << ": " << range.error();
            EXPECT_EQ(*range, *c.range) << c.text;
        } else {
            ASSERT_FALSE(range) << c.text;
            EXPECT_EQ(range.error().message(), messages::invalid_content) << c.text;
        }
    }
}

}  // namespace

}  // namespace text_rules_test
