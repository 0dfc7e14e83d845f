// The workspace identity's reading rules and its two written forms.
#include <gtest/gtest.h>

#include <string>

#include "torvi_bridge/agent/profile_identity.h"

namespace torvi_bridge::agent::profile_identity_test {
namespace {

namespace json = torvi::json;

// The value that each accepted case of the table below must read to. The four strings differ from
// one another, so a reader that swapped two fields, say the workspace and the user, would fail the
// comparison.
const ProfileIdentity kIdentity{"https://example.com", "w", "u", "d"};

TEST(ProfileIdentity, ReadsBothFormsExactlyAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool read;
    };
    // An object may list its four keys in any order, while the array form is positional and needs
    // exactly four entries. A repeated device_id is refused even though both values agree, and key
    // names are case-sensitive.
    const Case cases[] = {
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})",
         true},
        {R"({"device_id":"d","user_id":"u","workspace_id":"w","server_url":"https://example.com"})",
         true},
        {R"(["https://example.com","w","u","d"])", true},
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u"})", false},
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d","role":"owner"})",
         false},
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":null})",
         false},
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":7})",
         false},
        {R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d","device_id":"d"})",
         false},
        {R"({"Server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})",
         false},
        {R"(["https://example.com","w","u"])", false},
        {R"(["https://example.com","w","u","d","x"])", false},
        {R"(null)", false},
        {R"("https://example.com")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::read_text<ProfileIdentity>(c.text);
        // A mismatch ends the whole test here, so later cases don't run. The error is asked for
        // its message only when there is one.
        ASSERT_EQ(read.has_value(), c.read) << (read ? "" : read.error().message());
        if (read) {
            EXPECT_EQ(*read, kIdentity);
        }
    }
}

TEST(ProfileIdentity, KeepsStringsAsTheyStand) {
    const auto read = json::read_text<ProfileIdentity>(R"([" https://Example.com/ ","","U","d "])");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (ProfileIdentity{" https://Example.com/ ", "", "U", "d "}));
}

TEST(ProfileIdentity, TextFormKeepsDeclarationOrderAndValueFormSortsTheKeys) {
    EXPECT_EQ(
        json::to_text(kIdentity),
        R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})");
    // Equal identities have different bytes in the two forms, server_url first in one and
    // device_id first in the other, so the outputs can't be compared with each other as text.
    EXPECT_EQ(
        json::to_value(kIdentity).dump(),
        R"({"device_id":"d","server_url":"https://example.com","user_id":"u","workspace_id":"w"})");
}

}  // namespace
}  // namespace torvi_bridge::agent::profile_identity_test
