// The integer test on values as nlohmann parses them from text, so that the
// number kinds are those of a real reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/integer.h"

namespace integer_test {
namespace {

TEST(AsInteger, AcceptsOnlyIntegersWithinSigned64Bits) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    const std::vector<Case> cases = {
        {"4", 4},
        {"0", 0},
        {"-4", -4},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"4.0", std::nullopt},
        {"4e0", std::nullopt},
        {"\"4\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[4]", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi::json::as_integer(nlohmann::json::parse(c.text)), c.value) << c.text;
    }
}

}  // namespace
}  // namespace integer_test
