#pragma once
// A failure that reaches the user: one fixed sentence from torvi/app/sentences.h
// and nothing else (no cause, no variable text). Plain value; any thread.

#include <string_view>

namespace torvi {

struct Failure {
    std::string_view sentence;

    bool operator==(const Failure&) const = default;
};

}  // namespace torvi
