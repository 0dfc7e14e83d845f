// Golden files of captured checkpoints under tests/data/checkpoints: the
// record's text form, indented, in declaration order. Run the tests with
// TORVI_UPDATE_GOLDEN=1 to rewrite them. One test thread.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvi/json/record.h"

namespace torvi_repositories::testing {

template <class Record>
void expect_golden(std::string_view name, const Record& record) {
    const std::string path =
        std::string(TORVI_TEST_DATA_DIR) + "/checkpoints/" + std::string(name) + ".json";
    const std::string actual =
        nlohmann::ordered_json::parse(torvi::json::to_text(record)).dump(2) + "\n";
    if (std::getenv("TORVI_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << path << " (TORVI_UPDATE_GOLDEN=1 writes it)";
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << name;
}

}  // namespace torvi_repositories::testing
