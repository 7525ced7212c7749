// A warm converter allocates nothing per frame. This program is linked with the counting
// allocator, which sees every heap allocation of the thread that converts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "conversion/FrameConverter.h"
#include "host/media/PixelFormat.h"
#include "host/media/Recycling.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/TestFrames.h"

namespace {

namespace pf = host::media::pixelformat;

struct Counts {
    std::size_t allocations;
    std::size_t recycledFromHeap;
    friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts() {
    return {testsupport::heapAllocations(), host::media::recyclingHeapBlocks()};
}

// Converts frames while consumers hold the last two, as a steady stream does; returns how many
// samples were made once the converter was warm.
std::size_t streamFrames(conversion::FrameConverter& converter,
                         const host::media::PixelBufferRef& frame, Counts& before, Counts& after) {
    const host::media::SampleTimingInfo timing{host::media::Time::make(1, 30),
                                               host::media::Time::make(0, 30),
                                               host::media::Time::invalid()};
    std::array<host::media::SampleBufferRef, 3> held;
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
    auto frame = host::media::PixelBuffer::create(pf::rgba, 32, 32);
    ASSERT_TRUE(converter->convert(frame));
    EXPECT_GT(counts().allocations, before.allocations);
}

// The hot path (BGRA at the target size) and the scaled path through libswscale.
struct WarmPath {
    const char* name;
    std::uint32_t sourceFormat;
    std::int64_t width;
    std::int64_t height;
    std::uint32_t seed;
};

class WarmConverterAllocation : public testing::TestWithParam<WarmPath> {};

TEST_P(WarmConverterAllocation, AllocatesNothingPerFrame) {
    const WarmPath& path = GetParam();
    auto converter = conversion::FrameConverter::create(pf::yuv420v, 1280, 720);
    auto frame = host::media::PixelBuffer::create(path.sourceFormat, path.width, path.height);
    testsupport::paint(*frame, testsupport::noise(path.seed));
    Counts before{}, after{};
    EXPECT_EQ(streamFrames(*converter, frame, before, after), 30u);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(ConverterAllocation, WarmConverterAllocation,
                         testing::Values(WarmPath{"HotPath", pf::bgra, 1280, 720, 5},
                                         WarmPath{"ScaledPath", pf::rgba, 640, 360, 6}),
                         [](const testing::TestParamInfo<WarmPath>& tested) {
                             return std::string(tested.param.name);
                         });

}  // namespace
