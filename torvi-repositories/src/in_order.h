// Independent blocking work items run on a few threads of their own, their
// results handed back on the calling thread one by one in item order, as a
// loop over the items would meet them. Once the caller declines a result no
// further item starts; items already running finish and are dropped. Every
// thread is joined before the call returns. Where no thread can be made, the
// items run on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace torvi_repositories {

// `work(index)` makes item `index`'s result on any thread; `take(index,
// result)` runs on the calling thread in index order and returns whether to
// go on.
template <class Result, class Work, class Take>
void in_order(std::size_t count, std::size_t threads, Work work, Take take) {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::optional<Result>> results(count);
    std::size_t next = 0;
    bool stopped = false;

    auto serve = [&] {
        while (true) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                if (stopped || next == count) return;
                index = next++;
            }
            Result result = work(index);
            std::lock_guard lock(mutex);
            results[index].emplace(std::move(result));
            ready.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < threads && i < count; ++i) {
        try {
            pool.emplace_back(serve);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) {
        for (std::size_t index = 0; index < count; ++index) {
            Result result = work(index);
            if (!take(index, result)) return;
        }
        return;
    }

    for (std::size_t index = 0; index < count; ++index) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return results[index].has_value(); });
        Result result = std::move(*results[index]);
        lock.unlock();
        if (!take(index, result)) {
            lock.lock();
            stopped = true;
            break;
        }
    }
    for (std::thread& thread : pool) thread.join();
}

}  // namespace torvi_repositories
