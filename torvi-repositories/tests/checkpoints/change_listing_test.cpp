// Records of a raw, zero-separated change listing, including the layouts git
// never prints.
#include "checkpoints/change_listing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace change_listing_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;
using checkpoints::ChangeListing;
using torvi_tasks::reviews::FileDiff;

// Ids of 40 digits, the SHA-1 length. The all-zero one marks the side a change does not have: the
// tests expect it to come out as no id at all, not as forty zeros.
const std::string old_oid(40, 'a');
const std::string new_oid(40, 'b');
const std::string zero_oid(40, '0');

// The zero byte is appended as a character. Appending the literal "\0" would add nothing, because
// a C string ends at its first zero byte.
std::string field(std::string_view text) {
    return std::string(text) + '\0';
}

// The modes and the ids are each passed as one text holding both values, so a case can break the
// spacing or the count. A sound call gives five parts separated by single spaces: old mode, new
// mode, old id, new id, status.
std::string metadata(std::string_view modes, std::string_view oids, std::string_view status) {
    return field(":" + std::string(modes) + " " + std::string(oids) + " " + std::string(status));
}

// Walks one listing of five records in eleven fields: four statuses take one path each, the rename
// takes two. Reading "to" as a path also proves that the reader consumed both fields of the rename
// and did not lose its place after any earlier record.
TEST(ChangeListing, FillsTheSidesOfEachStatus) {
    const std::string listing =
        metadata("000000 100644", zero_oid + " " + new_oid, "A") + field("added.txt") +
        metadata("100644 000000", old_oid + " " + zero_oid, "D") + field("gone.txt") +
        metadata("100644 100755", old_oid + " " + new_oid, "M") + field("run.sh") +
        metadata("100644 120000", old_oid + " " + new_oid, "T") + field("link") +
        metadata("100644 100644", old_oid + " " + new_oid, "R087") + field("from") +
        // The last field may lack its zero byte.
        "to";
    ChangeListing records(listing);
    std::vector<FileDiff> files;
    // The loop asks more() before each next(). A refused record ends the test through the
    // assertion, since the results below would be of no use without it.
    while (records.more()) {
        auto file = records.next();
        ASSERT_TRUE(file) << file.error();
        files.push_back(std::move(*file));
    }
    ASSERT_EQ(files.size(), 5u);

    // An addition has no old side: the mode 000000 and the zero id both become empty optionals,
    // and the single path is filed under the new side alone. The deletion below is the mirror
    // image.
    EXPECT_EQ(files[0].status, "added");
    EXPECT_EQ(files[0].old_path, std::nullopt);
    EXPECT_EQ(files[0].old_oid, std::nullopt);
    EXPECT_EQ(files[0].old_mode, std::nullopt);
    EXPECT_EQ(files[0].new_path, "added.txt");
    EXPECT_EQ(files[0].new_oid, new_oid);
    EXPECT_EQ(files[0].new_mode, "100644");

    EXPECT_EQ(files[1].status, "deleted");
    EXPECT_EQ(files[1].old_path, "gone.txt");
    EXPECT_EQ(files[1].old_oid, old_oid);
    EXPECT_EQ(files[1].old_mode, "100644");
    EXPECT_EQ(files[1].new_path, std::nullopt);
    EXPECT_EQ(files[1].new_oid, std::nullopt);
    EXPECT_EQ(files[1].new_mode, std::nullopt);

    // A modification lists one path, which must appear on both sides. The modes are kept apart, so
    // 100644 to 100755 stays visible as a change of mode.
    EXPECT_EQ(files[2].status, "modified");
    EXPECT_EQ(files[2].old_path, "run.sh");
    EXPECT_EQ(files[2].new_path, "run.sh");
    EXPECT_EQ(files[2].new_mode, "100755");

    EXPECT_EQ(files[3].status, "type_changed");
    EXPECT_EQ(files[3].new_mode, "120000");

    // The similarity score is part of the status word, so "R087" has to be recognised by its
    // letter. The first path is the old one and the second the new one.
    EXPECT_EQ(files[4].status, "renamed");
    EXPECT_EQ(files[4].old_path, "from");
    EXPECT_EQ(files[4].new_path, "to");
    EXPECT_EQ(files[4].old_oid, old_oid);
    EXPECT_EQ(files[4].new_oid, new_oid);
}

// Each case breaks one thing in a record that would otherwise be read. The doubled space gives an
// empty part between the modes, the empty status an empty last part, and "M x" a sixth part. The
// copy is complete, with both its paths, and is still refused, because its status is not one the
// reader takes.
TEST(ChangeListing, RefusesRecordsOfAnotherLayout) {
    const std::string oids = old_oid + " " + new_oid;
    struct Case {
        std::string_view name;
        std::string listing;
        std::string_view message;
    };
    const Case cases[] = {
        {"metadata without its zero byte", ":100644 100644 " + oids + " M",
         messages::invalid_content},
        {"metadata without a path", metadata("100644 100644", oids, "M"),
         messages::invalid_content},
        {"no colon", field("100644 100644 " + oids + " M") + field("a"), messages::invalid_content},
        {"four parts", field(":100644 100644 " + oids) + field("a"), messages::invalid_content},
        {"six parts", metadata("100644 100644", oids, "M x") + field("a"),
         messages::invalid_content},
        {"a doubled space", metadata("100644  100644", oids, "M") + field("a"),
         messages::invalid_content},
        {"empty status", metadata("100644 100644", oids, "") + field("a"),
         messages::invalid_content},
        {"copy", metadata("100644 100644", oids, "C075") + field("a") + field("b"),
         messages::invalid_content},
        {"unmerged", metadata("100644 100644", oids, "U") + field("a"), messages::invalid_content},
        {"lower case", metadata("100644 100644", oids, "m") + field("a"),
         messages::invalid_content},
        {"rename without its second path", metadata("100644 100644", oids, "R100") + field("a"),
         messages::invalid_content},
        {"metadata not UTF-8", metadata("100644 100644", oids, "M\xff") + field("a"),
         messages::invalid_content},
        {"path not UTF-8", metadata("100644 100644", oids, "M") + field("a\xff"),
         messages::invalid_content},
        {"unsafe path", metadata("100644 100644", oids, "M") + field("a/.git/config"),
         messages::unsafe_path},
        {"unsafe second path", metadata("100644 100644", oids, "R100") + field("a") + field("../b"),
         messages::unsafe_path},
        {"empty path", metadata("100644 100644", oids, "M") + field(""), messages::unsafe_path},
    };
    // more() must answer true even for a broken record: it tells that bytes are left, and next()
    // is the one that judges them. Otherwise a damaged listing would pass for a finished one.
    for (const auto& c : cases) {
        ChangeListing records(c.listing);
        ASSERT_TRUE(records.more()) << c.name;
        const auto file = records.next();
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().message(), c.message) << c.name;
    }
}

}  // namespace

}  // namespace change_listing_test
