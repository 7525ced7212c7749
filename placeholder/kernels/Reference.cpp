// Plain per-pixel versions: the meaning of each kernel, and what the fast versions must match.
#include <algorithm>
#include <cmath>

#include "placeholder/kernels/Blend.h"
#include "placeholder/kernels/Kernels.h"
#include "placeholder/kernels/Reference.h"

namespace placeholder::kernels {

// The count is in 16-bit words, the type of the aurora kernels' scratch pointer. A started chunk
// counts as a whole one, so a row's last few pixels have room too: width 1920 gives 120 chunks and
// width 1921 gives 121. With three lights and width 1920 that is 96 + 240 * 120 = 28896 words. A
// negative width counts as zero and leaves just the 32 words a light.
std::size_t auroraScratchWords(std::int64_t width, std::size_t lights) {
    // Each light's spans on two rows (sixteen words each), and for each chunk of sixteen pixels
    // of a row, three colour planes (48 words), each light's squared offsets as floats (32
    // words) and its alphas on two rows (32 words).
    const auto chunks = static_cast<std::size_t>((std::max<std::int64_t>(width, 0) + 15) / 16);
    return 32 * lights + (48 + 64 * lights) * chunks;
}

// The count is in 32-bit words, one for each four-byte pixel, so width 1920 needs 13440. The
// versions here use less: two rows for bilinear scaling, three for the exact steps, and none for
// an overlay. The width must not be negative, as the cast would turn it into a huge count.
std::size_t upscaleScratchWords(std::int64_t destinationWidth) {
    // Three rows of the destination's width, four bytes a pixel, and four rows finished under
    // an overlay.
    return 7 * static_cast<std::size_t>(destinationWidth);
}

namespace ref {

namespace {

// One aurora pixel: the ground with each light laid over it in order.
Colour8 auroraPixel(std::int64_t px, float dy0, Colour8 ground, const Light* lights,
                    std::size_t count) {
    // The channels are held in 32 bits while the lights are laid on and narrowed once at the end.
    // With no lights the ground comes back unchanged and the lights pointer is not read.
    std::uint32_t b = ground.blue;
    std::uint32_t g = ground.green;
    std::uint32_t r = ground.red;
    for (std::size_t i = 0; i < count; ++i) {
        const LightShape shape = shapeOf(lights[i]);
        // Both heights count upwards from the bottom edge, as dy0 comes from the callers that way.
        // The sign of the difference does not matter, since it is squared before use.
        const float dy = dy0 - lights[i].centreY;
        const float dx = static_cast<float>(px) + shape.offsetX;
        const auto a8 = static_cast<std::uint32_t>(lightAlpha8(dx, dy * dy, shape));
        // Each light blends over the result of the one before, so changing the order of the lights
        // can change the bytes. One alpha serves all three channels.
        b = over(lights[i].colour.blue, a8, b);
        g = over(lights[i].colour.green, a8, g);
        r = over(lights[i].colour.red, a8, r);
    }
    return Colour8{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                   static_cast<std::uint8_t>(r)};
}

}  // namespace

// Works each pixel out afresh from its position, with nothing carried from one to the next. The
// scratch pointer is left unnamed because nothing here needs it; it stays in the signature so that
// the function fits the same table entry as the other versions.
void paintAurora(Pixels surface, Colour8 ground, const Light* lights, std::size_t count,
                 std::uint16_t*) {
    for (std::int64_t py = 0; py < surface.height; ++py) {
        std::uint8_t* row = surface.data + static_cast<std::size_t>(py) * surface.bytesPerRow;
        // Memory rows run from the top while the lights are placed from the bottom, so the row is
        // turned over here and taken at its pixel centres. With a height of 1080, row 0 gives
        // 1079.5 and row 1079 gives 0.5.
        const float dy0 = static_cast<float>(surface.height - py) - 0.5f;
        for (std::int64_t px = 0; px < surface.width; ++px) {
            const Colour8 c = auroraPixel(px, dy0, ground, lights, count);
            std::uint8_t* p = row + 4 * px;
            // Bytes go out in the order blue, green, red, alpha. Alpha is always 255, so whatever
            // the surface held before is fully replaced.
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
            p[3] = 255;
        }
    }
}

// Blends in RGB with the same auroraPixel as paintAurora and converts the finished colour
// afterwards, so both formats show the same picture. Chroma is at full resolution here: each pixel
// has its own Cb and Cr pair. The size is read from luma alone, so the chroma plane needs at least
// as many rows, each with two bytes for every luma pixel.
void paintAuroraYCbCr(Plane luma, Plane chroma, Colour8 ground, const Light* lights,
                      std::size_t count, const YCbCrCoefficients& k, std::uint16_t*) {
    for (std::int64_t py = 0; py < luma.height; ++py) {
        std::uint8_t* y = luma.data + static_cast<std::size_t>(py) * luma.bytesPerRow;
        std::uint8_t* c = chroma.data + static_cast<std::size_t>(py) * chroma.bytesPerRow;
        const float dy0 = static_cast<float>(luma.height - py) - 0.5f;
        for (std::int64_t px = 0; px < luma.width; ++px) {
            const Colour8 p = auroraPixel(px, dy0, ground, lights, count);
            y[px] = lumaOf(k, p.blue, p.green, p.red);
            c[2 * px] = cbOf(k, p.blue, p.green, p.red);
            c[2 * px + 1] = crOf(k, p.blue, p.green, p.red);
        }
    }
}

namespace {

// Exactly four times in both directions: each output from the source sample it lies in and
// that sample's neighbours, first along rows, then down columns.
void upscaleBy4(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
                std::uint8_t* firstRow, std::uint8_t* secondRow, std::uint8_t* thirdRow) {
    // The three row buffers must each hold this many bytes, one full destination row of four-byte
    // pixels.
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(destination.width);
    auto clampTo = [](std::int64_t i, std::int64_t size) {
        return std::clamp<std::int64_t>(i, 0, size - 1);
    };
    auto stretchRow = [&](std::int64_t y, std::uint8_t* out) {
        const std::uint8_t* in =
            source.data + static_cast<std::size_t>(clampTo(y, source.height)) * source.bytesPerRow;
        for (std::int64_t x = 0; x < destination.width; ++x) {
            // The quotient picks the source pixel and the remainder the place within it: x = 6
            // gives k = 1 and place 2, blended from pixels 0, 1 and 2. The neighbours are clamped,
            // so the edge pixel stands in for the one beyond it. k itself needs no clamp, because
            // the destination is exactly four times as wide.
            const std::int64_t k = x / 4;
            const std::uint8_t* a = in + 4 * clampTo(k - 1, source.width);
            const std::uint8_t* b = in + 4 * k;
            const std::uint8_t* c = in + 4 * clampTo(k + 1, source.width);
            for (int ch = 0; ch < 4; ++ch) {
                out[4 * x + ch] = quarterSample(a[ch], b[ch], c[ch], static_cast<int>(x % 4));
            }
        }
    };
    for (std::int64_t y = fromRow; y < toRow; ++y) {
        // The source row comes from the absolute output row, not from its distance to fromRow. A
        // picture painted in several bands therefore gets the same bytes as one painted in a
        // single call. All three rows are stretched again for each output row, so no row relies on
        // what an earlier one left in the buffers.
        const std::int64_t m = y / 4;
        stretchRow(m - 1, firstRow);
        stretchRow(m, secondRow);
        stretchRow(m + 1, thirdRow);
        std::uint8_t* out =
            destination.data + static_cast<std::size_t>(y) * destination.bytesPerRow;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = quarterSample(firstRow[i], secondRow[i], thirdRow[i], static_cast<int>(y % 4));
        }
    }
}

// Writes only the rows from fromRow up to, but not including, toRow, while the scale is still
// taken from the full heights of source and destination.
void scaleRows(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
               std::uint32_t* scratch) {
    // Rows outside the destination are cut off first, so a range of -3 to 2000 on a height of 1080
    // becomes 0 to 1080. The test below then catches ranges that are empty or became so, and empty
    // sources, which would have no edge pixel to clamp to.
    fromRow = std::max<std::int64_t>(fromRow, 0);
    toRow = std::min(toRow, destination.height);
    if (source.width <= 0 || source.height <= 0 || fromRow >= toRow) {
        return;
    }
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(destination.width);
    auto* firstRow = reinterpret_cast<std::uint8_t*>(scratch);
    std::uint8_t* secondRow = firstRow + rowBytes;
    // Both directions must be exactly four times, as 480 x 270 to 1920 x 1080 is. Four times in
    // one direction only goes to the bilinear path, and so does exactly twice, for which
    // scalePlane has a step of its own.
    if (destination.width == 4 * source.width && destination.height == 4 * source.height) {
        upscaleBy4(source, destination, fromRow, toRow, firstRow, secondRow, secondRow + rowBytes);
        return;
    }
    // Any other scale: bilinear with weights in 256ths.
    auto stretchRow = [&](std::uint32_t y, std::uint8_t* out) {
        const std::uint8_t* in = source.data + y * source.bytesPerRow;
        for (std::int64_t x = 0; x < destination.width; ++x) {
            // The two weights add up to 256, and the 128 rounds to nearest before the shift.
            // Samples 100 and 200 with weight 64 give (19200 + 12800 + 128) >> 8 = 125. For
            // weights from 0 to 256 the result stays within 255, so the cast loses nothing.
            const Tap tap = tapFor(x, source.width, destination.width);
            for (int c = 0; c < 4; ++c) {
                out[4 * x + c] =
                    static_cast<std::uint8_t>((in[4 * tap.first + c] * (256 - tap.weight) +
                                               in[4 * tap.second + c] * tap.weight + 128) >>
                                              8);
            }
        }
    };
    for (std::int64_t y = fromRow; y < toRow; ++y) {
        const Tap tap = tapFor(y, source.height, destination.height);
        // The rows are rounded to bytes here, before the blend down the columns. A version that
        // kept the extra bits between the two passes, or went down the columns first, could differ
        // in the last bit.
        stretchRow(tap.first, firstRow);
        stretchRow(tap.second, secondRow);
        std::uint8_t* out =
            destination.data + static_cast<std::size_t>(y) * destination.bytesPerRow;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(
                (firstRow[i] * (256 - tap.weight) + secondRow[i] * tap.weight + 128) >> 8);
        }
    }
}

}  // namespace

// The overlay goes on after scaling because compositeOver reads the scaled pixels it blends with.
// Its position is in destination pixels, counted from the top of the whole picture and not of the
// band.
void upscale(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
             const PixelOverlay* overlay, std::uint32_t* scratch) {
    scaleRows(source, destination, fromRow, toRow, scratch);
    // scaleRows clamped its own copies of the range, so it is clamped again here before it is used
    // to address rows. With a band starting at row 16, an overlay whose top is 10 gets top -6, and
    // compositeOver skips its first six rows.
    fromRow = std::max<std::int64_t>(fromRow, 0);
    toRow = std::min(toRow, destination.height);
    if (overlay != nullptr && fromRow < toRow) {
        // Over the rows written only: the overlay's top counted from the first of them.
        compositeOver(
            overlay->source,
            Pixels{destination.data + static_cast<std::size_t>(fromRow) * destination.bytesPerRow,
                   destination.bytesPerRow, destination.width, toRow - fromRow},
            overlay->x, overlay->top - fromRow);
    }
}

// The source may hang over any side: x and top can be negative, and whatever falls outside the
// destination is skipped pixel by pixel.
void compositeOver(ConstPixels source, Pixels destination, std::int64_t x, std::int64_t top) {
    for (std::int64_t sy = 0; sy < source.height; ++sy) {
        const std::int64_t dy = top + sy;
        if (dy < 0 || dy >= destination.height) {
            continue;
        }
        const std::uint8_t* in = source.data + static_cast<std::size_t>(sy) * source.bytesPerRow;
        std::uint8_t* out =
            destination.data + static_cast<std::size_t>(dy) * destination.bytesPerRow;
        for (std::int64_t sx = 0; sx < source.width; ++sx) {
            const std::int64_t dx = x + sx;
            if (dx < 0 || dx >= destination.width) {
                continue;
            }
            const std::uint8_t* s = in + 4 * sx;
            std::uint8_t* d = out + 4 * dx;
            // The source channels are added as they are, without being multiplied by alpha, so
            // they must already be premultiplied. A channel larger than its alpha could push the
            // sum past 255, and the cast would keep only the low eight bits. The fourth byte,
            // alpha, goes through the same sum as the colours.
            const std::uint32_t inverse = 255u - s[3];
            for (int c = 0; c < 4; ++c) {
                d[c] = static_cast<std::uint8_t>(s[c] + mul255(d[c], inverse));
            }
        }
    }
}

namespace {

// The reference scaler, the yardstick of the fast kernels: kept in one piece, read top to bottom
// (the exact 2x and 4x steps along rows then down columns, then bilinear in 256ths for any other
// scale), so that the bytes every kernel must make are defined in one place.
void scalePlane(ConstPlane source, Plane destination, int sampleBytes, std::uint32_t* scratch) {
    if (source.width <= 0 || source.height <= 0 || destination.width <= 0 ||
        destination.height <= 0) {
        return;
    }
    // A sample is a group of bytes that stay together, such as one for luma or two for a Cb and Cr
    // pair. Widths count samples, and each byte is blended only with the byte at the same place in
    // the neighbouring samples, so Cb never mixes with Cr.
    const auto n = static_cast<std::size_t>(sampleBytes);
    const std::size_t rowBytes = n * static_cast<std::size_t>(destination.width);
    // Scratch must hold three rows of destination samples. Two-byte samples at width 960 take 5760
    // bytes, or 1440 words, well within the 6720 that upscaleScratchWords gives for that width.
    auto* firstRow = reinterpret_cast<std::uint8_t*>(scratch);
    std::uint8_t* secondRow = firstRow + rowBytes;
    std::uint8_t* thirdRow = secondRow + rowBytes;
    // Clamping lets the exact steps ask for the row above the first or below the last and get the
    // edge row itself. The bilinear path below does not go through here; it takes its rows
    // straight from tapFor.
    auto sourceRow = [&](std::int64_t y) {
        return source.data +
               static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, source.height - 1)) *
                   source.bytesPerRow;
    };
    auto sampleAt = [&](const std::uint8_t* row, std::int64_t x, std::size_t byte) {
        return row[n * static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, source.width - 1)) +
                   byte];
    };
    // Zero stands for no exact step. Since the sizes are above zero by now, at most one of the two
    // factors can match, and it must match in both directions: twice as wide but four times as
    // high is left to the bilinear path.
    int factor = 0;
    for (const int f : {2, 4}) {
        if (destination.width == f * source.width && destination.height == f * source.height) {
            factor = f;
        }
    }
    if (factor != 0) {
        // Each output from the source sample it lies in and that sample's neighbours, first
        // along rows, then down columns.
        auto stepped = [factor](std::uint8_t a, std::uint8_t b, std::uint8_t c, int j) {
            // The last argument is the output's place inside its source sample, 0 to 3 for four
            // times and 0 or 1 for twice.
            return factor == 4 ? quarterSample(a, b, c, j) : halfSample(a, b, c, j);
        };
        auto stretchRow = [&](std::int64_t y, std::uint8_t* out) {
            const std::uint8_t* in = sourceRow(y);
            for (std::int64_t x = 0; x < destination.width; ++x) {
                // With factor 2, x = 5 lies in sample 2 at place 1 and is blended from samples 1,
                // 2 and 3.
                const std::int64_t k = x / factor;
                for (std::size_t byte = 0; byte < n; ++byte) {
                    out[n * static_cast<std::size_t>(x) + byte] =
                        stepped(sampleAt(in, k - 1, byte), sampleAt(in, k, byte),
                                sampleAt(in, k + 1, byte), static_cast<int>(x % factor));
                }
            }
        };
        for (std::int64_t y = 0; y < destination.height; ++y) {
            const std::int64_t m = y / factor;
            stretchRow(m - 1, firstRow);
            stretchRow(m, secondRow);
            stretchRow(m + 1, thirdRow);
            std::uint8_t* out =
                destination.data + static_cast<std::size_t>(y) * destination.bytesPerRow;
            for (std::size_t i = 0; i < rowBytes; ++i) {
                out[i] =
                    stepped(firstRow[i], secondRow[i], thirdRow[i], static_cast<int>(y % factor));
            }
        }
        return;
    }
    // Any other scale: bilinear with weights in 256ths.
    auto stretchRow = [&](std::uint32_t y, std::uint8_t* out) {
        const std::uint8_t* in = source.data + y * source.bytesPerRow;
        for (std::int64_t x = 0; x < destination.width; ++x) {
            const Tap tap = tapFor(x, source.width, destination.width);
            for (std::size_t byte = 0; byte < n; ++byte) {
                out[n * static_cast<std::size_t>(x) + byte] =
                    static_cast<std::uint8_t>((in[n * tap.first + byte] * (256 - tap.weight) +
                                               in[n * tap.second + byte] * tap.weight + 128) >>
                                              8);
            }
        }
    };
    // Only the first two scratch rows are used here, one for each source row the tap names, and
    // both are filled again for each output row.
    for (std::int64_t y = 0; y < destination.height; ++y) {
        const Tap tap = tapFor(y, source.height, destination.height);
        stretchRow(tap.first, firstRow);
        stretchRow(tap.second, secondRow);
        std::uint8_t* out =
            destination.data + static_cast<std::size_t>(y) * destination.bytesPerRow;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(
                (firstRow[i] * (256 - tap.weight) + secondRow[i] * tap.weight + 128) >> 8);
        }
    }
}

}  // namespace

// Scales the whole plane each time, with no row range as in upscale, and then lays the overlay on
// the result.
void upscalePlane(ConstPlane source, Plane destination, int sampleBytes, const ByteOverlay* overlay,
                  std::uint32_t* scratch) {
    scalePlane(source, destination, sampleBytes, scratch);
    // compositeBytes knows nothing of samples, so the width is passed in bytes: 960 two-byte
    // samples become 1920. The overlay's x and its source width must therefore be in bytes too.
    if (overlay != nullptr) {
        kernels::compositeBytes(*overlay,
                                Plane{destination.data, destination.bytesPerRow,
                                      sampleBytes * destination.width, destination.height});
    }
}

}  // namespace ref

// The entries are matched by position, so their order must follow the fields of Table. The table
// is built on the first call and lives until the process ends, so callers may keep the reference.
const Table& reference() {
    static const Table table{"reference",        ref::paintAurora,      ref::upscale,
                             ref::compositeOver, ref::paintAuroraYCbCr, ref::upscalePlane};
    return table;
}

// Does the sum of compositeOver one byte at a time, with the factor for the destination read from
// a second plane instead of worked out from an alpha byte. That suits planes whose bytes carry no
// alpha.
void compositeBytes(const ByteOverlay& overlay, Plane destination) {
    // The names bind by position to the fields of ByteOverlay, so reordering those fields would
    // silently change the meaning here.
    const auto& [source, inverse, x, top] = overlay;
    for (std::int64_t sy = 0; sy < source.height; ++sy) {
        const std::int64_t dy = top + sy;
        if (dy < 0 || dy >= destination.height) {
            continue;
        }
        const std::uint8_t* in = source.data + static_cast<std::size_t>(sy) * source.bytesPerRow;
        // The second plane is stepped with its own row length but is never measured: it must cover
        // at least the width and height of the source.
        const std::uint8_t* keep =
            inverse.data + static_cast<std::size_t>(sy) * inverse.bytesPerRow;
        std::uint8_t* out =
            destination.data + static_cast<std::size_t>(dy) * destination.bytesPerRow;
        for (std::int64_t sx = 0; sx < source.width; ++sx) {
            const std::int64_t dx = x + sx;
            if (dx < 0 || dx >= destination.width) {
                continue;
            }
            out[dx] = static_cast<std::uint8_t>(in[sx] + mul255(out[dx], keep[sx]));
        }
    }
}

void fillDisc(Pixels destination, double centreX, double centreYFromTop, double radius,
              Colour8 colour) {
    if (radius <= 0) {
        return;
    }
    // Clamping comes before the cast because turning a double too large for the integer type into
    // one is undefined. For a disc wholly off one side both ends land on the same edge, and the
    // loop does not run.
    const auto clampTo = [](double v, std::int64_t limit) {
        return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    // Coverage reaches half a pixel past the radius, so the box is widened by one pixel to hold
    // the soft edge. Centre 10 and radius 3 give columns 6 to 13.
    const std::int64_t x0 = clampTo(std::floor(centreX - radius - 1), destination.width);
    const std::int64_t x1 = clampTo(std::ceil(centreX + radius + 1), destination.width);
    const std::int64_t y0 = clampTo(std::floor(centreYFromTop - radius - 1), destination.height);
    const std::int64_t y1 = clampTo(std::ceil(centreYFromTop + radius + 1), destination.height);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* row =
            destination.data + static_cast<std::size_t>(y) * destination.bytesPerRow;
        const double dy = static_cast<double>(y) + 0.5 - centreYFromTop;
        for (std::int64_t x = x0; x < x1; ++x) {
            const double dx = static_cast<double>(x) + 0.5 - centreX;
            // The share of the pixel inside the circle, from its centre's distance to the edge.
            const double coverage =
                std::clamp(radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
            // With radius 3, a pixel centre at distance 2.5 or less gives 255, one at exactly 3
            // gives 0.5 and so 128, and one at 3.5 or more gives 0 and is left untouched.
            const auto a8 = static_cast<std::uint32_t>(coverage * 255.0 + 0.5);
            if (a8 == 0) {
                continue;
            }
            std::uint8_t* p = row + 4 * x;
            p[0] = static_cast<std::uint8_t>(over(colour.blue, a8, p[0]));
            p[1] = static_cast<std::uint8_t>(over(colour.green, a8, p[1]));
            p[2] = static_cast<std::uint8_t>(over(colour.red, a8, p[2]));
            p[3] = static_cast<std::uint8_t>(over(255, a8, p[3]));
        }
    }
}

namespace {

// The share of the pixel at (x, y) inside the circle, from its centre's distance to the edge,
// as an 8-bit alpha.
std::uint32_t discCoverage(std::int64_t x, std::int64_t y, double centreX, double centreYFromTop,
                           double radius) {
    // This is the same sum as in fillDisc; the two must change together, or the disc's edge would
    // differ between the formats.
    const double dx = static_cast<double>(x) + 0.5 - centreX;
    const double dy = static_cast<double>(y) + 0.5 - centreYFromTop;
    const double coverage = std::clamp(radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
    return static_cast<std::uint32_t>(coverage * 255.0 + 0.5);
}

}  // namespace

// Chroma has half the resolution of luma in both directions here, one Cb and Cr pair for each 2 x
// 2 block, unlike in paintAuroraYCbCr. Luma is blended pixel by pixel, and chroma once a block
// with the mean coverage.
void fillDiscYCbCr(Plane luma, Plane chroma, double centreX, double centreYFromTop, double radius,
                   std::uint8_t colourLuma, std::uint8_t colourCb, std::uint8_t colourCr) {
    if (radius <= 0) {
        return;
    }
    // Whole 2 x 2 blocks around the disc, so each chroma sample sees all four of its pixels.
    const auto clampTo = [](double v, std::int64_t limit) {
        return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    // The bounds are in blocks, rounded outwards: centre 10 and radius 3 give blocks 3 to 6, which
    // are luma columns 6 to 13.
    const std::int64_t bx0 = clampTo(std::floor((centreX - radius - 1) / 2), chroma.width);
    const std::int64_t bx1 = clampTo(std::ceil((centreX + radius + 1) / 2), chroma.width);
    const std::int64_t by0 = clampTo(std::floor((centreYFromTop - radius - 1) / 2), chroma.height);
    const std::int64_t by1 = clampTo(std::ceil((centreYFromTop + radius + 1) / 2), chroma.height);
    for (std::int64_t by = by0; by < by1; ++by) {
        std::uint8_t* c = chroma.data + static_cast<std::size_t>(by) * chroma.bytesPerRow;
        for (std::int64_t bx = bx0; bx < bx1; ++bx) {
            std::uint32_t sum = 0;
            std::uint32_t pixels = 0;
            // With an odd luma size the last block is cut short, and only the pixels that exist
            // are counted. A luma height of 5 leaves one row in the third row of blocks.
            for (std::int64_t y = 2 * by; y < 2 * by + 2 && y < luma.height; ++y) {
                std::uint8_t* row = luma.data + static_cast<std::size_t>(y) * luma.bytesPerRow;
                for (std::int64_t x = 2 * bx; x < 2 * bx + 2 && x < luma.width; ++x) {
                    const std::uint32_t a8 = discCoverage(x, y, centreX, centreYFromTop, radius);
                    row[x] = static_cast<std::uint8_t>(over(colourLuma, a8, row[x]));
                    sum += a8;
                    ++pixels;
                }
            }
            // A block without luma pixels would divide by zero below, and one the disc does not
            // touch keeps its chroma.
            if (pixels == 0 || sum == 0) {
                continue;
            }
            // Half the divisor is added to round to nearest: coverages 255, 128, 0 and 0 give (383
            // + 2) / 4 = 96.
            const std::uint32_t mean = (sum + pixels / 2) / pixels;
            c[2 * bx] = static_cast<std::uint8_t>(over(colourCb, mean, c[2 * bx]));
            c[2 * bx + 1] = static_cast<std::uint8_t>(over(colourCr, mean, c[2 * bx + 1]));
        }
    }
}

}  // namespace placeholder::kernels
