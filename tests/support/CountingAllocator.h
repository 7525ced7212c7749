#pragma once

#include <cstddef>

namespace testing_support {

// Heap allocations made by the calling thread so far. Only in programs linked with the counting
// allocator (library travenly_counting_allocator).
std::size_t heapAllocations();

}  // namespace testing_support
