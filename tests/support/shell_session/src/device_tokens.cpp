/*
 * Removes from the system keyring the device tokens whose accounts are found as cache file names
 * in a data directory. Both entry points read the directory at once; one deletes straight away,
 * the other hands the accounts to a googletest listener that deletes them when the test ends, by
 * which time the directory itself may be gone.
 */
#include "torvi/testing/device_tokens.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/stored_profile.h"

namespace torvi::testing {

namespace {

std::set<std::string> accounts_in(const std::filesystem::path& data_directory) {
    std::set<std::string> accounts;
    std::error_code error;
    // A missing or unreadable directory sets error and yields no accounts. A file ab12.sqlite
    // gives ab12, while ab12.sqlite-wal has another extension and is skipped.
    for (std::filesystem::directory_iterator entry(data_directory, error), end;
         !error && entry != end; entry.increment(error))
        if (entry->path().extension() == ".sqlite") accounts.insert(entry->path().stem().string());
    return accounts;
}

void forget(const std::set<std::string>& accounts) {
    for (const auto& account : accounts)
        if (auto item =
                platform::KeyringEntry::make(std::string(profiles::kDeviceTokenService), account))
            (void)platform::system_keyring()->remove(*item);
}

class AtTestEnd final : public ::testing::EmptyTestEventListener {
  public:
    static AtTestEnd& of_this_process() {
        static AtTestEnd* listener = [] {
            auto* made = new AtTestEnd();
            ::testing::UnitTest::GetInstance()->listeners().Append(made);  // which owns it
            return made;
        }();
        return *listener;
    }

    void note(std::set<std::string> accounts) { accounts_.merge(accounts); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        forget(accounts_);
        // The listener outlives the test, so the next one must start with an empty set.
        accounts_.clear();
    }

  private:
    std::set<std::string> accounts_;
};

}  // namespace

void forget_device_tokens(const std::filesystem::path& data_directory) {
    forget(accounts_in(data_directory));
}

void forget_device_tokens_at_test_end(const std::filesystem::path& data_directory) {
    AtTestEnd::of_this_process().note(accounts_in(data_directory));
}

}  // namespace torvi::testing
