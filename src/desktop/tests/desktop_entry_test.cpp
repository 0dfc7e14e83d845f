#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace desktop_entry_test {
namespace {

TEST(DesktopEntry, DeclaresTheInvitationLinkSchemeAndPassesLinksOn) {
    std::ifstream in(TORVI_DESKTOP_ENTRY);
    ASSERT_TRUE(in);
    std::map<std::string, std::string> keys;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(in, line)) {
        const auto at = line.find('=');
        if (at != std::string::npos) keys[line.substr(0, at)] = line.substr(at + 1);
    }
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Torvi");
    EXPECT_EQ(keys["MimeType"], "x-scheme-handler/torvi;");
    // %U hands the opened links to the executable as arguments, as they are.
    EXPECT_EQ(keys["Exec"], "torvi %U");
    EXPECT_EQ(keys["StartupWMClass"], "dev.torvi.desktop");
    // The icon installed under the application's identifier.
    EXPECT_EQ(keys["Icon"], "dev.torvi.desktop");
}

}  // namespace
}  // namespace desktop_entry_test
