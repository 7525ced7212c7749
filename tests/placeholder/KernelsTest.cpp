// Every fast version of the per-frame kernels gives the reference's bytes, on sizes and
// positions that reach their edge paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/transfer/Bgra420vKernels.h"
#include "placeholder/kernels/Blend.h"
#include "placeholder/kernels/Kernels.h"

namespace placeholder::kernels {
namespace {

// Where a memory's rows start on 32-byte boundaries, as in the buffers a camera host lends, the
// kernels write them another way.
enum class Rows { anyAlignment, aligned };

// Rows of `rowBytes` bytes and some padding, filled with 0xcd.
struct RowMemory {
    // The members are initialised in the order they are declared, and each leans on the one
    // before: bytesPerRow sizes bytes, and start is worked out from the address that bytes was
    // given. Reordering them would read a member before it is set.
    std::int64_t width;
    std::int64_t height;
    std::size_t bytesPerRow;
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;  // the offset in `bytes` of the first row

    // For aligned rows the padding argument is ignored and the row length goes up to the next
    // multiple of 32: 52 BGRA pixels are 208 bytes, so bytesPerRow is 224. The 32 spare bytes at
    // the end leave room for start, which is at most 31: an allocation at an address 16 past a
    // boundary gets start 16, one on a boundary gets 0.
    RowMemory(std::int64_t w, std::int64_t h, std::size_t rowBytes, std::size_t padding, Rows rows)
        : width(w),
          height(h),
          bytesPerRow(rows == Rows::aligned ? (rowBytes + 31) / 32 * 32 : rowBytes + padding),
          bytes(bytesPerRow * static_cast<std::size_t>(h) + 32, 0xcd),
          start(rows == Rows::aligned
                    ? (32 - (reinterpret_cast<std::uintptr_t>(bytes.data()) & 31)) & 31
                    : 0) {}

    // Worked out from the vector on each call, so a copied memory points into its own bytes and
    // not into those it was copied from.
    std::uint8_t* data() { return bytes.data() + start; }
    const std::uint8_t* data() const { return bytes.data() + start; }
    // The rows, padding included, wherever they start.
    std::vector<std::uint8_t> rowBytes() const {
        // The bytes before start and after the last row are left out. Two aligned memories of one
        // size can have different starts, depending on where their allocations fell, so comparing
        // their whole vectors would compare shifted rows.
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(start);
        return {from,
                from + static_cast<std::ptrdiff_t>(bytesPerRow * static_cast<std::size_t>(height))};
    }
};

// BGRA pixels, four bytes each. The default padding of 12 bytes keeps the row length different
// from four times the width, so a kernel that steps by width instead of bytesPerRow gives other
// bytes.
struct Memory : RowMemory {
    Memory(std::int64_t w, std::int64_t h, std::size_t padding = 12, Rows rows = Rows::anyAlignment)
        : RowMemory(w, h, static_cast<std::size_t>(w) * 4, padding, rows) {}

    // Both views borrow the vector's storage and own nothing, so the Memory has to outlive every
    // use of them.
    Pixels pixels() { return Pixels{data(), bytesPerRow, width, height}; }
    ConstPixels constPixels() const { return ConstPixels{data(), bytesPerRow, width, height}; }
};

// Random premultiplied pixels: no colour component above its alpha.
void fillPremultiplied(Memory& memory, std::mt19937& random, bool opaque) {
    // Pixels are found from the start of the vector, not from data(), so this is for memories of
    // any alignment, whose start is 0. The padding keeps its 0xcd.
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::int64_t y = 0; y < memory.height; ++y) {
        for (std::int64_t x = 0; x < memory.width; ++x) {
            std::uint8_t* p = memory.bytes.data() + y * memory.bytesPerRow + 4 * x;
            // An opaque fill draws three random numbers a pixel and a translucent one four, so
            // changing the flag also changes everything drawn later from the same generator.
            const int alpha = opaque ? 255 : byte(random);
            for (int c = 0; c < 3; ++c) {
                // The division rounds down, which keeps the component at or below alpha: a draw of
                // 200 with alpha 128 gives 25600 / 255 = 100, and a draw of 255 gives alpha
                // itself.
                p[c] = static_cast<std::uint8_t>(byte(random) * alpha / 255);
            }
            p[3] = static_cast<std::uint8_t>(alpha);
        }
    }
}

// The reference is told apart by its address, not by its name. Where available() lists nothing
// else the result is empty, and the loops over it compare nothing.
std::vector<const Table*> fastVersions() {
    std::vector<const Table*> versions;
    for (const Table* table : available()) {
        if (table != &reference()) {
            versions.push_back(table);
        }
    }
    return versions;
}

TEST(Kernels, ReferenceComesFirstAndActiveIsAvailable) {
    // Has to stop the test when it fails, since the next line reads the first element.
    ASSERT_FALSE(available().empty());
    EXPECT_EQ(available()[0], &reference());
    bool found = false;
    for (const Table* table : available()) {
        // active() must hand out one of the listed tables itself, not a copy, because the tables
        // are compared by address.
        found = found || table == &active();
    }
    EXPECT_TRUE(found);
}

TEST(Kernels, AuroraMatchesReferenceByteForByte) {
    struct Case {
        std::int64_t width, height;
        std::vector<Light> lights;
    };
    // Width 37 is four groups of 8 pixels and 5 left over, 9 is one group and 1 left over, and the
    // single pixel never fills a group. The 9x40 case has no lights at all, so the kernels get a
    // count of 0 and have to paint the bare ground.
    const std::vector<Case> cases = {
        {320,
         180,
         {{160.0f, 153.0f, 135.0f, {158, 107, 255}}, {257.593f, 81.883f, 135.0f, {71, 181, 255}}}},
        // Lights partly and wholly outside, tiny, and at pixel edges; widths not a multiple of 8.
        {37,
         23,
         {{-5.0f, 10.0f, 12.0f, {0, 0, 0}},
          {36.9f, 22.9f, 30.0f, {255, 255, 255}},
          {18.0f, 11.0f, 0.75f, {10, 200, 30}},
          {500.0f, 500.0f, 20.0f, {1, 2, 3}}}},
        {1, 1, {{0.5f, 0.5f, 0.75f, {200, 100, 50}}}},
        {9, 40, {}},
        // Lights on the first or the last row only, and spans that grow, shrink and end from
        // one row to the next, over an odd number of rows and several chunks.
        {70,
         45,
         {{35.0f, 44.6f, 3.0f, {90, 10, 250}},
          {10.0f, 0.3f, 4.0f, {255, 0, 0}},
          {69.5f, 22.0f, 40.0f, {0, 255, 128}},
          {-30.0f, 20.0f, 31.0f, {40, 40, 40}},
          {33.0f, 21.0f, 9.5f, {3, 250, 7}}}},
    };
    for (const Table* table : fastVersions()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(table->name) + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height));
            Memory expected(c.width, c.height);
            Memory actual(c.width, c.height);
            // Sized from the width and the number of lights. One scratch serves both calls, so the
            // fast version starts with whatever the reference left there and may not count on
            // zeros.
            std::vector<std::uint16_t> scratch(auroraScratchWords(c.width, c.lights.size()));
            const Colour8 ground{240, 247, 255};
            reference().paintAurora(expected.pixels(), ground, c.lights.data(), c.lights.size(),
                                    scratch.data());
            table->paintAurora(actual.pixels(), ground, c.lights.data(), c.lights.size(),
                               scratch.data());
            // The whole vectors are compared, which works because both starts are 0. That takes in
            // the padding and the spare bytes at the end, so a write past a row's end shows up as
            // well.
            EXPECT_EQ(actual.bytes, expected.bytes);
        }
    }
}

TEST(Kernels, UpscaleMatchesReferenceByteForByteOnAnyRowRange) {
    struct Case {
        std::int64_t sourceWidth, sourceHeight, width, height, fromRow, toRow;
    };
    // The fourfold sizes stand beside 1282x722 and 7x3, which are no whole multiple of their
    // sources. The last case asks for rows -2 to 99 of a card 3 rows high: the kernels have to cut
    // the range to the card.
    const Case cases[] = {
        {320, 180, 1280, 720, 0, 720}, {320, 180, 1280, 720, 558, 630},
        {13, 7, 52, 28, 3, 27},        {1, 1, 4, 4, 0, 4},
        {2, 3, 8, 12, 5, 6},           {320, 180, 1282, 722, 0, 722},
        {5, 4, 7, 3, -2, 99},
    };
    // A fixed seed, so that a failing case comes back with the same pixels on the next run.
    std::mt19937 random(7);
    for (const Table* table : fastVersions()) {
        for (const Case& c : cases) {
            for (const Rows rows : {Rows::anyAlignment, Rows::aligned}) {
                SCOPED_TRACE(std::string(table->name) + " " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + " rows " + std::to_string(c.fromRow) + "-" +
                             std::to_string(c.toRow) + (rows == Rows::aligned ? " aligned" : ""));
                Memory source(c.sourceWidth, c.sourceHeight);
                fillPremultiplied(source, random, true);
                Memory expected(c.width, c.height, 20, rows);
                Memory actual(c.width, c.height, 20, rows);
                std::vector<std::uint32_t> scratch(upscaleScratchWords(c.width));
                // The null pointer means no overlay: these are the scaled pixels alone.
                reference().upscale(source.constPixels(), expected.pixels(), c.fromRow, c.toRow,
                                    nullptr, scratch.data());
                table->upscale(source.constPixels(), actual.pixels(), c.fromRow, c.toRow, nullptr,
                               scratch.data());
                // Rows outside the range are part of the comparison. Both memories began as 0xcd,
                // so a version that writes a row it was not asked for differs from the reference.
                EXPECT_EQ(actual.rowBytes(), expected.rowBytes());
            }
        }
    }
}

// An overlay laid on the way up gives the bytes of the rows scaled, then composited over those
// rows only, wherever the overlay and the row range cut each other.
TEST(Kernels, UpscaleWithAnOverlayIsTheScaledCardCompositedOnAnyRowRange) {
    std::mt19937 random(13);
    Memory source(13, 7);
    fillPremultiplied(source, random, true);
    // The pill is translucent, with a random alpha for each pixel, so a wrong blend shows as well
    // as a wrong position.
    Memory pill(29, 9);
    fillPremultiplied(pill, random, false);
    std::vector<std::uint32_t> scratch(upscaleScratchWords(52));
    const std::array<std::int64_t, 2> ranges[] = {{0, 28}, {3, 27}, {5, 6}, {10, 11}, {-2, 99}};
    // The pill is 29x9 on a card of 52x28. At -7,-2 it loses its left and top edges, at 30,10 its
    // right (30 + 29 = 59) and at 12,24 its bottom (24 + 9 = 33). At x -40, top 28 and x 52 it
    // lies wholly outside, the last two by touching the edge.
    const std::array<std::int64_t, 2> places[] = {{0, 0},   {5, 3},   {-7, -2}, {30, 10},
                                                  {-40, 0}, {12, 24}, {0, 28},  {52, 4}};
    for (const auto& [fromRow, toRow] : ranges) {
        for (const auto& [x, top] : places) {
            const PixelOverlay overlay{pill.constPixels(), x, top};
            for (const Rows rows : {Rows::anyAlignment, Rows::aligned}) {
                SCOPED_TRACE("rows " + std::to_string(fromRow) + "-" + std::to_string(toRow) +
                             " at " + std::to_string(x) + "," + std::to_string(top) +
                             (rows == Rows::aligned ? " aligned" : ""));
                Memory expected(52, 28, 20, rows);
                reference().upscale(source.constPixels(), expected.pixels(), fromRow, toRow,
                                    nullptr, scratch.data());
                // The same cut to the card that the kernels make on the range, needed here because
                // the view built below would otherwise begin before the first row: -2 to 99
                // becomes 0 to 28.
                const std::int64_t first = std::max<std::int64_t>(fromRow, 0);
                const std::int64_t last = std::min<std::int64_t>(toRow, 28);
                // The view holds only the rows of the range, so the overlay's top is counted from
                // the first of them. For rows 5 to 6 with the pill at top 3, the view is one row
                // high and the top is -2: the pill's third row lands on it. Rows outside the range
                // keep their fill.
                reference().compositeOver(pill.constPixels(),
                                          Pixels{expected.data() + first * expected.bytesPerRow,
                                                 expected.bytesPerRow, 52, last - first},
                                          x, top - first);
                for (const Table* table : fastVersions()) {
                    SCOPED_TRACE(table->name);
                    Memory actual(52, 28, 20, rows);
                    // The overlay keeps its place on the whole card here. The kernel has to work
                    // out for itself which of its rows fall into the range.
                    table->upscale(source.constPixels(), actual.pixels(), fromRow, toRow, &overlay,
                                   scratch.data());
                    EXPECT_EQ(actual.rowBytes(), expected.rowBytes());
                }
            }
        }
    }
}

// Bilinear with sample centres aligned and edges extended, in doubles.
double bilinear(const Memory& source, double x, double y, int channel, std::int64_t width,
                std::int64_t height) {
    // Extends the edges: a position past the last column or row reads the last one. The sum below
    // asks for x0 + 1 and y0 + 1 even when x0 and y0 are already the last.
    auto at = [&](std::int64_t sx, std::int64_t sy) {
        sx = std::clamp<std::int64_t>(sx, 0, source.width - 1);
        sy = std::clamp<std::int64_t>(sy, 0, source.height - 1);
        return static_cast<double>(source.bytes[sy * source.bytesPerRow + 4 * sx + channel]);
    };
    // From 24 to 96 pixels, x = 2 gives 2.5 / 4 - 0.5 = 0.125, so seven eighths of pixel 0 and one
    // eighth of pixel 1. x = 0 gives -0.375, which is held at 0, and x = 95 gives 23.375, held at
    // 23.
    const double sx = std::clamp((x + 0.5) * source.width / width - 0.5, 0.0, source.width - 1.0);
    const double sy =
        std::clamp((y + 0.5) * source.height / height - 0.5, 0.0, source.height - 1.0);
    // Truncation is the same as rounding down here, because the clamp above has removed negative
    // positions.
    const auto x0 = static_cast<std::int64_t>(sx);
    const auto y0 = static_cast<std::int64_t>(sy);
    const double fx = sx - x0;
    const double fy = sy - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

TEST(Kernels, UpscaleIsBilinearWithinOneStep) {
    // Random bytes are the hardest case for the rounding; smooth pictures do better.
    std::mt19937 random(11);
    for (auto [sourceWidth, sourceHeight, width, height] :
         {std::array<std::int64_t, 4>{24, 10, 96, 40}, {24, 10, 98, 43}, {3, 2, 17, 5}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Memory source(sourceWidth, sourceHeight);
        fillPremultiplied(source, random, true);
        Memory card(width, height);
        std::vector<std::uint32_t> scratch(upscaleScratchWords(width));
        // Runs the version that active() picks on this machine. The others are tied to it by the
        // byte comparison with the reference.
        active().upscale(source.constPixels(), card.pixels(), 0, height, nullptr, scratch.data());
        double worst = 0;
        for (std::int64_t y = 0; y < height; ++y) {
            for (std::int64_t x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    const double value = card.bytes[y * card.bytesPerRow + 4 * x + c];
                    worst =
                        std::max(worst, std::abs(value - bilinear(source, x, y, c, width, height)));
                }
            }
        }
        // The exact value is a fraction, and rounding it to the nearest byte already moves it by
        // up to 0.5. One step further makes 1.5: for an exact 100.5, rounded to 101, a result of
        // 102 is still accepted.
        EXPECT_LE(worst, 1.5);
    }
}

TEST(Kernels, CompositeMatchesReferenceByteForByteWhereverItIsClipped) {
    struct Case {
        std::int64_t x, top;
    };
    std::mt19937 random(3);
    Memory source(29, 9);
    fillPremultiplied(source, random, false);
    for (const Table* table : fastVersions()) {
        // On a card of 41x16 the 29x9 source is whole at 0,0 and 5,3. At 12,14 it ends exactly on
        // the right edge (12 + 29 = 41) and only its first two rows fit. At -40 nothing of it is
        // left and the card must stay as it was.
        for (const Case& c :
             {Case{0, 0}, Case{5, 3}, Case{-7, -2}, Case{30, 10}, Case{-40, 0}, Case{12, 14}}) {
            SCOPED_TRACE(std::string(table->name) + " at " + std::to_string(c.x) + "," +
                         std::to_string(c.top));
            Memory expected(41, 16);
            fillPremultiplied(expected, random, true);
            // The copy gives both versions the same background to blend with. Copying is fine for
            // rows of any alignment; an aligned memory would carry its start over to a new
            // allocation, where it need not fall on a boundary.
            Memory actual = expected;
            reference().compositeOver(source.constPixels(), expected.pixels(), c.x, c.top);
            table->compositeOver(source.constPixels(), actual.pixels(), c.x, c.top);
            EXPECT_EQ(actual.bytes, expected.bytes);
        }
    }
}

TEST(Kernels, CompositeLaysPremultipliedPixelsOverOthers) {
    Memory source(2, 1);
    const std::uint8_t transparent[] = {0, 0, 0, 0};
    const std::uint8_t halfWhite[] = {128, 128, 128, 128};
    std::copy(transparent, transparent + 4, source.bytes.begin());
    std::copy(halfWhite, halfWhite + 4, source.bytes.begin() + 4);
    Memory card(2, 1);
    const std::uint8_t blue[] = {200, 0, 0, 255};
    std::copy(blue, blue + 4, card.bytes.begin());
    std::copy(blue, blue + 4, card.bytes.begin() + 4);
    active().compositeOver(source.constPixels(), card.pixels(), 0, 0);
    // The transparent pixel leaves the blue as it was. Half white adds what shows through, 200 *
    // (255 - 128) / 255 = 99.6, rounded to 100, to its own 128. The source's components are not
    // multiplied by alpha again, as they already hold it. Alpha becomes 128 + 127 = 255.
    EXPECT_EQ(std::vector<int>(card.bytes.begin(), card.bytes.begin() + 8),
              (std::vector<int>{200, 0, 0, 255, 128 + 100, 128, 128, 255}));
}

// A plane of samples of sampleBytes bytes, rows padded, filled with a marker byte.
struct PlaneMemory : RowMemory {
    // The width counts samples, not bytes: 1 byte a sample for luma, 2 for an interleaved Cb and
    // Cr pair. A chroma row of 17 samples is thus 34 bytes, and 41 with the default padding.
    PlaneMemory(std::int64_t w, std::int64_t h, int sampleBytes, std::size_t padding = 7,
                Rows rows = Rows::anyAlignment)
        : RowMemory(w, h, static_cast<std::size_t>(w * sampleBytes), padding, rows) {}

    Plane plane() { return Plane{data(), bytesPerRow, width, height}; }
    ConstPlane constPlane() const { return ConstPlane{data(), bytesPerRow, width, height}; }
    // Fills the padding with random bytes too, unlike fillPremultiplied, so this is meant for
    // sources and not for planes whose padding is checked afterwards.
    void fill(std::mt19937& random) {
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(byte(random));
        }
    }
};

// BT.709's weights, as the device's converter has them.
namespace bt709 = host::transfer::bt709;
// The values go in by position, so their order has to match the fields. One chroma bias serves
// both Cb and Cr.
constexpr YCbCrCoefficients kBt709{bt709::yR,  bt709::yG,  bt709::yB,        bt709::lumaBias,
                                   bt709::cbR, bt709::cbG, bt709::cbB,       bt709::crR,
                                   bt709::crG, bt709::crB, bt709::chromaBias};

TEST(Kernels, AuroraInYCbCrIsTheAuroraConvertedPixelByPixelOnEveryVersion) {
    const std::vector<Light> lights = {{160.0f, 153.0f, 135.0f, {158, 107, 255}},
                                       {257.593f, 81.883f, 135.0f, {71, 181, 255}},
                                       {-5.0f, 10.0f, 12.0f, {0, 0, 0}},
                                       {36.9f, 172.9f, 30.0f, {255, 255, 255}}};
    const Colour8 ground{240, 247, 255};
    // Widths that end on whole, partly filled and odd groups of the vector paths.
    for (auto [width, height] :
         {std::array<std::int64_t, 2>{320, 180}, {37, 23}, {50, 9}, {17, 3}, {1, 1}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Memory bgra(width, height);
        std::vector<std::uint16_t> scratch(auroraScratchWords(width, lights.size()));
        // Painted once by the reference and then converted pixel by pixel below, which makes the
        // expected value for all versions.
        reference().paintAurora(bgra.pixels(), ground, lights.data(), lights.size(),
                                scratch.data());
        // The reference is included here, unlike in the comparisons above: its own YCbCr painting
        // is checked against its BGRA painting too.
        for (const Table* table : available()) {
            SCOPED_TRACE(table->name);
            PlaneMemory luma(width, height, 1);
            // As wide and as high as the luma plane: at this stage each pixel has its own Cb and
            // Cr pair, and nothing is halved yet.
            PlaneMemory chroma(width, height, 2);
            table->paintAuroraYCbCr(luma.plane(), chroma.plane(), ground, lights.data(),
                                    lights.size(), kBt709, scratch.data());
            for (std::int64_t y = 0; y < height; ++y) {
                for (std::int64_t x = 0; x < width; ++x) {
                    const std::uint8_t* p = bgra.bytes.data() + y * bgra.bytesPerRow + 4 * x;
                    const std::uint8_t* c = chroma.bytes.data() + y * chroma.bytesPerRow + 2 * x;
                    // Exact equality, not a tolerance: the colour must be rounded to BGRA bytes
                    // first and converted from those, in the order blue, green, red. Converting
                    // from finer values would give other bytes now and then.
                    ASSERT_EQ(luma.bytes[y * luma.bytesPerRow + x],
                              lumaOf(kBt709, p[0], p[1], p[2]));
                    ASSERT_EQ(c[0], cbOf(kBt709, p[0], p[1], p[2]));
                    ASSERT_EQ(c[1], crOf(kBt709, p[0], p[1], p[2]));
                }
                // Nothing past the row's end: its padding keeps the fill.
                const auto untouched = [](const PlaneMemory& m, std::int64_t row, int sample) {
                    // For a chroma row of 37 samples this looks at bytes 74 to 80, the 7 bytes of
                    // padding. A vector store that runs over the end of the row would change them.
                    const auto from =
                        m.bytes.begin() + row * static_cast<std::ptrdiff_t>(m.bytesPerRow);
                    return std::all_of(from + m.width * sample,
                                       from + static_cast<std::ptrdiff_t>(m.bytesPerRow),
                                       [](std::uint8_t b) { return b == 0xcd; });
                };
                ASSERT_TRUE(untouched(luma, y, 1));
                ASSERT_TRUE(untouched(chroma, y, 2));
            }
        }
    }
}

TEST(Kernels, PlaneUpscaleMatchesReferenceByteForByteAndScalesLikeTheCard) {
    struct Case {
        int sampleBytes;
        std::int64_t sourceWidth, sourceHeight, width, height;
    };
    // Luma grows four times and chroma twice for a 1280x720 card from a 320x180 aurora. 1282x722
    // and 641x361 miss those factors, and the 5x4 chroma plane is scaled by four instead of two.
    const Case cases[] = {
        {1, 320, 180, 1280, 720},
        {2, 320, 180, 640, 360},
        {1, 17, 5, 68, 20},
        {2, 9, 3, 18, 6},
        {1, 1, 1, 4, 4},
        {2, 1, 2, 2, 4},
        {1, 320, 180, 1282, 722},
        {2, 320, 180, 641, 361},
        {2, 5, 4, 20, 16},
        // Widths whose last vector step overlaps the one before, on each vector width.
        {1, 20, 3, 80, 12},
        {1, 45, 2, 180, 8},
        {2, 12, 3, 24, 6},
        {2, 21, 2, 42, 4},
    };
    std::mt19937 random(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleBytes) + " bytes " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        PlaneMemory source(c.sourceWidth, c.sourceHeight, c.sampleBytes);
        source.fill(random);
        std::vector<std::uint32_t> scratch(upscaleScratchWords(c.width));
        // Kept apart from the planes compared below: it has rows of any alignment, with start 0,
        // so it can be indexed directly when it is set against the BGRA card.
        PlaneMemory expected(c.width, c.height, c.sampleBytes, 20);
        reference().upscalePlane(source.constPlane(), expected.plane(), c.sampleBytes, nullptr,
                                 scratch.data());
        for (const Rows rows : {Rows::anyAlignment, Rows::aligned}) {
            // Made anew for each kind of rows, because the row length and with it the padding in
            // the comparison depend on the alignment.
            PlaneMemory wanted(c.width, c.height, c.sampleBytes, 20, rows);
            reference().upscalePlane(source.constPlane(), wanted.plane(), c.sampleBytes, nullptr,
                                     scratch.data());
            for (const Table* table : fastVersions()) {
                SCOPED_TRACE(std::string(table->name) + (rows == Rows::aligned ? " aligned" : ""));
                PlaneMemory actual(c.width, c.height, c.sampleBytes, 20, rows);
                table->upscalePlane(source.constPlane(), actual.plane(), c.sampleBytes, nullptr,
                                    scratch.data());
                EXPECT_EQ(actual.rowBytes(), wanted.rowBytes());
            }
        }
        // Four times over, a plane of luma scales as one component of the BGRA card does.
        if (c.sampleBytes == 1 && c.width == 4 * c.sourceWidth && c.height == 4 * c.sourceHeight) {
            Memory bgra(c.sourceWidth, c.sourceHeight);
            for (std::int64_t y = 0; y < c.sourceHeight; ++y) {
                for (std::int64_t x = 0; x < c.sourceWidth; ++x) {
                    // The luma goes into the green byte. The other three keep the 0xcd fill and
                    // are not looked at, since each component scales by itself.
                    bgra.bytes[y * bgra.bytesPerRow + 4 * x + 1] =
                        source.bytes[y * source.bytesPerRow + x];
                }
            }
            Memory card(c.width, c.height);
            std::vector<std::uint32_t> cardScratch(upscaleScratchWords(c.width));
            reference().upscale(bgra.constPixels(), card.pixels(), 0, c.height, nullptr,
                                cardScratch.data());
            for (std::int64_t y = 0; y < c.height; ++y) {
                for (std::int64_t x = 0; x < c.width; ++x) {
                    ASSERT_EQ(expected.bytes[y * expected.bytesPerRow + x],
                              card.bytes[y * card.bytesPerRow + 4 * x + 1]);
                }
            }
        }
    }
}

// An overlay laid on the way up gives the bytes of the plane scaled, then composited, wherever
// the overlay is clipped, on rows that are streamed and rows that are not.
TEST(Kernels, PlaneUpscaleWithAnOverlayIsTheScaledPlaneCompositedWhereverItIsClipped) {
    struct Case {
        int sampleBytes;
        std::int64_t sourceWidth, sourceHeight;
    };
    std::mt19937 random(9);
    PlaneMemory overlay(45, 9, 1);
    // Filled independently of the overlay, not derived from it, so the versions have to agree with
    // compositeBytes on pairs of every kind.
    PlaneMemory inverse(45, 9, 1);
    overlay.fill(random);
    inverse.fill(random);
    // Rows of 68 bytes are laid over in the cache; rows of 64 and 96, whole vectors, on the way
    // out where they are aligned.
    for (const Case& c : {Case{1, 17, 5}, Case{1, 16, 5}, Case{2, 24, 8}}) {
        // Luma by four and chroma by two, which gives rows of 68, 64 and 96 bytes for the three
        // cases and heights of 20, 20 and 16.
        const std::int64_t factor = c.sampleBytes == 1 ? 4 : 2;
        const std::int64_t width = factor * c.sourceWidth;
        const std::int64_t height = factor * c.sourceHeight;
        PlaneMemory source(c.sourceWidth, c.sourceHeight, c.sampleBytes);
        source.fill(random);
        std::vector<std::uint32_t> scratch(upscaleScratchWords(width));
        // Inside, over each edge and corner, a row off the scaled groups, and wholly outside.
        for (const auto& [x, top] : {std::array<std::int64_t, 2>{0, 0},
                                     {5, 3},
                                     {-7, -2},
                                     {30, 10},
                                     {-60, 0},
                                     {12, height - 4},
                                     {33, 1},
                                     {0, height},
                                     {width * c.sampleBytes, 2}}) {
            SCOPED_TRACE(std::to_string(c.sampleBytes) + " bytes at " + std::to_string(x) + "," +
                         std::to_string(top));
            // x counts bytes, not samples, so on a chroma plane 48 samples wide the right edge is
            // at 96. An odd x such as 5 begins in the middle of a Cb and Cr pair.
            const ByteOverlay laid{overlay.constPlane(), inverse.constPlane(), x, top};
            for (const Rows rows : {Rows::anyAlignment, Rows::aligned}) {
                PlaneMemory expected(width, height, c.sampleBytes, 20, rows);
                reference().upscalePlane(source.constPlane(), expected.plane(), c.sampleBytes,
                                         nullptr, scratch.data());
                // compositeBytes knows nothing of samples: the plane is handed over as single
                // bytes, so its width is multiplied by the sample size. Without that only the left
                // half of a chroma plane would be laid over.
                compositeBytes(laid, Plane{expected.data(), expected.bytesPerRow,
                                           c.sampleBytes * width, height});
                for (const Table* table : fastVersions()) {
                    SCOPED_TRACE(std::string(table->name) +
                                 (rows == Rows::aligned ? " aligned" : ""));
                    PlaneMemory actual(width, height, c.sampleBytes, 20, rows);
                    table->upscalePlane(source.constPlane(), actual.plane(), c.sampleBytes, &laid,
                                        scratch.data());
                    EXPECT_EQ(actual.rowBytes(), expected.rowBytes());
                }
            }
        }
    }
}

}  // namespace
}  // namespace placeholder::kernels
