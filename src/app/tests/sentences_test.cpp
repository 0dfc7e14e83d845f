#include <gtest/gtest.h>

#include <string_view>

#include "torvi/app/sentences.h"

namespace torvi {
namespace {

// The exact wording; a change here is a change the user sees.
TEST(Sentences, ReadExactlyAsTheUserSeesThem) {
    struct Case {
        std::string_view constant;
        std::string_view text;
    };
    const Case cases[] = {
        {sentences::keyring_unreachable, "Torvi could not access the system keyring."},
        {sentences::token_not_saved,
         "The device credential could not be saved to the system keyring."},
        {sentences::token_missing,
         "Import your device credential again to reconnect this computer."},
        {sentences::token_not_removed,
         "Torvi disconnected, but the system keyring could not remove the saved credential."},
        {sentences::directory_not_created, "Torvi could not create its local data directory."},
        {sentences::directory_not_protected, "Torvi could not protect its local data directory."},
        {sentences::settings_not_saved, "Torvi could not save local settings."},
        {sentences::connection_unreadable, "Torvi could not read its saved connection."},
        {sentences::connection_invalid,
         "The saved connection is invalid. Import a device credential again."},
        {sentences::connection_not_saved, "Torvi could not save its connection."},
        {sentences::credential_not_opened, "The credential file could not be opened."},
        {sentences::credential_not_regular, "Choose a regular credential file."},
        {sentences::credential_invalid, "Choose a valid Torvi device credential file."},
        {sentences::credential_expired, "This device credential has expired. Request a new one."},
        {sentences::identity_changed,
         "The workspace identity changed. Read status again before changing workspace state."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constant, c.text);
        EXPECT_EQ(c.constant.find("Mac"), std::string_view::npos) << c.constant;
        EXPECT_EQ(c.constant.find("Keychain"), std::string_view::npos) << c.constant;
    }
}

}  // namespace
}  // namespace torvi
