// A warm converter allocates nothing per frame. This program replaces the allocation functions
// to count every call: operator new always, and the C allocator too where no sanitizer owns it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "conversion/FrameConverter.h"
#include "host/media/PixelFormat.h"
#include "host/media/Recycling.h"
#include "tests/conversion/TestFrames.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// The replaced operator new hands out malloc's blocks, so free is the matching release; the
// compiler cannot see that once the two are inlined apart.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
    return operator new(bytes);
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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// libswscale allocates through the C allocator; count it on the way to glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t bytes) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, bytes);
}
void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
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

namespace {

namespace pf = host::pixelformat;

struct Counts {
    std::size_t allocations;
    std::size_t recycledFromHeap;
    friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts() {
    return {allocations.load(std::memory_order_relaxed), host::recyclingHeapBlocks()};
}

// Converts frames while consumers hold the last two, as a steady stream does; returns how many
// samples were made once the converter was warm.
std::size_t streamFrames(conversion::FrameConverter& converter, const host::PixelBufferRef& frame,
                         Counts& before, Counts& after) {
    const host::SampleTimingInfo timing{host::Time::make(1, 30), host::Time::make(0, 30),
                                        host::Time::invalid()};
    std::array<host::SampleBufferRef, 3> held;
    for (std::size_t i = 0; i < 6; ++i) {
        held[i % held.size()] = converter.makeSampleBuffer(frame, timing);
    }
    before = counts();
    std::size_t made = 0;
    for (std::size_t i = 0; i < 30; ++i) {
        held[i % held.size()] = converter.makeSampleBuffer(frame, timing);
        made += held[i % held.size()] ? 1 : 0;
    }
    after = counts();
    return made;
}

TEST(ConverterAllocation, CountsTheAllocationsOfAColdConverter) {
    // Without this the flat counts below could come from a counter that sees nothing.
    const Counts before = counts();
    auto converter = conversion::FrameConverter::create(pf::yuv420v, 64, 64);
    auto frame = host::PixelBuffer::create(pf::rgba, 32, 32);
    ASSERT_TRUE(converter->convert(frame));
    EXPECT_GT(counts().allocations, before.allocations);
}

TEST(ConverterAllocation, WarmHotPathAllocatesNothingPerFrame) {
    auto converter = conversion::FrameConverter::create(pf::yuv420v, 1280, 720);
    auto frame = host::PixelBuffer::create(pf::bgra, 1280, 720);
    testframes::paint(*frame, testframes::noise(5));
    Counts before{}, after{};
    EXPECT_EQ(streamFrames(*converter, frame, before, after), 30u);
    EXPECT_EQ(after, before);
}

TEST(ConverterAllocation, WarmScaledPathAllocatesNothingPerFrame) {
    auto converter = conversion::FrameConverter::create(pf::yuv420v, 1280, 720);
    auto frame = host::PixelBuffer::create(pf::rgba, 640, 360);
    testframes::paint(*frame, testframes::noise(6));
    Counts before{}, after{};
    EXPECT_EQ(streamFrames(*converter, frame, before, after), 30u);
    EXPECT_EQ(after, before);
}

}  // namespace
