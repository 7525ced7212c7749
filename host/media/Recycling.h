#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace host::media {

// Small-object memory that is kept for reuse instead of being returned to the heap, so that
// objects made per frame (sample buffers, shared_ptr control blocks) cost no allocation once warm.
// Thread-safe; blocks are grouped in 64-byte size classes up to 1 KiB, larger ones use the heap.
void* recyclingAllocate(std::size_t bytes);
void recyclingDeallocate(void* block, std::size_t bytes) noexcept;

// Number of blocks taken from the heap so far, for tests that show a path is allocation-free.
std::size_t recyclingHeapBlocks();

template <typename T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(recyclingAllocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { recyclingDeallocate(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
};

// std::allocate_shared through the recycling allocator.
template <typename T, typename... Args>
std::shared_ptr<T> makeRecycled(Args&&... args) {
    return std::allocate_shared<T>(RecyclingAllocator<T>{}, std::forward<Args>(args)...);
}

}  // namespace host::media
