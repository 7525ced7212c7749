/*
 * Checks the frame converter from outside: the samples it makes, the buffers it reuses, the frames
 * it drops and the targets it refuses. Most tests feed one shared noise frame to a 1280 by 720
 * converter and compare the result with a reference conversion or with another converter's output.
 * The drop tests also convert a good frame afterwards, to show that a failure does not stick.
 */
#include "conversion/FrameConverter.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/media/PixelFormat.h"
#include "tests/support/TestFrames.h"

namespace {

using conversion::FrameConverter;
using namespace testsupport;
namespace pf = host::media::pixelformat;

// The presentation time 7/30 s is neither zero nor equal to the duration, so a timing that was
// swapped or left at its default would not compare equal.
constexpr host::media::SampleTimingInfo kTiming{
    host::media::Time::make(1, 30), host::media::Time::make(7, 30), host::media::Time::invalid()};

// One frame of noise for every test; none of them writes to it.
const host::media::PixelBufferRef& bgraFrame() {
    // Painted once, on first use, since filling 1280 by 720 pixels for each test would be wasted
    // work. A test that wrote to it would change the input of the tests after it.
    static const host::media::PixelBufferRef frame = [] {
        auto made = host::media::PixelBuffer::create(pf::bgra, 1280, 720);
        paint(*made, noise(3));
        return made;
    }();
    return frame;
}

TEST(FrameConverter, MakesBt709SamplesOfTheTargetFormatAndSizeWithTheGivenTiming) {
    auto converter = FrameConverter::create(pf::yuv420v, 1280, 720);
    ASSERT_TRUE(converter);
    const auto& frame = bgraFrame();
    auto sample = converter->makeSampleBuffer(frame, kTiming);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->timing(), kTiming);
    const host::media::PixelBuffer& image = *sample->imageBuffer();
    EXPECT_EQ(image.pixelFormat(), pf::yuv420v);
    EXPECT_EQ(image.width(), 1280);
    EXPECT_EQ(image.height(), 720);
    EXPECT_EQ(*sample->formatDescription(),
              host::media::VideoFormatDescription(pf::yuv420v, 1280, 720));
    // Noise exercises many colours at once; each sample may differ from the reference by one step
    // of rounding at most.
    EXPECT_LE(deviationFromReference(*frame, image).maximum, 1);
}

TEST(FrameConverter, BringsOtherFormatsAndSizesToTheTarget) {
    auto converter = FrameConverter::create(pf::yuv420v, 1280, 720);
    auto frame = host::media::PixelBuffer::create(pf::rgba, 640, 360);
    paint(*frame, solid({255, 255, 255}));
    auto image = converter->convert(frame);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1280);
    EXPECT_EQ(image->height(), 720);
    // White in video range has luma 16 + 219 = 235 and neutral chroma 128. A solid colour stays
    // the same under scaling, so one inner pixel is enough and the scaler's filter does not
    // matter.
    EXPECT_EQ(lumaAt(*image, 700, 400), 235);
    EXPECT_EQ(chromaAt(*image, 700, 400, 0), 128);
}

TEST(FrameConverter, TwoFramesInARowShareOneFormatDescription) {
    auto converter = FrameConverter::create(pf::yuv420v, 1280, 720);
    const auto& frame = bgraFrame();
    auto first = converter->makeSampleBuffer(frame, kTiming);
    auto second = converter->makeSampleBuffer(frame, kTiming);
    ASSERT_TRUE(first && second);
    // Compares the references, not the contents: both samples must carry the very same description
    // object. The images must differ, because the first sample still holds its buffer.
    EXPECT_EQ(first->formatDescription(), second->formatDescription());
    EXPECT_NE(first->imageBuffer(), second->imageBuffer());
}

TEST(FrameConverter, NoFreeTargetBufferDropsOnlyThatFrame) {
    conversion::FrameConverterOptions options;
    // Two buffers and two held samples leave the pool empty, so the third request has to fail.
    options.maximumBufferCount = 2;
    auto converter = FrameConverter::create(pf::yuv420v, 1280, 720, options);
    const auto& frame = bgraFrame();
    auto first = converter->makeSampleBuffer(frame, kTiming);
    auto second = converter->makeSampleBuffer(frame, kTiming);
    ASSERT_TRUE(first && second);
    // Consumers still hold both buffers.
    EXPECT_FALSE(converter->makeSampleBuffer(frame, kTiming));
    // Plain conversion draws on the same limited buffers as sample making, so it fails as well.
    EXPECT_FALSE(converter->convert(frame));
    // Dropping the first sample frees its buffer, and the next frame can be made without a new
    // converter.
    first.reset();
    auto next = converter->makeSampleBuffer(frame, kTiming);
    ASSERT_TRUE(next);
    // The dropped frames must not have cost the converter its description: it is still the object
    // that the second sample carries.
    EXPECT_EQ(next->formatDescription(), second->formatDescription());
    EXPECT_LE(deviationFromReference(*frame, *next->imageBuffer()).maximum, 1);
}

TEST(FrameConverter, AFailedTransferDropsOnlyThatFrame) {
    auto converter = FrameConverter::create(pf::yuv420v, 1280, 720);
    const auto& frame = bgraFrame();
    // Planes that claim more rows than their memory holds.
    auto broken = host::media::PixelBuffer::createWithPlanes(
        pf::bgra, 1280, 720, {{frame->plane(0).data, 5120, 1280, 720, 5120 * 719}}, frame);
    // The plane claims 720 rows of 5120 bytes, 3686400 in all, but gives a size of 719 rows,
    // 3681280. The converter has to notice this before it reads the last row.
    EXPECT_FALSE(converter->makeSampleBuffer(broken, kTiming));
    EXPECT_FALSE(converter->makeSampleBuffer(nullptr, kTiming));
    EXPECT_TRUE(converter->makeSampleBuffer(frame, kTiming));
}

TEST(FrameConverter, ConstructionFailsForATargetNoPoolCanMake) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::int64_t width, height;
    };
    // Each case spoils one argument and keeps the other two valid, so a refusal can be put down to
    // that argument; the trace names the case when it fails.
    for (const Case& c :
         {Case{"unknown format", 0x41424344, 1280, 720}, Case{"no width", pf::yuv420v, 0, 720},
          Case{"negative height", pf::yuv420v, 1280, -1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(FrameConverter::create(c.format, c.width, c.height));
    }
}

// Demands equal bytes, with no tolerance, so the choice of code path can never show in the
// picture. On a machine whose best path is the scalar one, the test passes trivially.
TEST(FrameConverter, ScalarAndBestCodePathsGiveTheSameFrame) {
    conversion::FrameConverterOptions scalar;
    scalar.codePath = host::transfer::CodePath::scalar;
    auto slow = FrameConverter::create(pf::yuv420v, 1280, 720, scalar);
    auto best = FrameConverter::create(pf::yuv420v, 1280, 720);
    const auto& frame = bgraFrame();
    auto a = slow->convert(frame);
    auto b = best->convert(frame);
    ASSERT_TRUE(a && b);
    for (std::size_t plane = 0; plane < 2; ++plane) {
        const auto& pa = a->plane(plane);
        const auto& pb = b->plane(plane);
        ASSERT_EQ(pa.byteSize, pb.byteSize);
        for (std::size_t y = 0; y < pa.height; ++y) {
            // The chroma plane counts its width in pairs of two bytes: 640 pairs make 1280 bytes,
            // as many as a luma row. Only these bytes are compared, since padding up to
            // bytesPerRow is not part of the picture, and each buffer steps by its own row length.
            const std::size_t rowBytes = plane == 0 ? pa.width : 2 * pa.width;
            ASSERT_EQ(0, std::memcmp(pa.data + y * pa.bytesPerRow, pb.data + y * pb.bytesPerRow,
                                     rowBytes));
        }
    }
}

}  // namespace
