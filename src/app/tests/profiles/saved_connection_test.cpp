/*
 * Checks how a connection is kept on disk and in the keyring, and how it is restored. The first
 * tests save and load `connection.json` in a fresh temporary directory and look at its bytes, its
 * mode and the names left beside it. Others give the loader files that are damaged, too open,
 * foreign or linked, and compare the sentence it returns. The sequence tests then join file and
 * keyring: the token is stored first, the file second, and a failure of either must not leave a
 * half-kept connection behind. Modes depend on the process-wide umask, so tests that clear it
 * restore it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "torvi/app/sentences.h"
#include "torvi/crypto/sha256.h"
#include "torvi/platform/memory_secret_store.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/testing/children.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::profiles::saved_connection_test {
namespace {

using testing::names_in;
using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

// Returns equal values on each call, so a test against a shared keyring has to change a field to
// get an item of its own.
StoredProfile sample_profile() {
    return StoredProfile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                         "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                         "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"};
}

// Gives 0 when `stat` fails, so a missing file cannot pass for 0600 or 0700. The mask drops the
// file type but keeps the set-id and sticky bits, so an unexpected one shows up too. `stat`
// follows links.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Restores the umask at the end of a test that changed it.
struct UmaskScope {
    // `umask` sets the new mask and returns the old one, so one call does both. The destructor
    // also runs when an `ASSERT` leaves the test early; otherwise the changed mask would reach
    // later tests in the process.
    explicit UmaskScope(mode_t mask) : previous(umask(mask)) {}
    ~UmaskScope() { umask(previous); }
    mode_t previous;
};

// Flattens three outcomes into one string: a profile, no file, or the failure's sentence. Table
// rows can then name what they expect as plain text.
std::string sentence(const std::expected<std::optional<StoredProfile>, Failure>& result) {
    if (result) return *result ? "loaded" : "absent";
    return std::string(result.error().sentence);
}

TEST(SavedConnection, SaveWritesTheJsonFormPrivatelyAndLoadReadsItBack) {
    TempDirectory directory;
    // With a mask of 0 nothing is taken away from the requested mode, so the 0600 below has to
    // come from the save itself.
    UmaskScope open_umask(0);
    const StoredProfile profile = sample_profile();
    ASSERT_TRUE(save_profile(directory.path(), profile).has_value());

    const auto file = directory.path() / "connection.json";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file), profile_json(profile));
    // The cache key is the SHA-256 of the very bytes in the file. Any change to the JSON form,
    // even to its spacing, changes the key of a saved profile.
    EXPECT_EQ(crypto::sha256_hex(read_file(file)), profile.cache_key());
    // The file stands alone, so no temporary file stayed behind after the save.
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"connection.json"});

    auto loaded = load_profile(directory.path());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, profile);
}

TEST(SavedConnection, SaveReplacesAnOpenFileWithAPrivateOne) {
    TempDirectory directory;
    const auto file = directory.path() / "connection.json";
    write_file(file, "old");
    // Sets the mode explicitly because the one from `write_file` may depend on the umask. The 0600
    // afterwards shows that the old file's 0644 is not carried over.
    chmod(file.c_str(), 0644);
    ASSERT_TRUE(save_profile(directory.path(), sample_profile()).has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"connection.json"});
}

TEST(SavedConnection, FailedWriteLeavesNoTemporaryFile) {
    TempDirectory directory;
    auto missing = directory.path() / "missing";
    // `save_profile` does not create its directory. Callers need `private_directory` first, as the
    // tests with their own subdirectory do.
    auto saved = save_profile(missing, sample_profile());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().sentence, sentences::settings_not_saved);
    EXPECT_TRUE(names_in(directory.path()).empty());

    // The target's place taken by a directory: the rename fails.
    std::filesystem::create_directory(directory.path() / "connection.json");
    // Here the directory is writable, so the save gets as far as the rename. The single name left
    // is the blocking directory, which means the temporary file was removed after the failure.
    saved = save_profile(directory.path(), sample_profile());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().sentence, sentences::settings_not_saved);
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"connection.json"});
}

TEST(SavedConnection, SaveRefusesAFieldThatIsNotUtf8) {
    TempDirectory directory;
    StoredProfile profile = sample_profile();
    // The byte 0xFF cannot occur in UTF-8, so the profile has no valid JSON form. It is refused
    // with another sentence than a failed write, and before any file appears.
    profile.user_id = "\xff";
    auto saved = save_profile(directory.path(), profile);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().sentence, sentences::connection_not_saved);
    EXPECT_TRUE(names_in(directory.path()).empty());
}

// Separates three answers a caller treats differently: no file is a success without a profile, bad
// content is invalid, and something that cannot be read as a file is unreadable.
TEST(SavedConnection, LoadTellsAbsentInvalidAndUnreadableApart) {
    const std::string loaded = "loaded";
    const std::string invalid(sentences::connection_invalid);
    const std::string unreadable(sentences::connection_unreadable);
    const std::string prefix = R"({"server_url":")";
    const std::string rest =
        R"(","workspace_id":"w","user_id":"u","device_id":"d"})";
    // Stretches the server URL so that the whole text has exactly `size` bytes. The fixed parts
    // take 15 and 51 bytes, so `padded(100)` holds 34 letters. A size below 66 would wrap around
    // in the unsigned subtraction.
    auto padded = [&](std::size_t size) {
        return prefix + std::string(size - prefix.size() - rest.size(), 'x') + rest;
    };
    // `prepare` gets the path where the file belongs and puts there whatever the case needs, or
    // nothing.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string expected;
    };
    // The limit of 8192 bytes is inclusive. An extra key makes the file invalid, while a line feed
    // after the object does not. An empty file counts as invalid, not as absent.
    const Case cases[] = {
        {"nothing saved", [](const auto&) {}, "absent"},
        {"8192 bytes", [&](const auto& file) { write_file(file, padded(8192)); }, loaded},
        {"8193 bytes", [&](const auto& file) { write_file(file, padded(8193)); }, invalid},
        {"fifth key",
         [&](const auto& file) {
             write_file(file, R"({"server_url":"s","workspace_id":"w","user_id":"u",)"
                              R"("device_id":"d","extra":"e"})");
         },
         invalid},
        {"trailing line feed", [&](const auto& file) { write_file(file, padded(100) + "\n"); },
         loaded},
        {"empty file", [&](const auto& file) { write_file(file, ""); }, invalid},
        {"a directory", [](const auto& file) { std::filesystem::create_directory(file); },
         unreadable},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so what one row leaves behind cannot affect the next.
        TempDirectory directory;
        const auto file = directory.path() / "connection.json";
        c.prepare(file);
        // Written as the application writes it: private.
        if (std::filesystem::is_regular_file(file)) chmod(file.c_str(), 0600);
        EXPECT_EQ(sentence(load_profile(directory.path())), c.expected) << c.name;
    }
}

TEST(SavedConnection, LoadOfAFileTheUserCannotReadFails) {
    TempDirectory directory;
    // Root reads anything: the unreadable case needs another user, reading a private file of
    // its own that it may not read.
    chmod(directory.path().c_str(), 0777);
    // Created by the other user inside the opened directory, so that the file in it belongs to the
    // user who loads it.
    const auto own = directory.path() / "own";
    // The result comes back as a number: 2 if the setup failed, 1 if loading succeeded or gave
    // another sentence, 0 for the expected one.
    EXPECT_EQ(torvi::testing::run_as_other_user([&] {
                  if (!private_directory(own) || !save_profile(own, sample_profile())) return 2;
                  // Write permission for the owner alone. Group and others have no access, so the
                  // file is not refused as too open, and it is the read that fails.
                  chmod((own / "connection.json").c_str(), 0200);
                  auto loaded = load_profile(own);
                  return !loaded && loaded.error().sentence == sentences::connection_unreadable ? 0
                                                                                                : 1;
              }),
              0);
}

// A saved connection that others may read or change, another user's, or a link in its place
// (to a private file or not) is refused with its sentence and never read.
TEST(SavedConnection, LoadRefusesALooseForeignOrLinkedFile) {
    const std::string not_private(sentences::connection_not_private);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& directory)> prepare;
    };
    // Saves a valid private file first, so each case differs from a loadable one just in the
    // property it changes afterwards.
    const auto saved = [](const std::filesystem::path& directory) {
        ASSERT_TRUE(save_profile(directory, sample_profile()).has_value());
    };
    const Case cases[] = {
        {"readable by others",
         [&](const auto& directory) {
             saved(directory);
             // Bits for others are enough for refusal even though the owner and the content are
             // right.
             chmod((directory / "connection.json").c_str(), 0644);
         }},
        {"writable by its group",
         [&](const auto& directory) {
             saved(directory);
             // Write permission for the group is refused in the same way, without any read
             // permission for it.
             chmod((directory / "connection.json").c_str(), 0620);
         }},
        {"another user's",
         [&](const auto& directory) {
             saved(directory);
             // The mode stays 0600, so ownership alone decides. Giving a file away needs
             // privilege, so this case fails in its setup when run as an ordinary user.
             ASSERT_EQ(chown((directory / "connection.json").c_str(), torvi::testing::other_user,
                             torvi::testing::other_user),
                       0);
         }},
        {"a link to a private file",
         [&](const auto& directory) {
             // The link's target would load if addressed directly. The refusal is therefore for
             // the link itself, not for what it points to.
             const auto elsewhere = directory / "elsewhere";
             ASSERT_TRUE(private_directory(elsewhere).has_value());
             saved(elsewhere);
             std::filesystem::create_symlink(elsewhere / "connection.json",
                                             directory / "connection.json");
         }},
        {"a dangling link",
         [&](const auto& directory) {
             // Following this link would find no file and look like "absent". The expected
             // sentence shows that the link is noticed first.
             std::filesystem::create_symlink(directory / "nowhere.json",
                                             directory / "connection.json");
         }},
    };
    for (const auto& c : cases) {
        TempDirectory directory;
        c.prepare(directory.path());
        EXPECT_EQ(sentence(load_profile(directory.path())), not_private) << c.name;
    }
}

// `private_directory` both creates and repairs: the directory ends up with 0700 whether it was
// missing or already there with a wider mode.
TEST(PrivateDirectory, CreatesParentsAndTightensAnOpenDirectory) {
    TempDirectory directory;
    UmaskScope open_umask(0);
    // Neither `a` nor `b` exists yet, so parents have to be made on the way. The mode is checked
    // for the last directory alone.
    const auto nested = directory.path() / "a" / "b" / "dev.torvi.desktop";
    ASSERT_TRUE(private_directory(nested).has_value());
    EXPECT_EQ(mode_of(nested), 0700u);

    const auto open = directory.path() / "open";
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0755);
    ASSERT_TRUE(private_directory(open).has_value());
    EXPECT_EQ(mode_of(open), 0700u);

    // A regular file in the directory's place is an error; it is not accepted as an existing path.
    write_file(directory.path() / "file", "x");
    auto refused = private_directory(directory.path() / "file");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sentence, sentences::directory_not_created);
}

TEST(SavedConnectionSequence, KeepStoresTheTokenBeforeTheFile) {
    TempDirectory directory;
    platform::MemorySecretStore keyring;
    const StoredProfile profile = sample_profile();

    // With the keyring failing, the empty directory proves the order: had the file been written
    // first, it would remain without a token to go with it.
    keyring.fail_with(platform::KeyringError::unavailable);
    auto kept = keep_connection(directory.path(), keyring, profile, "token", std::nullopt);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().sentence, sentences::token_not_saved);
    EXPECT_TRUE(names_in(directory.path()).empty());

    // The failure stays set until it is cleared, so the second attempt needs this before it can
    // succeed.
    keyring.fail_with(std::nullopt);
    ASSERT_TRUE(keep_connection(directory.path(), keyring, profile, "token", std::nullopt).has_value());
    auto restored = load_saved_connection(directory.path(), keyring);
    ASSERT_TRUE(restored.has_value() && restored->has_value());
    EXPECT_EQ((*restored)->profile, profile);
    EXPECT_EQ((*restored)->token, "token");
}

// The token is already stored when the file write fails, so it has to be taken back. The exception
// is a running connection with the same profile, which would lose the token it uses.
TEST(SavedConnectionSequence, AFailedProfileWriteForgetsTheNewTokenUnlessTheRunningOneNeedsIt) {
    const StoredProfile profile = sample_profile();
    StoredProfile other = profile;
    // A different device id is enough to make the running connection another one, whose token is
    // not the one just stored.
    other.device_id = "another device";
    struct Case {
        const char* name;
        std::optional<StoredProfile> running;
        bool token_kept;
    };
    const Case cases[] = {
        {"nothing running", std::nullopt, false},
        {"another account running", other, false},
        {"the same account running", profile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        platform::MemorySecretStore keyring;
        // A non-empty directory where the file goes: the atomic rename fails.
        std::filesystem::create_directories(directory.path() / "connection.json" / "held");
        // The rename cannot replace the directory, so the call fails after storing the token.
        // `c.running` then decides whether the token stays.
        auto kept = keep_connection(directory.path(), keyring, profile, "token", c.running);
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error().sentence, sentences::settings_not_saved);
        // The keyring started out empty, so a token found here can only be the one this call
        // stored.
        const auto token = profile.load_token(keyring);
        EXPECT_EQ(token.has_value(), c.token_kept);
    }
}

TEST(SavedConnectionSequence, RestoreWithoutTokenFailsAndKeepsTheFile) {
    TempDirectory directory;
    platform::MemorySecretStore keyring;
    // Without a file the answer is a success holding nothing; the missing token is no error then.
    auto nothing = load_saved_connection(directory.path(), keyring);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(save_profile(directory.path(), sample_profile()).has_value());
    // A file without its token is a failure, not "nothing saved". The file is left in place, so
    // the profile is not lost along with the token.
    auto restored = load_saved_connection(directory.path(), keyring);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().sentence, sentences::token_missing);
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"connection.json"});
}

// The whole road through the real Secret Service: scripts/test runs it inside
// a private D-Bus session with an unlocked keyring.
TEST(SavedConnectionSequence, RoundTripThroughTheSystemKeyring) {
    // Without a session bus the Secret Service cannot be reached, so the test is skipped instead
    // of failing.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    TempDirectory directory;
    auto keyring = platform::system_keyring();
    StoredProfile profile = sample_profile();
    // A device id of this run only, so parallel runs never share an item.
    profile.device_id = directory.path().filename().string();
    const std::string token(64, 'k');

    // Passes no running connection, as on a first connect. From here on the token is in the real
    // keyring until `forget_connection` removes it.
    ASSERT_TRUE(keep_connection(directory.path(), *keyring, profile, token, std::nullopt).has_value());
    auto restored = load_saved_connection(directory.path(), *keyring);
    ASSERT_TRUE(restored.has_value()) << restored.error().sentence;
    ASSERT_TRUE(restored->has_value());
    EXPECT_EQ((*restored)->profile, profile);
    EXPECT_EQ((*restored)->token, token);

    // The second call finds no token and still succeeds, so forgetting can be repeated.
    ASSERT_TRUE(forget_connection(*keyring, profile).has_value());
    EXPECT_TRUE(forget_connection(*keyring, profile).has_value());
    // `forget_connection` gets no directory and leaves the file alone. Loading therefore reports a
    // missing token and not an absent connection.
    auto after = load_saved_connection(directory.path(), *keyring);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().sentence, sentences::token_missing);
}

}  // namespace
}  // namespace torvi::profiles::saved_connection_test
