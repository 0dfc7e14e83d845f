#pragma once
// The long-running kinds of operation of a coordinator that only one may run
// at a time, each behind a tried single-permit lock, and the sentence a caller
// gets when another operation of its kind holds the lock. Constants; any
// thread.

#include <array>
#include <string_view>

namespace torvi_client {

enum class OperationLock {
    task_creation,
    import,
    task_edit,
    release,
    review,
    image_publication,
};

inline constexpr std::array kOperationLocks = {
    OperationLock::task_creation, OperationLock::import, OperationLock::task_edit,
    OperationLock::release,       OperationLock::review, OperationLock::image_publication,
};

// "… is already in progress …", the refusal of a second taker.
std::string_view held_sentence(OperationLock lock);

}  // namespace torvi_client
