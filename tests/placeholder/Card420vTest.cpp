// The card drawn straight in 420v shows what consumers of 420v got before: the BGRA card
// converted by the device's own converter, in the same matrix, within two levels everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "conversion/FrameConverter.h"
#include "placeholder/Placeholder.h"

namespace placeholder {
namespace {

// The largest difference between two 420v pictures of one size, over the samples of a plane.
int largestDifference(const host::media::PixelBuffer& a, const host::media::PixelBuffer& b,
                      std::size_t plane) {
    const auto& pa = a.plane(plane);
    const auto& pb = b.plane(plane);
    const std::size_t rowBytes = plane == 0 ? pa.width : 2 * pa.width;
    int largest = 0;
    for (std::size_t y = 0; y < pa.height; ++y) {
        for (std::size_t x = 0; x < rowBytes; ++x) {
            largest = std::max(largest, std::abs(pa.data[y * pa.bytesPerRow + x] -
                                                 pb.data[y * pb.bytesPerRow + x]));
        }
    }
    return largest;
}

TEST(Card420v, MatchesTheConvertedBgraCardWithinTwoLevelsInBothMatrices) {
    struct Matrix {
        const char* name;
        host::media::YCbCrMatrix matrix;
    };
    for (const Matrix m : {Matrix{"BT.709", host::media::YCbCrMatrix::ituR709_2},
                           Matrix{"BT.601", host::media::YCbCrMatrix::ituR601_4}}) {
        SCOPED_TRACE(m.name);
        conversion::FrameConverterOptions options;
        options.matrix = m.matrix;
        auto converter = conversion::FrameConverter::create(host::media::pixelformat::yuv420v, 1280,
                                                            720, options);
        ASSERT_TRUE(converter);
        auto card = Placeholder::create(1280, 720, cardPalette);
        ASSERT_TRUE(card);
        for (const Message message : {Message::openApp, Message::switching}) {
            for (const double seconds : {0.0, 0.3125, 0.9375, 7.7, 61.25, 3600.5}) {
                SCOPED_TRACE(std::string(messageText(message)) + " at " + std::to_string(seconds));
                const auto converted = converter->convert(card->makeFrame(message, seconds));
                const auto direct = card->makeFrame420v(message, seconds, m.matrix);
                ASSERT_TRUE(converted);
                ASSERT_TRUE(direct);
                EXPECT_EQ(direct->pixelFormat(), host::media::pixelformat::yuv420v);
                const int luma = largestDifference(*direct, *converted, 0);
                const int chroma = largestDifference(*direct, *converted, 1);
                EXPECT_LE(luma, 2);
                EXPECT_LE(chroma, 2);
            }
        }
    }
}

TEST(Card420v, CardsOfOddSizesStayWithinTwoLevelsToo) {
    // The aurora's planes then take the general bilinear path, and a chroma sample at the right
    // or lower edge covers one column or row of pixels.
    for (const auto& [width, height] :
         {std::pair<std::int64_t, std::int64_t>{1281, 721}, {1282, 722}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        conversion::FrameConverterOptions options;
        options.matrix = host::media::YCbCrMatrix::ituR601_4;
        auto converter = conversion::FrameConverter::create(host::media::pixelformat::yuv420v,
                                                            width, height, options);
        auto card = Placeholder::create(width, height, cardPalette);
        ASSERT_TRUE(converter);
        ASSERT_TRUE(card);
        const auto converted = converter->convert(card->makeFrame(Message::switching, 2.5));
        const auto direct = card->makeFrame420v(Message::switching, 2.5, options.matrix);
        ASSERT_TRUE(converted);
        ASSERT_TRUE(direct);
        EXPECT_LE(largestDifference(*direct, *converted, 0), 2);
        EXPECT_LE(largestDifference(*direct, *converted, 1), 2);
    }
}

TEST(Card420v, NoPoolBufferMeansNoFrameAndAMissingAuroraStillLeavesPillAndDot) {
    auto empty =
        Placeholder::create(1280, 720, cardPalette, Placeholder::Faults{.noPoolBuffers = true});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->makeFrame420v(Message::openApp, 0, host::media::YCbCrMatrix::ituR709_2),
              nullptr);

    auto whole = Placeholder::create(1280, 720, cardPalette);
    auto bare =
        Placeholder::create(1280, 720, cardPalette, Placeholder::Faults{.noAuroraSurface = true});
    const auto expected =
        whole->makeFrame420v(Message::switching, 0.3125, host::media::YCbCrMatrix::ituR709_2);
    const auto card =
        bare->makeFrame420v(Message::switching, 0.3125, host::media::YCbCrMatrix::ituR709_2);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(card);
    const auto pill = whole->messagePill(Message::switching);
    ASSERT_TRUE(pill);
    // The dot's centre, 40 pixels into the pill on its centre line, is the palette's first
    // colour either way: drawn over whatever lay there.
    const auto x = static_cast<std::size_t>(pill->frame.x + 40);
    const std::size_t row = 720 - 126;
    EXPECT_EQ(card->plane(0).data[row * card->plane(0).bytesPerRow + x],
              expected->plane(0).data[row * expected->plane(0).bytesPerRow + x]);
}

}  // namespace
}  // namespace placeholder
