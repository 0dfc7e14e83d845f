// The snapshot limits with escapes counted: 524,288 bytes of text form pass
// and one more fails; 10,000 lines pass and 10,001 fail; a hostile snapshot
// of maximal lines of control characters is refused without its text being
// built.
#include <gtest/gtest.h>

#include <string>

#include "reviews/checkpoint_builder.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace checkpoint_size_test {
namespace {

using namespace checkpoint_testing;
namespace codes = torvi_tasks::reviews::checkpoint_codes;
namespace json = torvi::json;

// A snapshot of one added file whose single hunk holds `lines`.
CheckpointSnapshot added_file_with(std::vector<DiffLine> lines) {
    CheckpointSnapshot s;
    s.task.base_revision = oid('a');
    s.task.head_revision = oid('b');
    auto added = file(std::nullopt, "big.txt", std::nullopt, "100644", "added");
    const auto count = static_cast<std::uint32_t>(lines.size());
    added.hunks = {{0, 0, 1, count, std::move(lines)}};
    s.task.files = {added};
    return s;
}

// Lines of escaped control characters and one padding line, together making
// the text form exactly `target` bytes long.
CheckpointSnapshot snapshot_of_text_size(std::uint64_t target) {
    std::vector<DiffLine> lines;
    // Whole lines of control characters (98,304 bytes each once escaped),
    // then whole lines of plain bytes, as long as one more still fits beside
    // a final line that makes up the rest.
    for (const char byte : {'\x01', 'p'}) {
        const std::string full(16384, byte);
        while (true) {
            auto trial = lines;
            trial.push_back(addition(full));
            trial.push_back(addition(""));
            if (json::text_size(added_file_with(trial)) > target) break;
            lines.push_back(addition(full));
        }
    }
    lines.push_back(addition(""));
    const auto short_by = target - json::text_size(added_file_with(lines));
    lines.back().text.assign(short_by, 'p');
    return added_file_with(std::move(lines));
}

TEST(CheckpointSize, TextFormLimitCountsEscapedBytes) {
    const auto exact = snapshot_of_text_size(max_snapshot_text_bytes);
    ASSERT_EQ(json::to_text(exact).size(), max_snapshot_text_bytes);
    EXPECT_TRUE(exact.validate()) << exact.validate().error();

    const auto over = snapshot_of_text_size(max_snapshot_text_bytes + 1);
    ASSERT_EQ(json::to_text(over).size(), max_snapshot_text_bytes + 1);
    EXPECT_EQ(over.validate().error(), codes::snapshot_capacity_exceeded);
}

TEST(CheckpointSize, LineLimitCountsBothComparisons) {
    EXPECT_TRUE(added_file_with(std::vector<DiffLine>(10000, addition("x"))).validate());
    EXPECT_EQ(added_file_with(std::vector<DiffLine>(10001, addition("x"))).validate().error(),
              codes::diff_line_capacity_exceeded);

    auto split = added_file_with(std::vector<DiffLine>(6000, addition("x")));
    auto previous = added_file_with(std::vector<DiffLine>(4001, addition("x"))).task;
    previous.base_revision = oid('c');
    ASSERT_TRUE(split.validate());
    ASSERT_TRUE(previous.validate());
    split.previous = previous;
    EXPECT_EQ(split.validate().error(), codes::diff_line_capacity_exceeded);
    split.previous->files[0].hunks[0].lines.pop_back();
    split.previous->files[0].hunks[0].new_count -= 1;
    EXPECT_TRUE(split.validate());
}

TEST(CheckpointSize, HostileSnapshotIsRefusedWithoutBuildingItsText) {
    // About 164 MB of control characters: about a gigabyte as text.
    const auto hostile =
        added_file_with(std::vector<DiffLine>(10000, addition(std::string(16384, '\x1f'))));
    EXPECT_EQ(hostile.validate().error(), codes::snapshot_capacity_exceeded);
    const auto& line = hostile.task.files[0].hunks[0].lines[0];
    EXPECT_EQ(json::text_size(line), json::to_text(line).size());
}

}  // namespace
}  // namespace checkpoint_size_test
