#pragma once
// One blocking step of the shell: the work runs on the runtime's blocking pool, and both its
// own failure and a worker that ends without a result come back as one sentence (the latter
// the step's fallback). Tasks of the asynchronous runtime.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "torvi/platform/async.h"
#include "torvi/platform/runtime.h"

namespace torvi::shell {

template <class T>
using Job = std::expected<T, std::string>;

template <class T>
platform::Task<Job<T>> in_job(std::move_only_function<Job<T>()> work, std::string_view fallback) {
    std::string fallback_sentence(fallback);
    std::expected<Job<T>, std::string> job =
        co_await platform::run_blocking<Job<T>>(std::move(work), std::move(fallback_sentence));
    if (!job) co_return std::unexpected(std::move(job.error()));
    co_return std::move(*job);
}

}  // namespace torvi::shell
