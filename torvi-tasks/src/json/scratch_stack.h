// The children of the containers a parse has open, all on one stack: a
// container's children are its top `n` items when it closes, and go into a
// vector of exactly that size. Items sit in chunks that never move, so the
// stack grows without copying what it holds, and chunks emptied by a close are
// given back (one is kept for the next push) while the vector fills, so that
// a large array costs little more than itself at its peak.
// One parse owns one stack: no sharing.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace torvi::json {

// Large chunks are mapped directly: unmapping one returns its memory at once,
// where the heap might keep it until everything above it is freed too.
template <class T>
struct ChunkAllocator {
    using value_type = T;
    static constexpr std::size_t mapped_bytes = std::size_t{256} << 10;

    ChunkAllocator() = default;
    template <class U>
    ChunkAllocator(const ChunkAllocator<U>&) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_bytes) return static_cast<T*>(::operator new(bytes));
        void* mapped =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(mapped);
    }
    void deallocate(T* items, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_bytes) {
            ::operator delete(items);
        } else {
            ::munmap(items, bytes);
        }
    }
    bool operator==(const ChunkAllocator&) const = default;
};

template <class T>
class ScratchStack {
  public:
    std::size_t size() const { return size_; }

    void push(T&& item) {
        if (chunks_.empty()) {
            add_chunk();
        } else if (chunks_[top_].size() == chunks_[top_].capacity()) {
            if (++top_ == chunks_.size()) add_chunk();
        }
        chunks_[top_].push_back(std::move(item));
        ++size_;
    }

    // The top `count` items in push order, taken off the stack.
    std::vector<T> take(std::size_t count) {
        std::vector<T> taken;
        if (count == 0) return taken;
        taken.reserve(count);
        // Chunks below the top are full: find where the first item taken sits.
        std::size_t first = 0;
        std::size_t below = size_ - count;
        while (below >= chunks_[first].size()) below -= chunks_[first++].size();
        const std::size_t new_top = below > 0 || first == 0 ? first : first - 1;
        for (std::size_t k = first; k <= top_; ++k) {
            Chunk& chunk = chunks_[k];
            const std::size_t from = k == first ? below : 0;
            std::move(chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end(),
                      std::back_inserter(taken));
            if (k <= new_top + 1) {
                chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end());
            } else {
                Chunk().swap(chunk);  // given back while the rest is moved
            }
        }
        // The chunk above the new top, now empty, stays as a spare.
        chunks_.resize(std::min(chunks_.size(), new_top + 2));
        top_ = new_top;
        size_ -= count;
        return taken;
    }

  private:
    using Chunk = std::vector<T, ChunkAllocator<T>>;

    // Small first, so that a small text costs little, then larger, so that a
    // large array takes few allocations.
    static constexpr std::size_t first_chunk = 64;
    static constexpr std::size_t largest_chunk = std::size_t{1} << 16;

    void add_chunk() {
        const std::size_t shift = std::min<std::size_t>(chunks_.size(), 10);
        chunks_.emplace_back().reserve(std::min(first_chunk << shift, largest_chunk));
    }

    std::vector<Chunk> chunks_;
    std::size_t top_ = 0;  // the chunk that takes the next push, unless full
    std::size_t size_ = 0;
};

}  // namespace torvi::json
