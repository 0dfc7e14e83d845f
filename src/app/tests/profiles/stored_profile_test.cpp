/*
 * Checks a saved connection profile in two halves. The first pins its JSON text: the exact bytes
 * written, the four-key shape the reader accepts, and the cache key, which is the SHA-256 of that
 * text. The second keeps a token in an in-memory secret store under that cache key and follows it
 * through saving, replacing, loading and removal. The cache key joins the halves, so a change to
 * the JSON bytes also changes where a token is looked up.
 */
#include <gtest/gtest.h>

#include <string>

#include "torvi/app/sentences.h"
#include "torvi/crypto/sha256.h"
#include "torvi/platform/memory_secret_store.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::profiles::stored_profile_test {
namespace {

// The fields go in the order server URL, workspace ID, user ID, device ID. The golden files hold
// the JSON and key of exactly these values, so an edit here has to come with new golden files.
StoredProfile sample_profile() {
    return StoredProfile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                         "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                         "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"};
}

std::string golden(const char* name) {
    return testing::read_file(std::filesystem::path(TORVI_TEST_DATA_DIR) / name);
}

TEST(StoredProfile, JsonFormAndCacheKeyMatchTheGoldenBytes) {
    const StoredProfile profile = sample_profile();
    // Compared whole, with nothing trimmed: connection.json has to end at the closing brace, while
    // the cache key file below ends in a line feed.
    EXPECT_EQ(profile_json(profile), golden("connection.json"));
    std::string key = golden("connection.cache_key");
    key.pop_back();  // the file's line feed
    EXPECT_EQ(profile.cache_key(), key);
    EXPECT_EQ(profile.cache_key(), crypto::sha256_hex(profile_json(profile)));
}

TEST(StoredProfile, JsonFormEscapesOnlyWhatJsonRequires) {
    StoredProfile profile = sample_profile();
    profile.server_url = "a\"b\\c/d\x01\x1f\b\f\n\r\t\x7f\xc3\xa9\xe2\x80\xa8";
    const std::string expected =
        R"({"server_url":"a\"b\\c/d\u0001\u001f\b\f\n\r\t)"
        "\x7f\xc3\xa9\xe2\x80\xa8"
        R"(","workspace_id":"0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",)"
        R"("user_id":"6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",)"
        R"("device_id":"c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"})";
    EXPECT_EQ(profile_json(profile), expected);
    // A failed read yields the empty profile, which differs from this one, so it shows up as a
    // mismatch.
    EXPECT_EQ(read_profile_json(expected).value_or(StoredProfile{}), profile);
}

TEST(StoredProfile, AnyChangedCharacterGivesAnotherCacheKey) {
    StoredProfile upper = sample_profile();
    // Host names ignore case, but the key hashes the text as written, so this spelling counts as
    // another profile.
    upper.server_url = "https://Example.com";
    EXPECT_NE(upper.cache_key(), sample_profile().cache_key());
    StoredProfile id_case = sample_profile();
    id_case.device_id[0] = 'C';
    EXPECT_NE(id_case.cache_key(), sample_profile().cache_key());
}

TEST(StoredProfile, ReaderTakesExactlyFourStringKeys) {
    const std::string ws = R"("workspace_id":"w")";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The "key twice" text still has four entries, so counting entries would not reject it: a
    // second user_id takes the place of device_id.
    const Case cases[] = {
        {"all four", R"({"server_url":"s",)" + ws + R"(,"user_id":"u","device_id":"d"})", true},
        {"another order", R"({"device_id":"d","user_id":"u",)" + ws + R"(,"server_url":"s"})", true},
        {"white space", " {\"server_url\" : \"s\",\n" + ws + R"(,"user_id":"u","device_id":"d"} )",
         true},
        {"fifth key",
         R"({"server_url":"s",)" + ws + R"(,"user_id":"u","device_id":"d","token":"t"})", false},
        {"key twice", R"({"server_url":"s",)" + ws + R"(,"user_id":"u","user_id":"u"})", false},
        {"missing key", R"({"server_url":"s",)" + ws + R"(,"user_id":"u"})", false},
        {"number", R"({"server_url":"s",)" + ws + R"(,"user_id":7,"device_id":"d"})", false},
        {"null", R"({"server_url":null,)" + ws + R"(,"user_id":"u","device_id":"d"})", false},
        {"key case", R"({"Server_url":"s",)" + ws + R"(,"user_id":"u","device_id":"d"})", false},
        {"array form", R"(["s","w","u","d"])", false},
        {"trailing", R"({"server_url":"s",)" + ws + R"(,"user_id":"u","device_id":"d"}x)", false},
        {"not json", "server_url=s", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto profile = read_profile_json(c.text);
        EXPECT_EQ(profile.has_value(), c.valid) << c.name;
        if (!profile) {
            EXPECT_EQ(profile.error().sentence, sentences::connection_invalid) << c.name;
        }
    }
}

TEST(StoredProfile, FromCredentialAndCoordinatorProfileCopyTheFields) {
    credentials::DeviceCredential credential{"W", "U", "D", std::string(40, 't'), {}};
    auto profile = StoredProfile::from_credential("https://example.com", credential);
    EXPECT_EQ(profile, (StoredProfile{"https://example.com", "W", "U", "D"}));
    // The credential's own token is not carried over: coordinator_profile takes the token as an
    // argument, here a different one.
    auto client = profile.coordinator_profile("secret-token");
    EXPECT_EQ(client, (torvi_client::Profile{"https://example.com", "W", "U", "D", "secret-token"}));
}

TEST(StoredProfileToken, StoresReplacesLoadsAndForgetsUnderTheCacheKey) {
    platform::MemorySecretStore keyring;
    const StoredProfile profile = sample_profile();
    auto entry = profile.entry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->service, "dev.torvi.desktop.device");
    EXPECT_EQ(entry->account, profile.cache_key());

    EXPECT_EQ(profile.load_token(keyring).error().sentence, sentences::token_missing);
    ASSERT_TRUE(profile.store_token(keyring, "first").has_value());
    ASSERT_TRUE(profile.store_token(keyring, "second").has_value());
    // One entry after two saves: the second replaced the first instead of standing beside it.
    EXPECT_EQ(keyring.size(), 1u);
    EXPECT_EQ(profile.load_token(keyring).value_or(""), "second");
    ASSERT_TRUE(profile.forget_token(keyring).has_value());
    EXPECT_EQ(profile.load_token(keyring).error().sentence, sentences::token_missing);
    // Already gone counts as forgotten.
    EXPECT_TRUE(profile.forget_token(keyring).has_value());
}

// A keyring that cannot be reached or stays locked says so when the token is read: the token
// may well be there, and importing the credential again would not help.
TEST(StoredProfileToken, EachKeyringFailureGivesItsOperationsSentence) {
    const StoredProfile profile = sample_profile();
    struct Case {
        platform::KeyringError error;
        std::string_view load_sentence;
    };
    const Case cases[] = {
        {platform::KeyringError::unavailable, sentences::keyring_unreachable},
        {platform::KeyringError::locked, sentences::keyring_unreachable},
        {platform::KeyringError::refused, sentences::token_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        platform::MemorySecretStore keyring;
        // Saved while the keyring still works, so that token_missing in the refused case comes
        // from the failure and not from an empty keyring.
        ASSERT_TRUE(profile.store_token(keyring, "token").has_value());
        keyring.fail_with(c.error);
        EXPECT_EQ(profile.store_token(keyring, "t").error().sentence, sentences::token_not_saved);
        EXPECT_EQ(profile.load_token(keyring).error().sentence, c.load_sentence);
        EXPECT_EQ(profile.forget_token(keyring).error().sentence, sentences::token_not_removed);
    }
}

TEST(StoredProfileToken, ASecretThatIsNotUtf8IsNoToken) {
    platform::MemorySecretStore keyring;
    const StoredProfile profile = sample_profile();
    // The byte 0xff occurs in no UTF-8 text. Saving accepts it; the check comes on loading, which
    // reports the token as missing instead of handing out the bytes.
    ASSERT_TRUE(profile.store_token(keyring, "bad \xff token").has_value());
    EXPECT_EQ(profile.load_token(keyring).error().sentence, sentences::token_missing);
}

}  // namespace
}  // namespace torvi::profiles::stored_profile_test
