// The parser's scratch stack against a plain vector: whatever the pattern of
// pushes and takes (across chunk boundaries, a chunk given back and taken
// again), each take returns the top items in push order and leaves the rest.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/scratch_stack.h"

namespace scratch_stack_test {
namespace {

using torvi::json::ScratchStack;

// Heap-held text, so that a lost or doubly moved item shows under ASan.
std::string item(std::size_t n) {
    return "item number " + std::to_string(n) + " of the scratch stack";
}

class Model {
  public:
    void push(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            stack_.push(item(next_));
            model_.push_back(item(next_++));
        }
    }
    void take(std::size_t count) {
        ASSERT_LE(count, model_.size());
        const std::vector<std::string> expected(model_.end() - static_cast<std::ptrdiff_t>(count),
                                                model_.end());
        model_.resize(model_.size() - count);
        const std::vector<std::string> taken = stack_.take(count);
        EXPECT_EQ(taken, expected);
        EXPECT_EQ(taken.capacity(), count);
        EXPECT_EQ(stack_.size(), model_.size());
    }
    std::size_t size() const { return model_.size(); }

  private:
    ScratchStack<std::string> stack_;
    std::vector<std::string> model_;
    std::size_t next_ = 0;
};

TEST(JsonScratchStack, TakesMatchAVector) {
    struct Step {
        std::size_t push;
        std::size_t take;
    };
    // Chunks hold 64, 128, 256, ... items: these cross, meet and straddle
    // their boundaries.
    const std::vector<std::vector<Step>> scripts = {
        {{0, 0}, {1, 1}, {64, 64}, {65, 65}},
        {{64, 0}, {1, 1}, {1, 1}, {0, 64}},
        {{64, 1}, {2, 2}, {1, 0}, {0, 64}},
        {{192, 128}, {0, 64}, {300, 299}, {0, 1}},
        {{100, 0}, {100, 50}, {100, 150}, {0, 100}},
        {{70'000, 69'999}, {200'000, 100'000}, {0, 100'001}},
    };
    for (const auto& script : scripts) {
        Model model;
        for (const auto& step : script) {
            model.push(step.push);
            model.take(step.take);
        }
        model.take(model.size());
    }
}

TEST(JsonScratchStack, RandomPushesAndTakesMatchAVector) {
    std::mt19937_64 random(20261217);
    Model model;
    for (int round = 0; round < 2'000; ++round) {
        model.push(random() % 300);
        model.take(random() % (model.size() + 1));
    }
    model.take(model.size());
}

}  // namespace
}  // namespace scratch_stack_test
