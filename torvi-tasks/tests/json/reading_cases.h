#pragma once
// A table of texts and how reading each one as a record must end.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"

namespace json_testing {

struct ReadingCase {
    std::string text;
    std::optional<torvi::json::ReadFailure> failure;  // nullopt: reads
};

// Each text reads, or fails with its failure and a message that opens with
// that failure's leading words.
template <class R>
void expect_reading_cases(const std::vector<ReadingCase>& cases) {
    namespace json = torvi::json;
    for (const auto& c : cases) {
        const auto read = json::read_text<R>(c.text);
        if (!c.failure) {
            EXPECT_TRUE(read) << c.text << " -> " << read.error().message();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().failure, *c.failure)
                << c.text << " -> " << read.error().message();
            EXPECT_TRUE(read.error().message().starts_with(json::leading_words(*c.failure)))
                << read.error().message();
        }
    }
}

// A named case that, when it reads and names a `text_form`, must also write
// back as exactly that text.
struct NamedReadingCase {
    std::string name;
    std::string text;
    std::optional<torvi::json::ReadFailure> failure;  // nullopt: reads
    std::string text_form = {};
};

template <class R>
void expect_named_reading_cases(const std::vector<NamedReadingCase>& cases) {
    namespace json = torvi::json;
    for (const auto& c : cases) {
        const auto read = json::read_text<R>(c.text);
        if (!c.failure) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            if (!c.text_form.empty()) {
                EXPECT_EQ(json::to_text(*read), c.text_form) << c.name;
            }
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().failure, *c.failure) << c.name << ": " << read.error().message();
        }
    }
}

}  // namespace json_testing
