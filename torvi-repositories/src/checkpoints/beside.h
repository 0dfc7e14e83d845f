// One blocking call run on a thread of its own while its owner goes on: the
// git runs of a capture that do not wait for each other's answers overlap,
// so a capture costs fewer process starts end to end. Where no thread can be
// made, the call runs when its result is taken. One owner; the call's
// references must outlive the value.
#pragma once

#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace torvi_repositories::checkpoints {

template <class Result>
class Beside {
public:
    explicit Beside(std::function<Result()> call) : call_(std::move(call)) {
        try {
            thread_ = std::thread([this] { result_.emplace(call_()); });
        } catch (const std::system_error&) {
            // Taken later on the owner's thread.
        }
    }

    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }

    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // The call's result, waiting for it; call at most once.
    Result take() {
        if (thread_.joinable()) thread_.join();
        if (!result_) result_.emplace(call_());
        return std::move(*result_);
    }

private:
    std::function<Result()> call_;
    std::optional<Result> result_;
    std::thread thread_;
};

}  // namespace torvi_repositories::checkpoints
