// Once warm, a frame costs no heap allocation: every heap allocation of the test's thread, which
// draws the card, is counted.
#include <gtest/gtest.h>

#include "TestCard.h"
#include "host/media/Recycling.h"
#include "tests/support/CountingAllocator.h"

namespace placeholder {
namespace {

// A first pass draws each message once at time 0, so that anything set up on first use exists
// before the counts are taken. The thirty frames after it alternate the two messages and must
// leave the counts where they were.
TEST(PlaceholderAllocation, WarmFramesAllocateNothing) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    auto pool = PlaceholderProbe::pool(*placeholder);
    for (Message message : {Message::openApp, Message::switching}) {
        placeholder->makeFrame(message, 0);
    }
    const std::size_t buffers = pool->allocatedCount();
    const std::size_t recycled = host::media::recyclingHeapBlocks();
    // The heap count is read last, so whatever the two other readings cost is already in it.
    const std::size_t before = testsupport::heapAllocations();
    double seconds = 0;
    for (int frame = 0; frame < 30; ++frame) {
        // The card is released at the end of each pass, before the next frame is asked for, so the
        // test holds one frame at a time.
        host::media::PixelBufferRef card =
            placeholder->makeFrame(frame % 2 ? Message::openApp : Message::switching, seconds);
        // A missing frame could leave the counts still as well, so it must not pass for a cheap
        // one.
        ASSERT_NE(card, nullptr);
        seconds += 1.0 / 30;
    }
    EXPECT_EQ(testsupport::heapAllocations(), before);
    EXPECT_EQ(pool->allocatedCount(), buffers);
    EXPECT_EQ(host::media::recyclingHeapBlocks(), recycled);
}

TEST(PlaceholderAllocation, Warm420vFramesAllocateNothing) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    for (Message message : {Message::openApp, Message::switching}) {
        placeholder->makeFrame420v(message, 0, host::media::YCbCrMatrix::ituR601_4);
    }
    const std::size_t recycled = host::media::recyclingHeapBlocks();
    const std::size_t before = testsupport::heapAllocations();
    // Time runs from 0 to 29/30 s.
    double seconds = 0;
    for (int frame = 0; frame < 30; ++frame) {
        host::media::PixelBufferRef card =
            placeholder->makeFrame420v(frame % 2 ? Message::openApp : Message::switching, seconds,
                                       host::media::YCbCrMatrix::ituR601_4);
        ASSERT_NE(card, nullptr);
        seconds += 1.0 / 30;
    }
    EXPECT_EQ(testsupport::heapAllocations(), before);
    EXPECT_EQ(host::media::recyclingHeapBlocks(), recycled);
}

}  // namespace
}  // namespace placeholder
