/*
 * Keeps returned small blocks in one free list per size class and hands them out again, last
 * returned first. Allocation and deallocation both derive the class from the byte count, so a
 * block must come back with the size it was requested with, or it lands in the wrong list. One
 * mutex guards the lists; the heap counter is atomic and apart from it.
 */
#include "host/media/Recycling.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace host::media {
namespace {

constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 16;

struct FreeLists {
    std::mutex lock;
    // Guarded by lock.
    std::array<std::vector<void*>, kClasses> blocks;
};

// Lives to the end of the process: blocks may be returned from static destructors.
FreeLists& freeLists() {
    static FreeLists* lists = new FreeLists;
    return *lists;
}

std::atomic<std::size_t> heapBlocks{0};

// Class 0 covers 1 to 64 bytes, class 1 65 to 128: 65 gives (65 + 63) / 64 - 1 = 1. Zero bytes
// would wrap around, so callers pass at least 1.
std::size_t classOf(std::size_t bytes) {
    return (bytes + kClassBytes - 1) / kClassBytes - 1;
}

}  // namespace

void* recyclingAllocate(std::size_t bytes) {
    const std::size_t c = classOf(bytes == 0 ? 1 : bytes);
    if (c >= kClasses) {
        return ::operator new(bytes);
    }
    FreeLists& lists = freeLists();
    {
        std::lock_guard guard(lists.lock);
        auto& list = lists.blocks[c];
        if (!list.empty()) {
            void* block = list.back();
            list.pop_back();
            return block;
        }
    }
    heapBlocks.fetch_add(1, std::memory_order_relaxed);
    // The full class size, so that the block can later serve any request of its class.
    return ::operator new((c + 1) * kClassBytes);
}

void recyclingDeallocate(void* block, std::size_t bytes) noexcept {
    const std::size_t c = classOf(bytes == 0 ? 1 : bytes);
    if (c >= kClasses) {
        ::operator delete(block);
        return;
    }
    FreeLists& lists = freeLists();
    std::lock_guard guard(lists.lock);
    auto& list = lists.blocks[c];
    if (list.capacity() == list.size()) {
        list.reserve(list.size() * 2 + 16);
    }
    list.push_back(block);
}

std::size_t recyclingHeapBlocks() {
    return heapBlocks.load(std::memory_order_relaxed);
}

}  // namespace host::media
