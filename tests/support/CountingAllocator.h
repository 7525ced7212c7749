#pragma once

#include <cstddef>

namespace testsupport {

// Heap allocations made by the calling thread so far. Only in programs linked with the counting
// allocator (library travenly_counting_allocator).
std::size_t heapAllocations();

}  // namespace testsupport
