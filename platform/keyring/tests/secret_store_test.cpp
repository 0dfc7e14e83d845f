/*
 * Runs one contract against the in-memory store and the system keyring, then tests what is
 * particular to each. Contract tests get their store from the suite's parameter, use random
 * accounts and have their tracked entries removed in `TearDown`. Tests that need a working keyring
 * skip when no session bus address is set; one of them reads the items back over plain D-Bus. The
 * unreachable-service test instead starts this same binary as a child with a bus address that
 * leads nowhere.
 */
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "torvi/platform/memory_secret_store.h"
#include "torvi/platform/system_keyring.h"

extern char** environ;

namespace torvi::platform {
namespace {

constexpr const char* kTestService = "dev.torvi.desktop.test";

// Looks at the variable only, without connecting: a set but dead address makes the tests fail, not
// skip.
bool session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr && *address != '\0';
}

// A fresh account per test, so runs never see each other's items.
std::string fresh_account() {
    // 16 bytes give 32 hex digits, high half first: 0xa7 becomes "a7". The result is plain ASCII,
    // so `KeyringEntry::make` accepts it.
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) std::abort();
    static constexpr char digits[] = "0123456789abcdef";
    std::string account;
    for (unsigned char byte : bytes) {
        account += digits[byte >> 4];
        account += digits[byte & 0xf];
    }
    return account;
}

KeyringEntry entry_for(const std::string& account, const char* service = kTestService) {
    auto entry = KeyringEntry::make(service, account);
    // Aborts because a refused entry here is a mistake in the test itself, and there is no entry
    // to return.
    if (!entry) std::abort();
    return *entry;
}

struct StoreKind {
    const char* name;
    // A factory, so that `SetUp` can skip before any store is made.
    std::function<std::shared_ptr<SecretStore>()> make;
    bool needs_session_bus;
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

class SecretStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam().needs_session_bus && !session_bus_present())
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        store = GetParam().make();
    }
    // Also runs after a skip in `SetUp`, when `store` is still null. Results are ignored, as this
    // is only cleanup.
    void TearDown() override {
        if (store)
            for (const auto& entry : created) (void)store->remove(entry);
    }
    // Called before the first `add`, so the item is removed even when an assertion ends the test
    // early.
    KeyringEntry track(KeyringEntry entry) {
        created.push_back(entry);
        return entry;
    }

    std::shared_ptr<SecretStore> store;
    std::vector<KeyringEntry> created;
};

TEST_P(SecretStoreContract, FindsWhatWasAddedAndNothingElse) {
    auto entry = track(entry_for(fresh_account()));
    auto before = store->find(entry);
    // Two levels: the outer `has_value` says that the call succeeded, the inner one that an item
    // exists. A missing item must be a success holding nullopt.
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->has_value());

    ASSERT_TRUE(store->add(entry, "first-token").has_value());
    auto found = store->find(entry);
    ASSERT_TRUE(found.has_value());
    // The fallback text makes a missing item show up as a mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(found->value_or("<none>"), "first-token");

    // Another service with the same account is another item.
    auto other = store->find(entry_for(entry.account, "dev.torvi.desktop.test-other"));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
}

TEST_P(SecretStoreContract, AddReplacesTheSecretOfAnExistingItem) {
    auto entry = track(entry_for(fresh_account()));
    ASSERT_TRUE(store->add(entry, "first-token").has_value());
    ASSERT_TRUE(store->add(entry, "second-token").has_value());
    auto found = store->find(entry);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value_or("<none>"), "second-token");
}

TEST_P(SecretStoreContract, RemoveDeletesAndAMissingItemCountsAsDeleted) {
    auto entry = track(entry_for(fresh_account()));
    ASSERT_TRUE(store->add(entry, "token").has_value());
    ASSERT_TRUE(store->remove(entry).has_value());
    auto found = store->find(entry);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    // The item is already gone, so this second removal checks that deleting nothing still
    // succeeds.
    EXPECT_TRUE(store->remove(entry).has_value());
}

TEST_P(SecretStoreContract, KeepsEveryByteOfTheSecret) {
    auto entry = track(entry_for(fresh_account()));
    // The explicit length carries the text past its NUL; read as a C string it would end after 10
    // bytes. The 0xff after the NUL also makes it invalid UTF-8, which a secret, unlike an
    // attribute, may be.
    const std::string secret("{\"a\":\"\xc3\xa9\"}\0\xff tail", 16);
    ASSERT_TRUE(store->add(entry, secret).has_value());
    auto found = store->find(entry);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value_or("<none>"), secret);
}

// The names become the last part of each test's name, so they must be letters, digits or
// underscores. All SystemKeyring runs share the one store of `system_keyring()`: a contract test
// that closed it would make every later call in this process fail as unavailable.
INSTANTIATE_TEST_SUITE_P(
    Stores, SecretStoreContract,
    ::testing::Values(
        StoreKind{"Memory", [] { return std::make_shared<MemorySecretStore>(); }, false},
        StoreKind{"SystemKeyring", [] { return system_keyring(); }, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(KeyringEntry, RefusesTextsThatCannotBeAttributes) {
    struct Case {
        std::string service;
        std::string account;
        bool valid;
    };
    // The length 3 keeps the NUL inside the text; without it the string would be just "a", which
    // is valid. The byte 0xff never occurs in UTF-8.
    const Case cases[] = {
        {"dev.torvi.desktop.device", "ab12", true},
        {"", "ab12", false},
        {"dev.torvi.desktop.device", "", false},
        {"dev.torvi.desktop.device", std::string("a\0b", 3), false},
        {"dev.torvi.desktop.device", "\xff", false},
    };
    for (const auto& c : cases) {
        auto entry = KeyringEntry::make(c.service, c.account);
        EXPECT_EQ(entry.has_value(), c.valid) << c.service << " / " << c.account;
        if (!entry) {
            EXPECT_EQ(entry.error(), KeyringError::invalid_entry);
        }
    }
}

TEST(MemorySecretStore, FailsEveryCallWhileToldTo) {
    MemorySecretStore store;
    auto entry = entry_for(fresh_account());
    ASSERT_TRUE(store.add(entry, "token").has_value());
    store.fail_with(KeyringError::locked);
    EXPECT_EQ(store.add(entry, "other").error(), KeyringError::locked);
    EXPECT_EQ(store.find(entry).error(), KeyringError::locked);
    EXPECT_EQ(store.remove(entry).error(), KeyringError::locked);
    store.fail_with(std::nullopt);
    // Still "token": the failed `add` did not write "other" and the failed `remove` did not erase
    // the item.
    EXPECT_EQ(store.find(entry)->value_or("<none>"), "token");
}

using AttributeMap = std::map<std::string, std::string>;

// The attributes of every item that carries this account, read from the
// Secret Service over D-Bus, bypassing the code under test.
std::vector<AttributeMap> items_with_account(const std::string& account) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    // Asks by account alone, so an item stored under a wrong service or with extra attributes is
    // found too.
    g_variant_builder_add(&query, "{ss}", "account", account.c_str());
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &query),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    std::vector<AttributeMap> items;
    if (!found) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_object_unref(bus);
        return items;
    }
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    // "&o" lends the path from the reply, so `found` is released only after the loop.
    while (g_variant_iter_next(unlocked, "&o", &path)) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        AttributeMap attributes;
        // A failed read still adds an empty map: the item is counted, and comparing its attributes
        // then fails.
        if (reply) {
            GVariant* boxed = nullptr;
            g_variant_get(reply, "(v)", &boxed);
            GVariantIter pairs;
            // "v" has already unwrapped the variant, so this walks the dictionary itself. The "&s"
            // texts are borrowed and must be copied into the map before `boxed` is released.
            g_variant_iter_init(&pairs, boxed);
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(&pairs, "{&s&s}", &key, &value)) attributes[key] = value;
            g_variant_unref(boxed);
            g_variant_unref(reply);
        }
        items.push_back(std::move(attributes));
    }
    // Locked items are not read, so without this check a locked keyring would look like one
    // without the item.
    EXPECT_EQ(g_variant_iter_n_children(locked), 0u) << "the test keyring is locked";
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(found);
    g_object_unref(bus);
    return items;
}

TEST(SystemKeyring, KeepsOneItemNamedByServiceAndAccount) {
    if (!session_bus_present()) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    auto store = system_keyring();
    auto entry = entry_for(fresh_account());
    ASSERT_TRUE(store->add(entry, "first-token").has_value());
    ASSERT_TRUE(store->add(entry, "second-token").has_value());
    auto items = items_with_account(entry.account);
    // Must be an assertion that stops the test, since `items[0]` is used next.
    ASSERT_EQ(items.size(), 1u);
    // gnome-keyring may add "xdg:schema" to an item stored without one.
    items[0].erase("xdg:schema");
    const AttributeMap expected = {{"service", kTestService}, {"account", entry.account}};
    // Compares the whole map, so an unexpected further attribute fails as well as a wrong value.
    EXPECT_EQ(items[0], expected);

    ASSERT_TRUE(store->remove(entry).has_value());
    EXPECT_TRUE(items_with_account(entry.account).empty());
}

// Every call must fail promptly as unavailable when the session bus address
// names no listener. The test runs itself again in a child with that address,
// since this process may already hold a bus connection.
TEST(SystemKeyring, UnreachableServiceFailsEveryCall) {
    // The child's half: the variable is set only in the environment built below, and the return
    // keeps the child from starting another one.
    if (std::getenv("TORVI_KEYRING_UNREACHABLE") != nullptr) {
        auto store = system_keyring();
        auto entry = entry_for(fresh_account());
        EXPECT_EQ(store->add(entry, "token").error(), KeyringError::unavailable);
        EXPECT_EQ(store->find(entry).error(), KeyringError::unavailable);
        EXPECT_EQ(store->remove(entry).error(), KeyringError::unavailable);
        return;
    }
    char self[4096];
    // `readlink` adds no NUL. Asking for at most 4095 bytes leaves room for it at `self[length]`.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    std::string filter = "--gtest_filter=SystemKeyring.UnreachableServiceFailsEveryCall";
    std::string missing = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + ::testing::TempDir() +
                          "torvi-no-bus-" + fresh_account();
    std::vector<std::string> environment = {missing, "TORVI_KEYRING_UNREACHABLE=1",
                                            "DISPLAY=", "HOME=/nonexistent"};
    // Copies the rest of the environment without the variables replaced above, so that none
    // appears twice. The GTEST_ ones are dropped because GoogleTest reads its settings from them:
    // inherited sharding, for one, could leave the child with no test to run and still exit with
    // 0.
    for (char** variable = environ; *variable; ++variable) {
        std::string text = *variable;
        if (!text.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !text.starts_with("DISPLAY=") &&
            !text.starts_with("HOME=") && !text.starts_with("GTEST_"))
            environment.push_back(text);
    }
    // Holds pointers into the strings of `environment`, so it is filled only once that vector is
    // complete; a later `push_back` could move them.
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    char* argv[] = {self, filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child killed by a signal
    // fails here. GoogleTest's run result is nonzero if an expectation in the child failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace torvi::platform
