// The pending enrollment in a keyring item: what `prepare` writes and reuses,
// how the item is read and matched, each keyring failure's sentence, and the
// credential made from a redeem result.
#include "torvi/enrollment/pending_enrollment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "torvi/app/sentences.h"
#include "torvi/crypto/sha256.h"
#include "torvi/platform/memory_secret_store.h"
#include "torvi/platform/system_keyring.h"
#include "torvi_client/sentences.h"

namespace torvi::enrollment::pending_enrollment_test {
namespace {

using platform::KeyringEntry;
using platform::KeyringError;
using torvi_client::enrollment::kInvitationCodePrefix;
using torvi_client::enrollment::kSetupCodePrefix;

// Already in the form `prepare` hands back. The variants with a trailing slash or upper-case
// letters are checked against this exact text.
const std::string kOrigin = "https://ws.example.com";
// The prefix and 64 more characters pass as a code. One character more, as in `kCode + "0"`, is
// refused below with `enter_code`.
const std::string kCode = std::string(kInvitationCodePrefix) + std::string(64, 'a');
const std::string kOtherCode = std::string(kInvitationCodePrefix) + std::string(64, 'b');

// A memory store whose calls of one kind can be made to fail, counting its writes.
class Store final : public platform::SecretStore {
  public:
    // Counts the call before looking at `fail_add`, so `adds` is the number of attempted writes,
    // refused ones included. A refused write doesn't reach `inner`, which keeps what it held.
    std::expected<void, KeyringError> add(const KeyringEntry& entry,
                                          std::string_view secret) override {
        ++adds;
        if (fail_add) return std::unexpected(*fail_add);
        return inner.add(entry, secret);
    }
    std::expected<std::optional<std::string>, KeyringError> find(
        const KeyringEntry& entry) override {
        // The failure is returned in place of the lookup, so a test can hide an item that is still
        // stored and find it unchanged after the reset.
        if (fail_find) return std::unexpected(*fail_find);
        return inner.find(entry);
    }
    std::expected<void, KeyringError> remove(const KeyringEntry& entry) override {
        if (fail_remove) return std::unexpected(*fail_remove);
        return inner.remove(entry);
    }

    // Public so that the fixture can read and write the item directly, past the chosen failures
    // and without adding to the write count.
    platform::MemorySecretStore inner;
    // A failure set here lasts for every later call of its kind until it is reset. The three are
    // independent: with `fail_remove` set, `find` still works.
    std::optional<KeyringError> fail_add, fail_find, fail_remove;
    int adds = 0;
};

// Returns a string of its own, so it can be called on the error of a temporary, as in
// `vault.remove().error()`, and the text outlives that error.
std::string sentence_of(const ClientError& error) { return error.sentence(); }

// The pending device name, none, or the failure's sentence in angle brackets.
std::optional<std::string> match(KeychainEnrollment& vault, std::string_view origin,
                                 std::string_view code) {
    // A keyring failure becomes a non-empty value in brackets. It therefore cannot pass for "no
    // match", and a failed expectation prints the sentence.
    auto found = matching_invitation(vault, origin, code);
    if (!found) return "<" + found.error().sentence() + ">";
    return *found;
}

// Each test gets its own store and a vault over it, so no item or failure setting carries over.
// The helpers turn results into text, which lets one comparison cover both success and failure.
class Pending : public ::testing::Test {
  protected:
    // The item's text, or "<none>".
    std::string item() {
        // Reads through `inner`, so it shows the stored text even while `fail_find` is set.
        auto found = store->inner.find(vault.entry());
        return found && *found ? **found : "<none>";
    }
    // Adding under an entry that already holds text replaces the text; the table tests rely on
    // this to store one record after another. The assertion, if it fails, leaves `put` but not the
    // calling test.
    void put(const std::string& text) { ASSERT_TRUE(store->inner.add(vault.entry(), text)); }

    // The prepared request's text, or the failure's sentence.
    std::string prepared(EnrollmentInput input) {
        // On success the text starts with the server URL followed by the request as JSON, so a
        // test that expected a refusal prints what was accepted instead.
        auto done = prepare(vault, std::move(input));
        return done ? done->server_url + " " + json::to_text(done->request)
                    : sentence_of(done.error());
    }

    // Must stay declared before `vault`: members are initialised in declaration order, and the
    // vault is created with this store. Sharing the pointer lets a test change the failures after
    // the vault exists.
    std::shared_ptr<Store> store = std::make_shared<Store>();
    KeychainEnrollment vault = *KeychainEnrollment::create("/home/user/.local/share/x", store);
};

// Covers one attempt from its first write to its removal. The token has to survive retries, so the
// later steps compare against the token and the text of the first call.
TEST_F(Pending, TheFirstPrepareWritesTheItemAndRetriesReuseItsTokenAndNames) {
    auto first = prepare(vault, {kOrigin, kCode, " Laptop ", std::nullopt});
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::string token = first->request.device_token;
    EXPECT_TRUE(torvi_client::enrollment::is_secret(token));
    EXPECT_EQ(first->request.device_name, "Laptop");
    // Pins the whole text: key order, the trimmed name, and a missing workspace name written as
    // `null`. The code is present only as its SHA-256 digest, while the device token is stored as
    // it is.
    EXPECT_EQ(item(), R"({"server_url":"https://ws.example.com","code_hash":")" +
                          crypto::sha256_hex(kCode) + R"(","device_token":")" + token +
                          R"(","device_name":"Laptop","workspace_name":null})");
    // The metadata has the origin and the names but neither the token nor the code's digest.
    EXPECT_EQ(json::to_text(first->metadata()),
              R"({"server_url":"https://ws.example.com","device_name":"Laptop","workspace_name":null})");
    const std::string written = item();

    // Another name, the origin with a trailing slash and upper-case letters, the code
    // with white space around it: the same attempt.
    for (const std::string& origin : {kOrigin, kOrigin + "/", std::string("https://WS.Example.com")}) {
        // `Desktop` is accepted as input but has no effect, since the stored `Laptop` is what
        // comes back. The tab, space and line feed are trimmed before the code is compared, and
        // the request carries the trimmed code.
        auto again = prepare(vault, {origin, "\t" + kCode + " \n", "Desktop", std::nullopt});
        ASSERT_TRUE(again.has_value()) << origin << ": " << again.error();
        EXPECT_EQ(again->server_url, kOrigin);
        EXPECT_EQ(again->request.device_token, token);
        EXPECT_EQ(again->request.device_name, "Laptop");
        EXPECT_EQ(again->request.code, kCode);
    }
    // The three retries added no write to the first one. Comparing the text alone would miss a
    // rewrite with equal content.
    EXPECT_EQ(store->adds, 1);
    EXPECT_EQ(item(), written);

    // A different code or a different origin is enough to make it another attempt. It is refused
    // instead of overwriting the pending token.
    for (const EnrollmentInput& other :
         {EnrollmentInput{kOrigin, kOtherCode, "Laptop", std::nullopt},
          EnrollmentInput{"https://other.example.com", kCode, "Laptop", std::nullopt}})
        EXPECT_EQ(prepared(other), sentences::connection_pending) << other.server_url;
    EXPECT_EQ(item(), written);

    // Removal ends the block. The second `remove` finds nothing and still succeeds, so discarding
    // can be repeated.
    ASSERT_TRUE(vault.remove());
    EXPECT_EQ(item(), "<none>");
    EXPECT_TRUE(vault.remove().has_value());
    // Shows only that the pending record no longer stands in the way; this call is free to write a
    // new one.
    EXPECT_NE(prepared({kOrigin, kOtherCode, "Laptop", std::nullopt}), sentences::connection_pending);
}

TEST_F(Pending, AFailedPrepareLeavesTheItemAsItWas) {
    const auto setup = std::string(kSetupCodePrefix) + std::string(64, 'c');
    // Each row spoils one field and leaves the rest valid, so the sentence names the field at
    // fault. A name of spaces is refused because nothing is left of it after trimming.
    const struct {
        const char* name;
        EnrollmentInput input;
        std::string_view expected;
    } refused[] = {
        {"origin", {"ftp://ws.example.com", kCode, "Laptop", std::nullopt},
         torvi_client::sentences::origin_not_allowed},
        {"code", {kOrigin, kCode + "0", "Laptop", std::nullopt}, torvi_client::sentences::enter_code},
        {"name", {kOrigin, kCode, "  ", std::nullopt}, torvi_client::sentences::device_name_invalid},
        {"setup name", {kOrigin, setup, "Laptop", " "},
         torvi_client::sentences::workspace_name_invalid},
    };
    for (const auto& r : refused) EXPECT_EQ(prepared(r.input), r.expected) << r.name;
    // Would show a record if any refused input were checked after the write instead of before it.
    EXPECT_EQ(item(), "<none>");

    // The input is valid here, so the keyring's refusal is the sole reason for failure. The
    // request is not handed out when its token could not be stored.
    store->fail_add = KeyringError::refused;
    EXPECT_EQ(prepared({kOrigin, kCode, "Laptop", std::nullopt}), sentences::pending_not_saved);
    EXPECT_EQ(item(), "<none>");
    store->fail_add.reset();

    // A pending setup: its stored workspace name is the one redeemed.
    ASSERT_TRUE(prepare(vault, {kOrigin, setup, "Laptop", " Team "}).has_value());
    const std::string written = item();
    EXPECT_NE(written.find(R"("workspace_name":"Team")"), std::string::npos);
    // `Other` is ignored in favour of the stored `Team`, just as a retry keeps the stored device
    // name.
    EXPECT_EQ(prepare(vault, {kOrigin, setup, "Laptop", "Other"})->request.workspace_name, "Team");

    // A failed read is reported as such and not taken for an empty keyring, which would let a new
    // token replace the pending one.
    store->fail_find = KeyringError::unavailable;
    EXPECT_EQ(prepared({kOrigin, setup, "Laptop", "Team"}), sentences::pending_not_read);
    store->fail_find.reset();
    store->fail_remove = KeyringError::locked;
    EXPECT_EQ(sentence_of(vault.remove().error()), sentences::pending_not_removed);
    store->fail_remove.reset();
    EXPECT_EQ(item(), written);

    // A damaged stored token is refused, and not replaced.
    std::string damaged = written;
    // `device_token` has 12 characters and `":"` three more, so offset 15 from the key is the
    // first character of the token. Replacing one character keeps the length and the JSON intact;
    // only the token becomes invalid.
    damaged.replace(damaged.find("device_token") + 15, 1, "X");
    put(damaged);
    EXPECT_EQ(prepared({kOrigin, setup, "Laptop", "Team"}),
              torvi_client::sentences::pending_token_invalid);
    EXPECT_EQ(item(), damaged);
}

// Reading checks the record's shape and size, not its contents: values such as `h` and `t` are
// read without complaint, though `prepare` refuses a stored token that is no secret.
TEST_F(Pending, TheItemReadsOnlyAsTheExactRecord) {
    // Left without its closing brace so that a row can append a fifth key or close the object at
    // once.
    const std::string valid_head = R"({"server_url":"s","code_hash":"h","device_token":"t","device_name":"d")";
    const std::string valid = valid_head + "}";
    // Fills up with spaces after the object, which JSON allows. The rows of 8,192 and 8,193 bytes
    // thus differ in size alone, and the limit itself is still readable.
    const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
    // `workspace_name` may be absent or null with the same result; the other four keys are
    // required. A second `device_name` makes the record invalid instead of one value winning.
    const struct {
        const char* name;
        std::string text;
        bool readable;
        std::optional<std::string> workspace;
    } cases[] = {
        {"no workspace name", valid, true, std::nullopt},
        {"a null workspace name", valid_head + R"(,"workspace_name":null})", true, std::nullopt},
        {"a workspace name", valid_head + R"(,"workspace_name":"W"})", true, "W"},
        {"8,192 bytes", padded(8192), true, std::nullopt},
        {"8,193 bytes", padded(8193), false, std::nullopt},
        {"an extra key", valid_head + R"(,"code":"x"})", false, std::nullopt},
        {"a repeated key", valid_head + R"(,"device_name":"e"})", false, std::nullopt},
        {"a number", R"({"server_url":1,"code_hash":"h","device_token":"t","device_name":"d"})",
         false, std::nullopt},
        {"a missing key", R"({"server_url":"s","code_hash":"h","device_token":"t"})", false,
         std::nullopt},
        {"the array form", R"(["s","h","t","d",null])", false, std::nullopt},
        {"not JSON", "{", false, std::nullopt},
    };
    for (const auto& c : cases) {
        put(c.text);
        auto read = read_pending(vault);
        if (!c.readable) {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(sentence_of(read.error()), sentences::pending_invalid) << c.name;
            continue;
        }
        // Two layers: the outer one says the read succeeded, the inner one that an item exists.
        ASSERT_TRUE(read.has_value() && read->has_value()) << c.name;
        EXPECT_EQ((*read)->device_name, "d") << c.name;
        EXPECT_EQ((*read)->workspace_name, c.workspace) << c.name;
    }
    // Invalid blocks a new attempt until it is discarded.
    EXPECT_EQ(prepared({kOrigin, kCode, "Laptop", std::nullopt}), sentences::pending_invalid);

    // The last row's broken text is still stored, so this also shows that a keyring failure is
    // told apart from an invalid record.
    store->fail_find = KeyringError::refused;
    EXPECT_EQ(sentence_of(read_pending(vault).error()), sentences::pending_not_read);
    EXPECT_EQ(sentence_of(matching_invitation(vault, kOrigin, kCode).error()),
              sentences::pending_not_read);
}

// Matching compares the given texts as they are with the stored origin and the digest of the code.
// It is stricter than `prepare`, which takes a trailing slash or surrounding white space as the
// same attempt.
TEST_F(Pending, OnlyThePendingInvitationMatches) {
    EXPECT_EQ(match(vault, kOrigin, kCode), std::nullopt);
    const std::string hash = crypto::sha256_hex(kCode);
    // Left open after `workspace_name` so that the same record can end in `null` or in a name.
    const std::string record = R"({"server_url":")" + kOrigin + R"(","code_hash":")" + hash +
                               R"(","device_token":"t","device_name":"Laptop","workspace_name":)";
    put(record + "null}");
    const struct {
        std::string origin;
        std::string code;
        std::optional<std::string> expected;
    } cases[] = {
        {kOrigin, kCode, "Laptop"},
        {kOrigin, kOtherCode, std::nullopt},
        {kOrigin + "/", kCode, std::nullopt},        // byte for byte
        {kOrigin, " " + kCode, std::nullopt},        // untrimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(vault, c.origin, c.code), c.expected) << c.origin << c.code;
    // Origin and digest still agree, but a workspace name marks the record as a pending setup, so
    // it does not match as an invitation.
    put(record + R"("Team"})");
    EXPECT_EQ(match(vault, kOrigin, kCode), std::nullopt);
}

TEST(Credential, TheExpiryMustBeAReadableTimeAfterNow) {
    using namespace std::chrono;
    // A fixed midnight in UTC, held by the manual clock, lets the rows sit exactly on, just before
    // and just after the current time.
    const time::UtcTime now = time::UtcTime::from(sys_days{2026y / 1 / 1});
    const time::ManualClock clock(now);
    // An expiry equal to now is already expired. 01:00 at +01:00 is 00:00 UTC, the same instant,
    // so the offset must be applied before comparing. Half a second later is enough to be valid.
    const struct {
        const char* expires_at;
        std::string_view expected;
    } cases[] = {
        {"2026-01-01T00:00:00Z", sentences::new_credential_expired},
        {"2026-01-01T01:00:00+01:00", sentences::new_credential_expired},
        {"2025-12-31T23:59:59Z", sentences::new_credential_expired},
        {"2026-01-01 00:00:01 +0000", ""},
        {"2026-01-01T00:00:00.5Z", ""},
        {"tomorrow", sentences::expiry_invalid},
        {"", sentences::expiry_invalid},
    };
    const torvi_client::enrollment::EnrollmentResult result{"w", "u", "d", "", "owner", "Team"};
    for (const auto& c : cases) {
        auto given = result;
        given.expires_at = c.expires_at;
        auto made = credential(given, std::string(64, 'f'), clock);
        // A row without a sentence is one that must succeed.
        if (c.expected.empty()) {
            ASSERT_TRUE(made.has_value()) << c.expires_at;
            EXPECT_EQ(made->workspace_id, "w");
            EXPECT_EQ(made->user_id, "u");
            EXPECT_EQ(made->device_id, "d");
            EXPECT_EQ(made->token, std::string(64, 'f'));
            // Strictly greater, so the row with half a second would fail if the fraction were cut
            // off.
            EXPECT_GT(made->expires_at, now);
        } else {
            ASSERT_FALSE(made.has_value()) << c.expires_at;
            EXPECT_EQ(sentence_of(made.error()), c.expected) << c.expires_at;
        }
    }
}

TEST(RandomSecret, IsASecretAndNewEachTime) {
    auto first = random_secret();
    auto second = random_secret();
    // Both results are checked before they are dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(torvi_client::enrollment::is_secret(*first));
    EXPECT_NE(*first, *second);
}

// Runs against the real keyring, because `create` is called without a store, and pins the service
// and account names under which existing items are found.
TEST(PendingKeyring, TheItemLivesUnderItsServiceAndThePathsDigest) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    // The process id makes the path, and with it the digest and the item, differ between runs at
    // the same time.
    const std::string path = ::testing::TempDir() + "torvi-pending-" + std::to_string(::getpid());
    auto vault = KeychainEnrollment::create(path);
    // The digest is taken of the path's text as given. A trailing slash therefore leads to a
    // different item, although both texts name one directory.
    auto slashed = KeychainEnrollment::create(path + "/");
    ASSERT_TRUE(vault && slashed);
    EXPECT_EQ(vault->entry().service, "dev.torvi.desktop.enrollment");
    EXPECT_EQ(vault->entry().account, crypto::sha256_hex(path));
    EXPECT_NE(slashed->entry().account, vault->entry().account);

    auto prepared = prepare(*vault, {kOrigin, kCode, "Laptop", std::nullopt});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // Looks the item up by its literal service and account instead of through the vault, so the
    // check does not depend on `entry()` being right.
    auto keyring = platform::system_keyring();
    auto entry = KeyringEntry::make("dev.torvi.desktop.enrollment", crypto::sha256_hex(path));
    ASSERT_TRUE(entry);
    auto secret = keyring->find(*entry);
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ(**secret, json::to_text(PendingEnrollment{kOrigin, crypto::sha256_hex(kCode),
                                                        prepared->request.device_token, "Laptop",
                                                        std::nullopt}));
    // The item written under `path` is not visible under `path + "/"`.
    EXPECT_FALSE(read_pending(*slashed).value().has_value());
    EXPECT_EQ(match(*vault, kOrigin, kCode), "Laptop");
    // The real keyring outlives the test, so the item is taken out again and its absence
    // confirmed.
    ASSERT_TRUE(vault->remove());
    EXPECT_FALSE(keyring->find(*entry).value().has_value());
}

}  // namespace
}  // namespace torvi::enrollment::pending_enrollment_test
