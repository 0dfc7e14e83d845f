/*
 * Checks the digest, random, base64 and capability comparison helpers against fixed answers and
 * rules. The tests share no state, though the hex shape check is reused to judge both digests and
 * random secrets. Most inputs are table rows run through one loop, and several hold zero bytes, so
 * that code stopping at a terminator would fail.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>

#include "torvi/crypto/base64.h"
#include "torvi/crypto/constant_time.h"
#include "torvi/crypto/random.h"
#include "torvi/crypto/sha256.h"

namespace crypto_test {
namespace {

using namespace torvi::crypto;

TEST(Sha256, KnownDigestsAsLowerCaseHex) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The two-byte row is built with an explicit length, since a plain literal would end at its
    // leading zero byte and hash as empty text.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("\0\xff", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
        EXPECT_TRUE(is_sha256_hex(sha256_hex(c.input)));
    }
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
    // The length 25 is 5 + 1 + 10 + 1 + 8, both zero separators included; without it the string
    // would hold just "torvi".
    const std::string whole("torvi\0repository\0/tmp/a b", 25);
    Sha256 hasher;
    hasher.update("torvi").update(std::string_view("\0", 1)).update("repository");
    hasher.update(std::string_view("\0", 1)).update("/tmp/a b");
    // The five updates chain on one hasher, so this fails if a chunk boundary or a lone zero byte
    // changes the digest.
    EXPECT_EQ(hasher.finish(), sha256(whole));
    // After finish the hasher starts from empty again.
    EXPECT_EQ(hex_lower(hasher.finish()), sha256_hex(""));
}

TEST(Sha256, HexShapeCheck) {
    EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, '0')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0') + "g"));
}

TEST(RandomSecret, SixtyFourLowerHexDigitsAndFresh) {
    // A set drops duplicates, so 32 entries after 32 draws means no secret came twice.
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        auto secret = random_secret_hex();
        ASSERT_TRUE(secret.has_value());
        EXPECT_TRUE(is_sha256_hex(*secret)) << *secret;
        seen.insert(*secret);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(RandomSecret, LargeRequestsAreFilledCompletely) {
    // getrandom hands out at most 32 MiB - 1 per call; the loop must go on.
    std::vector<std::uint8_t> bytes(33 << 20, 0);
    ASSERT_TRUE(random_bytes(bytes).has_value());
    // The request is 34,603,008 bytes, so one call at the limit would leave 1,048,577 zeros at the
    // end. Random data may itself end in a few zeros, hence a bound of 64 and not zero.
    std::size_t zero_tail = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend() && *it == 0; ++it) ++zero_tail;
    EXPECT_LT(zero_tail, 64u);
}

TEST(Base64, RoundTripsAndKnownTexts) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
    const char* refused[] = {
        "Zg",      "Zg=",     "Zg===",   "Z===",    "=Zg=",    "Zm9v\n",  " Zm9v",
        "Zm 9v",   "Zm9v-_==", "Zh==",   "Zm9=",    "Zm=v",    "Zm9vYg=A", "****",
    };
    // "Zh==" and "Zm9=" have sound length and padding but carry non-zero bits in the part of the
    // last digit that no byte uses. Accepting them would give one byte string several texts.
    for (const char* text : refused) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace

TEST(SameCapability, IsTrueOnlyForTheSameBytes) {
    struct Case {
        std::string_view presented;
        std::string_view expected;
        bool same;
    };
    // The last row differs after a zero byte, and two rows differ only in length, one each way.
    const Case cases[] = {
        {"abcd", "abcd", true},     {"", "", true},          {"abcd", "abce", false},
        {"xbcd", "abcd", false},    {"abc", "abcd", false},  {"abcde", "abcd", false},
        {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::crypto::same_capability(c.presented, c.expected), c.same)
            << c.presented << " / " << c.expected;
    }
}

}  // namespace crypto_test
