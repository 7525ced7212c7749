// Counts the heap allocations of each thread: operator new always, and the C allocator too where
// no sanitizer owns it (libraries such as libswscale allocate through malloc). Linked only
// into the test programs that show a path allocates nothing, as it replaces those functions.
#include "tests/support/CountingAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
// Per thread: the path under test runs on the test's own thread, while libraries allocate on
// threads of their own whenever they are scheduled (Pango and fontconfig start some).
constinit thread_local std::size_t allocations = 0;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsTheCAllocator = false;  // the sanitizer owns malloc
#else
constexpr bool kCountsTheCAllocator = true;
#endif

// A block for operator new, counted once: by the replaced malloc where there is one.
void* newBlock(std::size_t bytes) {
    if (!kCountsTheCAllocator) {
        ++allocations;
    }
    return std::malloc(bytes == 0 ? 1 : bytes);
}
}  // namespace

// The replaced operator new hands out malloc's blocks, so free is the matching release; the
// compiler cannot see that once the two are inlined apart.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
    if (void* block = newBlock(bytes)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
    return operator new(bytes);
}
// The non-throwing forms too: left to the runtime, their blocks would meet the free below.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return newBlock(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
    return operator new(bytes, tag);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // kCountsTheCAllocator
// libswscale allocates through the C allocator; count it on the way to glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t bytes) noexcept {
    ++allocations;
    return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) noexcept {
    ++allocations;
    return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) noexcept {
    ++allocations;
    return __libc_realloc(block, bytes);
}
void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
    ++allocations;
    return __libc_memalign(alignment, bytes);
}
void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
    return memalign(alignment, bytes);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t bytes) noexcept {
    void* p = memalign(alignment, bytes);
    if (p == nullptr) {
        return ENOMEM;
    }
    *block = p;
    return 0;
}
}
#endif

namespace testsupport {

std::size_t heapAllocations() {
    return allocations;
}

}  // namespace testsupport
