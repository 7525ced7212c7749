// Plain per-pixel versions: the meaning of each kernel, and what the fast versions must match.
#include <algorithm>
#include <cmath>

#include "placeholder/kernels/Blend.h"
#include "placeholder/kernels/Kernels.h"
#include "placeholder/kernels/Reference.h"

namespace placeholder::kernels {

std::size_t auroraScratchWords(std::int64_t width) {
    return 3 * static_cast<std::size_t>(width);
}

std::size_t upscaleScratchWords(std::int64_t destinationWidth) {
    // Three rows of the destination's width, four bytes a pixel.
    return 3 * static_cast<std::size_t>(destinationWidth);
}

namespace ref {

void paintAurora(Pixels surface, Colour8 ground, const Light* lights, std::size_t count,
                 std::uint16_t*) {
    for (std::int64_t py = 0; py < surface.height; ++py) {
        std::uint8_t* row = surface.data + static_cast<std::size_t>(py) * surface.bytesPerRow;
        const float dy0 = static_cast<float>(surface.height - py) - 0.5f;
        for (std::int64_t px = 0; px < surface.width; ++px) {
            std::uint8_t* p = row + 4 * px;
            std::uint32_t b = ground.blue;
            std::uint32_t g = ground.green;
            std::uint32_t r = ground.red;
            for (std::size_t i = 0; i < count; ++i) {
                const LightShape shape = shapeOf(lights[i]);
                const float dy = dy0 - lights[i].centreY;
                const float dx = static_cast<float>(px) + shape.offsetX;
                const auto a8 = static_cast<std::uint32_t>(lightAlpha8(dx, dy * dy, shape));
                b = over(lights[i].colour.blue, a8, b);
                g = over(lights[i].colour.green, a8, g);
                r = over(lights[i].colour.red, a8, r);
            }
            p[0] = static_cast<std::uint8_t>(b);
            p[1] = static_cast<std::uint8_t>(g);
            p[2] = static_cast<std::uint8_t>(r);
            p[3] = 255;
        }
    }
}

namespace {

// Exactly four times in both directions: each output from the source sample it lies in and
// that sample's neighbours, first along rows, then down columns.
void upscaleBy4(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
                std::uint8_t* firstRow, std::uint8_t* secondRow, std::uint8_t* thirdRow) {
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(destination.width);
    auto clampTo = [](std::int64_t i, std::int64_t size) {
        return std::clamp<std::int64_t>(i, 0, size - 1);
    };
    auto stretchRow = [&](std::int64_t y, std::uint8_t* out) {
        const std::uint8_t* in =
            source.data + static_cast<std::size_t>(clampTo(y, source.height)) * source.bytesPerRow;
        for (std::int64_t x = 0; x < destination.width; ++x) {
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

}  // namespace

void upscale(ConstPixels source, Pixels destination, std::int64_t fromRow, std::int64_t toRow,
             std::uint32_t* scratch) {
    fromRow = std::max<std::int64_t>(fromRow, 0);
    toRow = std::min(toRow, destination.height);
    if (source.width <= 0 || source.height <= 0 || fromRow >= toRow) {
        return;
    }
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(destination.width);
    auto* firstRow = reinterpret_cast<std::uint8_t*>(scratch);
    std::uint8_t* secondRow = firstRow + rowBytes;
    if (destination.width == 4 * source.width && destination.height == 4 * source.height) {
        upscaleBy4(source, destination, fromRow, toRow, firstRow, secondRow, secondRow + rowBytes);
        return;
    }
    // Any other scale: bilinear with weights in 256ths.
    auto stretchRow = [&](std::uint32_t y, std::uint8_t* out) {
        const std::uint8_t* in = source.data + y * source.bytesPerRow;
        for (std::int64_t x = 0; x < destination.width; ++x) {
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
            const std::uint32_t inverse = 255u - s[3];
            for (int c = 0; c < 4; ++c) {
                d[c] = static_cast<std::uint8_t>(s[c] + mul255(d[c], inverse));
            }
        }
    }
}

}  // namespace ref

const Table& reference() {
    static const Table table{"reference", ref::paintAurora, ref::upscale, ref::compositeOver};
    return table;
}

void fillDisc(Pixels destination, double centreX, double centreYFromTop, double radius,
              Colour8 colour) {
    if (radius <= 0) {
        return;
    }
    const auto clampTo = [](double v, std::int64_t limit) {
        return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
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

}  // namespace placeholder::kernels
