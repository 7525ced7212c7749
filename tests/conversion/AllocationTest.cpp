// A warm converter allocates nothing per frame. This program is linked with the counting
// allocator, which sees every heap allocation of the process.
#include <gtest/gtest.h>

#include <array>

#include "conversion/FrameConverter.h"
#include "host/media/PixelFormat.h"
#include "host/media/Recycling.h"
#include "tests/conversion/TestFrames.h"
#include "tests/support/CountingAllocator.h"

namespace {

namespace pf = host::pixelformat;

struct Counts {
    std::size_t allocations;
    std::size_t recycledFromHeap;
    friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts() {
    return {testing_support::heapAllocations(), host::recyclingHeapBlocks()};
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
