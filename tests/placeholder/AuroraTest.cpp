// The aurora background: its surface, the lights' places, colours and order, the pure ground.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestCard.h"

namespace placeholder {
namespace {

using testsupport::Card;

constexpr Colour kGround{1.0, 0.97, 0.94};
const std::array<int, 4> kGroundBytes{240, 247, 255, 255};

// Light centres at t = 0 on the 320 x 180 surface, y upwards, and the light radius.
struct Centre {
    double x, y;
};
const Centre kStartCentres[] = {
    {160.0, 153.0}, {257.593, 81.883}, {43.561, 29.092}, {201.332, 113.813}, {227.125, 144.772}};
constexpr double kRadius = 135;

std::array<int, 4> pixelOf(const Image& image, std::int64_t x, std::int64_t rowFromTop) {
    const std::uint8_t* p = image.row(rowFromTop) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

TEST(Aurora, SurfaceIsAQuarterOfTheCardDroppingTheRemainder) {
    for (auto [width, height] :
         {std::pair<std::int64_t, std::int64_t>{1280, 720}, {1282, 722}, {1283, 723}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        auto placeholder = Placeholder::create(width, height, cardPalette);
        const std::optional<Image> aurora = placeholder->renderAurora(0);
        ASSERT_TRUE(aurora.has_value());
        EXPECT_EQ(aurora->width(), 320);
        EXPECT_EQ(aurora->height(), 180);
        const auto& surface = PlaceholderProbe::auroraContext(*placeholder);
        ASSERT_TRUE(surface.has_value());
        EXPECT_EQ(surface->width(), 320);
        EXPECT_EQ(surface->height(), 180);
    }
}

// Where a light's darkening is centred along one line through its darkest pixel. The ramp is
// linear, so at any level its two crossings lie symmetric about the centre; several levels
// average out the 8-bit steps.
double centreAlong(const Image& image, std::int64_t x, std::int64_t row, bool horizontal) {
    auto darkening = [&](std::int64_t i) {
        const std::int64_t px = horizontal ? i : x;
        const std::int64_t py = horizontal ? row : i;
        return static_cast<double>(kGroundBytes[1] - pixelOf(image, px, py)[1]);
    };
    const std::int64_t at = horizontal ? x : row;
    const std::int64_t size = horizontal ? image.width() : image.height();
    const double peak = darkening(at);
    double sum = 0;
    int levels = 0;
    for (double share : {0.7, 0.75, 0.8, 0.85, 0.9}) {
        const double level = peak * share;
        std::int64_t left = at;
        while (left > 0 && darkening(left - 1) >= level) {
            --left;
        }
        std::int64_t right = at;
        while (right + 1 < size && darkening(right + 1) >= level) {
            ++right;
        }
        if (left == 0 || right + 1 == size) {
            continue;  // the light is cut off by the edge here
        }
        // Pixel centres at i + 0.5; the crossing between the last pixel at or above the level and
        // the first below it.
        auto crossing = [&](std::int64_t inside, std::int64_t outside) {
            const double a = darkening(inside);
            const double b = darkening(outside);
            return inside + 0.5 + (outside - inside) * (a - level) / (a - b);
        };
        sum += (crossing(left, left - 1) + crossing(right, right + 1)) / 2;
        ++levels;
    }
    return sum / levels;
}

TEST(Aurora, LightCentresAtTimeZeroStartTheirPaths) {
    for (std::size_t light = 0; light < 5; ++light) {
        SCOPED_TRACE("light " + std::to_string(light));
        // The lights before it have the ground's colour, so that they leave the ground as it is,
        // and none comes after.
        std::vector<Colour> palette(light + 1, kGround);
        palette[light] = Colour{0, 0, 0};
        auto placeholder = Placeholder::create(1280, 720, palette);
        const std::optional<Image> aurora = placeholder->renderAurora(0);
        ASSERT_TRUE(aurora.has_value());
        std::int64_t darkestX = 0;
        std::int64_t darkestRow = 0;
        int darkest = 256;
        for (std::int64_t row = 0; row < 180; ++row) {
            for (std::int64_t x = 0; x < 320; ++x) {
                if (pixelOf(*aurora, x, row)[1] < darkest) {
                    darkest = pixelOf(*aurora, x, row)[1];
                    darkestX = x;
                    darkestRow = row;
                }
            }
        }
        const Centre expected = kStartCentres[light];
        // Rows run from the top, drawing coordinates from the bottom.
        EXPECT_NEAR(centreAlong(*aurora, darkestX, darkestRow, true), expected.x, 0.3);
        EXPECT_NEAR(180 - centreAlong(*aurora, darkestX, darkestRow, false), expected.y, 0.3);
        // The centre is at alpha 0.8 of black over the ground.
        EXPECT_NEAR(darkest, 247 * 0.2, 2);
    }
}

TEST(Aurora, GroundShowsPureWhereNoLightReaches) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    const std::optional<Image> aurora = placeholder->renderAurora(0);
    ASSERT_TRUE(aurora.has_value());
    int unlit = 0;
    for (std::int64_t row = 0; row < 180; ++row) {
        for (std::int64_t x = 0; x < 320; ++x) {
            const double cx = x + 0.5;
            const double cy = 180 - (row + 0.5);
            bool reached = false;
            for (const Centre& c : kStartCentres) {
                reached = reached || std::hypot(cx - c.x, cy - c.y) < kRadius + 0.5;
            }
            if (!reached) {
                ++unlit;
                ASSERT_EQ(pixelOf(*aurora, x, row), kGroundBytes) << x << "," << row;
            }
        }
    }
    EXPECT_GT(unlit, 100);
    // The card's top-left corner lies beyond every light, and scaling keeps it pure.
    Card card(placeholder->makeFrame(Message::openApp, 0));
    for (auto [x, row] : {std::pair{0, 0}, {3, 3}, {7, 1}}) {
        EXPECT_EQ(card.at(x, row), kGroundBytes);
    }
}

// The light's colour laid over the ground with alpha 0.8 (1 - d / R), source-over, lights in
// palette order, in doubles.
std::array<double, 3> modelPixel(const std::vector<Colour>& palette, double x, double y) {
    std::array<double, 3> value{kGround.blue * 255, kGround.green * 255, kGround.red * 255};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const double d = std::hypot(x - kStartCentres[i].x, y - kStartCentres[i].y);
        const double alpha = d < kRadius ? 0.8 * (1 - d / kRadius) : 0;
        const double colour[3] = {palette[i].blue * 255, palette[i].green * 255,
                                  palette[i].red * 255};
        for (int c = 0; c < 3; ++c) {
            value[c] = std::round(colour[c] * alpha + value[c] * (1 - alpha));
        }
    }
    return value;
}

TEST(Aurora, LightsFadeLinearlyAndLieInPaletteOrder) {
    // Red first, then blue: where they overlap blue lies on top.
    const std::vector<Colour> palette{{1, 0, 0}, {0, 0, 1}};
    auto placeholder = Placeholder::create(1280, 720, palette);
    const std::optional<Image> aurora = placeholder->renderAurora(0);
    ASSERT_TRUE(aurora.has_value());
    double worst = 0;
    for (std::int64_t row = 0; row < 180; row += 3) {
        for (std::int64_t x = 0; x < 320; x += 3) {
            const auto model = modelPixel(palette, x + 0.5, 180 - (row + 0.5));
            const auto actual = pixelOf(*aurora, x, row);
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(actual[c] - model[c]));
            }
            ASSERT_EQ(actual[3], 255);
        }
    }
    EXPECT_LE(worst, 2.0);
    // With the order swapped the picture is a different one.
    const std::vector<Colour> swapped{palette[1], palette[0]};
    auto other = Placeholder::create(1280, 720, swapped);
    const std::optional<Image> otherAurora = other->renderAurora(0);
    const auto mid = pixelOf(*aurora, 200, 90);
    const auto midSwapped = pixelOf(*otherAurora, 200, 90);
    EXPECT_NE(mid, midSwapped);
}

TEST(Aurora, ImageIsASnapshotThatLaterDrawingLeavesAlone) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    const std::optional<Image> early = placeholder->renderAurora(0);
    const auto before = pixelOf(*early, 160, 27);
    const std::optional<Image> later = placeholder->renderAurora(20);
    EXPECT_EQ(pixelOf(*early, 160, 27), before);
    EXPECT_NE(pixelOf(*later, 160, 27), before);
}

TEST(Aurora, CardIsTheSurfaceScaledSmoothly) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    Card card(placeholder->makeFrame(Message::openApp, 3));
    const std::optional<Image> aurora = placeholder->renderAurora(3);
    // Away from the pill, each card pixel is near the bilinear value of the surface, and within
    // a 4 x 4 block the values change gradually, not in one step.
    int blocksWithSteps = 0;
    for (std::int64_t row = 2; row < 500; row += 37) {
        for (std::int64_t x = 2; x < 1278; x += 41) {
            const double sx = std::clamp((x + 0.5) / 4 - 0.5, 0.0, 319.0);
            const double sy = std::clamp((row + 0.5) / 4 - 0.5, 0.0, 179.0);
            const auto x0 = static_cast<std::int64_t>(sx);
            const auto y0 = static_cast<std::int64_t>(sy);
            const double fx = sx - x0;
            const double fy = sy - y0;
            const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, 319);
            const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, 179);
            for (int c = 0; c < 3; ++c) {
                const double value =
                    (pixelOf(*aurora, x0, y0)[c] * (1 - fx) + pixelOf(*aurora, x1, y0)[c] * fx) *
                        (1 - fy) +
                    (pixelOf(*aurora, x0, y1)[c] * (1 - fx) + pixelOf(*aurora, x1, y1)[c] * fx) *
                        fy;
                ASSERT_NEAR(card.at(x, row)[c], value, 1.5) << x << "," << row;
            }
            const std::int64_t blockX = x / 4 * 4;
            const std::int64_t blockRow = row / 4 * 4;
            blocksWithSteps += card.at(blockX, blockRow) != card.at(blockX + 1, blockRow) ? 1 : 0;
        }
    }
    EXPECT_GT(blocksWithSteps, 10);
}

}  // namespace
}  // namespace placeholder
