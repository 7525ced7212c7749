// Once warm, a frame costs no heap allocation: every heap allocation of the process is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "TestCard.h"
#include "host/media/Recycling.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// The replaced operator new hands out malloc's blocks, so free is the matching release; the
// compiler cannot see that once the two are inlined apart.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace placeholder {
namespace {

TEST(PlaceholderAllocation, WarmFramesAllocateNothing) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    auto pool = PlaceholderProbe::pool(*placeholder);
    for (Message message : {Message::openApp, Message::switching}) {
        placeholder->makeFrame(message, 0);
    }
    const std::size_t buffers = pool->allocatedCount();
    const std::size_t recycled = host::recyclingHeapBlocks();
    const std::size_t before = allocations.load();
    double seconds = 0;
    for (int frame = 0; frame < 30; ++frame) {
        host::PixelBufferRef card =
            placeholder->makeFrame(frame % 2 ? Message::openApp : Message::switching, seconds);
        ASSERT_NE(card, nullptr);
        seconds += 1.0 / 30;
    }
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(pool->allocatedCount(), buffers);
    EXPECT_EQ(host::recyclingHeapBlocks(), recycled);
}

}  // namespace
}  // namespace placeholder
