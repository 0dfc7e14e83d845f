// Golden files of the review records, under tests/data/reviews.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace review_golden {

// The file's bytes, without a final line feed that an editor may have added.
inline std::string read(std::string_view relative) {
    std::ifstream in(std::string(TORVI_TEST_DATA_DIR) + "/reviews/" + std::string(relative),
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace review_golden
