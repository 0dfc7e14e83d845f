#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "torvi_media/bounded_output.h"

namespace {

using torvi_media::BoundedOutput;

TEST(BoundedOutput, WritesUpToTheLimitAndRefusesWholeWritesPastIt) {
    BoundedOutput out(10);
    ASSERT_TRUE(out.write("abcd"));
    // One byte over: refused, nothing appended.
    const auto over = out.write("1234567");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "image_output_limit");
    EXPECT_EQ(out.bytes(), "abcd");
    // Exactly the limit is allowed.
    ASSERT_TRUE(out.write("123456"));
    EXPECT_EQ(out.size(), 10u);
    ASSERT_TRUE(out.write(""));
    EXPECT_FALSE(out.write("x"));
    EXPECT_EQ(std::move(out).take(), "abcd123456");
}

TEST(BoundedOutput, AWriteWhoseSizeWouldWrapIsRefused) {
    // m + n wraps to 4 without saturation, which would pass the limit.
    BoundedOutput out(SIZE_MAX - 1);
    ASSERT_TRUE(out.write("0123456789"));
    const char byte = 'x';
    // Never read: the size alone decides.
    const std::string_view huge(&byte, SIZE_MAX - 5);
    const auto wrapped = out.write(huge);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), "image_output_limit");
    EXPECT_EQ(out.size(), 10u);
}

}  // namespace
