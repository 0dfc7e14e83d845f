/*
 * Checks which launch arguments are picked out as links and how they are erased from argv. One
 * test compares the chosen strings, the other the bytes left behind.
 */
#include "link_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvi::platform::link_arguments {
namespace {

TEST(LinkArguments, LinksAreTheTorviUrlsAfterTheProgramNameByteForByte) {
    // The scheme matches in any letter case and needs no slashes, while torvi-app: is another
    // scheme.
    const std::vector<std::string> arguments{
        "torvi://program-name-is-skipped",
        "torvi://join?server=https%3A%2F%2Fexample.test#invite=Ab9_-\xc3\xa9\xff",
        "--automation",
        "TORVI://join?b",
        "torvi-app://localhost/",
        "https://example.test/",
        "torvi:",
    };
    EXPECT_EQ(links_in(arguments),
              (std::vector<std::string>{
                  "torvi://join?server=https%3A%2F%2Fexample.test#invite=Ab9_-\xc3\xa9\xff",
                  "TORVI://join?b", "torvi:"}));
}

TEST(LinkArguments, WipingClearsOnlyTheLinksInPlace) {
    std::string program = "torvi";
    std::string link = "torvi://join?server=x#invite=SECRET";
    std::string other = "--automation";
    // These pointers lead into the strings' own buffers, so the strings show what was wiped.
    char* argv[] = {program.data(), link.data(), other.data(), nullptr};
    wipe_links(3, argv);
    EXPECT_EQ(link, std::string(link.size(), '\0'));
    EXPECT_EQ(program, "torvi");
    EXPECT_EQ(other, "--automation");
}

}  // namespace
}  // namespace torvi::platform::link_arguments
