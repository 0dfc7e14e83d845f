// The session discovery request's reading rules, from text and from a value.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "torvi_bridge/agent/sessions.h"

namespace torvi_bridge::agent::sessions_test {
namespace {

namespace json = torvi::json;

TEST(Sessions, ReadsBothFormsExactlyAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool read;
        // Compared only for accepted cases; refused ones carry nullopt as a filler.
        std::optional<std::string> name;
    };
    // In the object form a missing name and a null name both read as nullopt. The array form has
    // no way to leave a field out: it needs three entries, with null in the last place for no
    // name.
    const Case cases[] = {
        {R"({"provider":"codex","workspace":"/w","name":"n"})", true, "n"},
        {R"({"name":"n","workspace":"/w","provider":"codex"})", true, "n"},
        {R"({"provider":"codex","workspace":"/w"})", true, std::nullopt},
        {R"({"provider":"codex","workspace":"/w","name":null})", true, std::nullopt},
        {R"(["codex","/w","n"])", true, "n"},
        {R"(["codex","/w",null])", true, std::nullopt},
        {R"(["codex","/w"])", false, std::nullopt},
        {R"(["codex","/w",null,null])", false, std::nullopt},
        {R"({"provider":"codex"})", false, std::nullopt},
        {R"({"provider":null,"workspace":"/w"})", false, std::nullopt},
        {R"({"provider":"codex","workspace":"/w","name":3})", false, std::nullopt},
        {R"({"provider":"codex","workspace":"/w","extra":1})", false, std::nullopt},
        {R"({"provider":"codex","provider":"codex","workspace":"/w"})", false, std::nullopt},
        {R"({"Provider":"codex","workspace":"/w"})", false, std::nullopt},
        {R"("codex")", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::read_text<Sessions>(c.text);
        ASSERT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(*read, (Sessions{"codex", "/w", c.name}));
        }
        // The interface's in-memory argument reads the same way, repeats aside.
        const auto value = nlohmann::json::parse(c.text);
        // nlohmann's parser keeps one entry per key, so a repeated provider has vanished before
        // read_value runs. That is why the two readers can disagree on that one input.
        const auto from_value = json::read_value<Sessions>(value);
        // The pattern matches only the case with provider twice in a row. In the other cases a
        // different key, or the end of the text, follows the provider's value, so they must give
        // the same verdict from a value as from text.
        if (std::string(c.text).find("\"provider\":\"codex\",\"provider\"") == std::string::npos) {
            EXPECT_EQ(from_value.has_value(), c.read);
        }
    }
    // An absent name is written as null instead of being left out, which is a form the table above
    // accepts. The leading space of " claude" is kept.
    EXPECT_EQ(json::to_text(Sessions{" claude", "w", std::nullopt}),
              R"({"provider":" claude","workspace":"w","name":null})");
}

}  // namespace
}  // namespace torvi_bridge::agent::sessions_test
