/*
 * Pins down which UUID spellings are accepted and what text comes out. canonical() turns an
 * accepted spelling into lowercase hyphenated text and gives an empty optional otherwise; the
 * review and release id rules must yield that same text, but each refuses with its own error code.
 * Random and digest-derived UUIDs go the other way, from a value through to_text(), and the random
 * ones are fed back into canonical(). The tests share only one constant, so they can run in any
 * order.
 */
#include "torvi/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "torvi/crypto/sha256.h"
#include "torvi_tasks/releases/id.h"
#include "torvi_tasks/reviews/id.h"

namespace uuid_test {
namespace {

using torvi::uuid::canonical;

constexpr const char* kCanonical = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";

TEST(Uuid, EveryAcceptedFormGivesTheCanonicalText) {
    const char* forms[] = {
        "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
        "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3",
        "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3",
        "{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}",
        "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}",
        "urn:uuid:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "URN:UUID:0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
        "Urn:Uuid:0a1B2c3D-4e5F-6a7B-8c9D-aEbFc0D1e2F3",
    };
    for (const char* form : forms) {
        // A refused form gives an empty optional, which compares unequal to the text, so it fails
        // here without being dereferenced.
        EXPECT_EQ(canonical(form), kCanonical) << form;
    }
}

// The version digit (index 14) and variant digit (index 19) are not checked on input: 0 and f both
// pass in either place.
TEST(Uuid, AnyVersionAndTheNilUuidPass) {
    EXPECT_EQ(canonical("00000000000000000000000000000000"),
              "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(canonical("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
              "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, AnythingElseIsRefused) {
    const char* refused[] = {
        "",
        " 0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3 ",
        "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3\n",
        "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f",      // 31 digits
        "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f30",    // 33 digits
        "0a1b2c3d4-e5f-6a7b-8c9d-aebfc0d1e2f3",  // hyphen moved
        "0a1b2c3d-4e5f-6a7b-8c9daebfc0d1e2f3-",  // hyphen moved to the end
        "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2g3",  // letter outside a to f
        "0a1b2c3d_4e5f_6a7b_8c9d_aebfc0d1e2f3",
        "{0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3}",    // braces need hyphens
        "(0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3)",
        "{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "urn:uuid:0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3",
        "urn-uuid:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "uuid:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "0x1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3aa",
        "+a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
    };
    for (const char* text : refused) {
        EXPECT_EQ(canonical(text), std::nullopt) << '"' << text << '"';
    }
    // The explicit length 36 keeps the trailing NUL in the string. The total length is then right
    // and only the last character is wrong, a case the const char* list above cannot express.
    const std::string with_nul("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f\0", 36);
    EXPECT_EQ(canonical(with_nul), std::nullopt);
}

TEST(Uuid, NamedRulesGiveTheirOwnCodes) {
    EXPECT_EQ(torvi_tasks::reviews::id("{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"), kCanonical);
    EXPECT_EQ(torvi_tasks::reviews::id("nope").error(), "invalid_review_uuid");
    EXPECT_EQ(torvi_tasks::releases::id("URN:UUID:0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3"),
              kCanonical);
    EXPECT_EQ(torvi_tasks::releases::id(" 0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3").error(),
              "invalid_release_uuid");
}

TEST(Uuid, RandomVersionFourIsFreshAndMarked) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = torvi::uuid::random_v4();
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(id.has_value());
        const std::string text = torvi::uuid::to_text(*id);
        EXPECT_EQ(text[14], '4') << text;
        // The variant's top two bits are 10, so this digit is 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(canonical(text), text);
        seen.insert(text);
    }
    // The set drops duplicates, so 64 entries mean no value came twice.
    EXPECT_EQ(seen.size(), 64u);
}

// The UUID takes the first 16 of the digest's 32 bytes. Byte 6 gets 8 as its high digit and byte 8
// gets 10 as its top bits; for "abc", cf becomes 8f and 41 becomes 81.
TEST(Uuid, DerivedVersionEightSetsOnlyVersionAndVariantBits) {
    struct Case {
        torvi::crypto::Sha256Digest digest;
        const char* text;
    };
    torvi::crypto::Sha256Digest ones;
    ones.fill(0xFF);
    const Case cases[] = {
        {torvi::crypto::Sha256Digest{}, "00000000-0000-8000-8000-000000000000"},
        {ones, "ffffffff-ffff-8fff-bfff-ffffffffffff"},
        // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 …
        {torvi::crypto::sha256("abc"), "ba7816bf-8f01-8fea-8141-40de5dae2223"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::uuid::to_text(torvi::uuid::derived_v8(c.digest)), c.text);
    }
}

}  // namespace
}  // namespace uuid_test
