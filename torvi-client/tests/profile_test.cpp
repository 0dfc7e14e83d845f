/*
 * Runs tables of inputs through the profile, origin and text checks and compares each answer with
 * one expected string. A helper turns a check's result into "ok" or the error's sentence, so one
 * comparison covers both success and which rule refused. Profile rows start from a fresh valid
 * profile and break it in place, which keeps the rows independent. The origin test calls its check
 * directly and looks at the normalised value.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi_client/origin.h"
#include "torvi_client/profile.h"
#include "torvi_client/sentences.h"
#include "torvi_client/text.h"

namespace torvi_client::profile_test {
namespace {

// The capital in the host and the closing slash are deliberate: they give validate something to
// normalise. The 40-byte token lies inside the accepted range of 32 to 256.
Profile valid_profile() {
    return Profile{"https://Example.com/", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                   "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b", "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293",
                   std::string(40, 't')};
}

std::string outcome(const std::expected<void, ClientError>& result) {
    return result ? "ok" : result.error().sentence();
}

TEST(ValidateProfile, ChecksOriginThenIdsThenToken) {
    const std::string ok = "ok";
    const std::string ids(sentences::identity_not_uuids);
    const std::string token(sentences::credential_invalid);
    struct Case {
        const char* name;
        void (*change)(Profile&);
        std::string expected;
    };
    // Token rows sit on both sides of each limit: 32 and 256 bytes pass, 31 and 257 fail, and '!'
    // and '~' are the ends of printable ASCII. The last two rows break two rules at once, so the
    // sentence returned shows which check ran first.
    const Case cases[] = {
        {"valid", [](Profile&) {}, ok},
        {"upper-case id", [](Profile& p) { p.workspace_id = "0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60"; }, ok},
        {"plain id", [](Profile& p) { p.user_id = "6a1f0c9e2b474d8ab3e57f9c0d1e2a3b"; }, ok},
        {"braced id", [](Profile& p) { p.device_id = "{c4d5e6f7-0819-4a2b-8c3d-4e5f60718293}"; }, ok},
        {"bad id", [](Profile& p) { p.device_id = "c4d5e6f7"; }, ids},
        {"token of 32", [](Profile& p) { p.token = std::string(32, '!'); }, ok},
        {"token of 256", [](Profile& p) { p.token = std::string(256, '~'); }, ok},
        {"token of 31", [](Profile& p) { p.token = std::string(31, 'a'); }, token},
        {"token of 257", [](Profile& p) { p.token = std::string(257, 'a'); }, token},
        {"token with space", [](Profile& p) { p.token[5] = ' '; }, token},
        {"token with tab", [](Profile& p) { p.token[5] = '\t'; }, token},
        {"token with high byte", [](Profile& p) { p.token[5] = '\x80'; }, token},
        {"origin first", [](Profile& p) { p.server_url = "http://example.com"; p.user_id = "x"; },
         std::string(sentences::origin_not_allowed)},
        {"ids before token", [](Profile& p) { p.user_id = "x"; p.token = "short"; }, ids},
    };
    for (const auto& c : cases) {
        Profile profile = valid_profile();
        c.change(profile);
        // Taken after the change and before validate, which rewrites server_url in the profile it
        // is given.
        const Profile before = profile;
        EXPECT_EQ(outcome(validate(profile)), c.expected) << c.name;
        if (c.expected == ok) {
            EXPECT_EQ(profile.server_url, "https://example.com") << c.name;
            // The identifiers stay exactly as written.
            EXPECT_EQ(profile.workspace_id, before.workspace_id) << c.name;
            EXPECT_EQ(profile.user_id, before.user_id) << c.name;
            EXPECT_EQ(profile.device_id, before.device_id) << c.name;
        }
    }
}

TEST(ValidateOrigin, TrimsUnicodeWhiteSpaceFirst) {
    // The bytes c2 a0 are U+00A0 and e2 80 a8 are U+2028. A refusal becomes an empty string here
    // and so fails the comparison.
    EXPECT_EQ(enrollment::validate_origin(" \t\xc2\xa0https://example.com/\xe2\x80\xa8\n").value_or(""),
              "https://example.com");
    // A zero-width space is not white space.
    EXPECT_FALSE(enrollment::validate_origin("\xe2\x80\x8bhttps://example.com").has_value());
}

TEST(TextCheck, RefusesBlankLongAndControlText) {
    const std::string ok = "ok";
    const std::string refused(sentences::text_unsupported);
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts bytes, not characters: the three letters of the last two rows take five
    // bytes, so 5 passes and 4 fails. The NUL row gives its length because a plain literal would
    // end at the NUL.
    const Case cases[] = {
        {"hello", 5, ok},
        {"hello!", 5, refused},
        {"  padded  ", 10, ok},
        {"   ", 10, refused},
        {"", 10, refused},
        {"\xc2\xa0\xe3\x80\x80", 10, refused},
        {"tab\tand\nline", 20, ok},
        {"carriage\rreturn", 20, refused},
        {std::string("nul\0byte", 8), 20, refused},
        {"next line \xc2\x85 end", 20, refused},  // U+0085 is a control character
        {"del\x7f", 20, refused},
        {"bad \xff utf-8", 20, refused},
        {"\xc3\xa9t\xc3\xa9", 5, ok},
        {"\xc3\xa9t\xc3\xa9", 4, refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(text(c.text, c.limit)), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace torvi_client::profile_test
