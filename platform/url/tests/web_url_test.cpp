#include "torvi/platform/web_url.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using torvi::platform::parse_web_url;

namespace {

// One input and what the reference parser made of it.
struct Reference {
    std::string input;
    std::optional<std::string> href;
    std::optional<std::string> stripped;
};

std::vector<Reference> read_references(std::istream& in) {
    std::vector<Reference> references;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto json = nlohmann::json::parse(line);
        Reference reference{.input = json.at("input").get<std::string>(),
                            .href = std::nullopt,
                            .stripped = std::nullopt};
        if (!json.at("href").is_null()) reference.href = json.at("href").get<std::string>();
        if (!json.at("stripped").is_null())
            reference.stripped = json.at("stripped").get<std::string>();
        references.push_back(std::move(reference));
    }
    return references;
}

// Inputs on which Node departs from the standard: a label of Arabic-Indic
// digits alone breaks the first rule of RFC 5893, which UTS #46 applies with
// CheckBidi, and so the host fails; Node accepts it.
bool known_difference(const Reference& reference) {
    return reference.input == "https://\u0661\u0662\u0663.example/";
}

void expect_same_as(const std::vector<Reference>& references) {
    ASSERT_FALSE(references.empty());
    for (const Reference& reference : references) {
        SCOPED_TRACE(reference.input);
        if (known_difference(reference)) {
            EXPECT_FALSE(parse_web_url(reference.input));
            continue;
        }
        auto url = parse_web_url(reference.input);
        ASSERT_EQ(url.has_value(), reference.href.has_value());
        if (!url) continue;
        EXPECT_EQ(url->serialize(), *reference.href);
        url->username.clear();
        url->password.clear();
        url->query.reset();
        url->fragment.reset();
        EXPECT_EQ(url->serialize(), *reference.stripped);
    }
}

// What Node's URL made of the inputs when they were last recorded.
TEST(WebUrl, MatchesTheRecordedReferenceParser) {
    std::ifstream in(TORVI_TEST_DATA_DIR "/web_url_reference.jsonl");
    expect_same_as(read_references(in));
}

// The same inputs through Node's URL now, when Node is installed.
TEST(WebUrl, MatchesNodeOnTheSameInputs) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
    const std::string command = "node " TORVI_TEST_DATA_DIR "/web_url_reference.js " TORVI_TEST_DATA_DIR
                                "/web_url_inputs.jsonl";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ASSERT_EQ(::pclose(pipe), 0);
    std::istringstream in(output);
    expect_same_as(read_references(in));
}

TEST(WebUrl, RefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(parse_web_url("https://example.com/\xff"));
    EXPECT_FALSE(parse_web_url("no scheme here"));
}

}  // namespace
