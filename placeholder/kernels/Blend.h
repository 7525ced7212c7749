#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "placeholder/kernels/Kernels.h"

// Arithmetic that every version of the kernels shares, so that they agree to the byte.
namespace placeholder::kernels {

// t / 255 rounded to nearest, exact for t up to 255 * 255: a multiply-high on 16-bit lanes.
inline std::uint32_t div255(std::uint32_t t) {
    return ((t + 128) * 257) >> 16;
}

// x * y / 255, rounded to nearest, for 8-bit x and y.
inline std::uint32_t mul255(std::uint32_t x, std::uint32_t y) {
    return div255(x * y);
}

// A light in the terms that its per-pixel alpha needs.
struct LightShape {
    float offsetX;  // from a pixel's index to the x of its centre, relative to the light's
    float peak;     // 8-bit alpha at the centre, with the half for rounding
    float slope;    // 8-bit alpha lost per pixel of distance
};

inline LightShape shapeOf(const Light& light) {
    constexpr float kCentreAlpha = 0.8f * 255.0f;
    return LightShape{0.5f - light.centreX, kCentreAlpha + 0.5f, kCentreAlpha / light.radius};
}

// The 8-bit alpha of a light at horizontal offset dx and squared vertical offset dy2 from its
// centre: 0.8 at the centre falling linearly to 0 at the radius, nothing beyond.
inline std::int32_t lightAlpha8(float dx, float dy2, const LightShape& shape) {
    const float d = std::sqrt(dx * dx + dy2);
    // At the radius the ramp is down to the rounding half, so beyond it nothing is left.
    return std::max(static_cast<std::int32_t>(shape.peak - d * shape.slope), 0);
}

// An opaque colour component laid at alpha a8 over dst, source-over, rounded once.
inline std::uint32_t over(std::uint32_t colour, std::uint32_t a8, std::uint32_t dst) {
    return div255(colour * a8 + dst * (255 - a8));
}

// (x + y) / 2 rounded up, and rounded down: halving steps, one or three instructions on
// vectors of bytes (rounding down is rounding up between the complements).
inline std::uint8_t halfUp(std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>((x + y + 1) >> 1);
}
inline std::uint8_t halfDown(std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(
        ~halfUp(static_cast<std::uint8_t>(~x), static_cast<std::uint8_t>(~y)));
}

// Scaling by exactly 4: output j of the four that sample b covers (0 to 3, left to right, or top
// to bottom), between b's neighbours a and c. Centres aligned, the outputs lie at -3/8, -1/8,
// +1/8 and +3/8 of a sample from b, so the bilinear values are (3a + 5b) / 8, (a + 7b) / 8,
// (7b + c) / 8 and (5b + 3c) / 8. Each is reached by halving steps: the inner ones round down,
// the last one up, so a value lies within a step of the exact one and equal samples stay exact.
inline std::uint8_t quarterSample(std::uint8_t a, std::uint8_t b, std::uint8_t c, int j) {
    const std::uint8_t outer = j < 2 ? a : c;
    const std::uint8_t m = halfDown(outer, b);  // (outer + b) / 2
    const std::uint8_t q = halfDown(m, b);      // (outer + 3b) / 4
    return j == 0 || j == 3 ? halfUp(m, q) : halfUp(q, b);
}

// Scaling by exactly 2: output j of the two that sample b covers, between b's neighbours a and
// c. The outputs lie at -1/4 and +1/4 of a sample from b, so the bilinear values are
// (a + 3b) / 4 and (3b + c) / 4, each reached by a halving step rounding down, then one up.
inline std::uint8_t halfSample(std::uint8_t a, std::uint8_t b, std::uint8_t c, int j) {
    return halfUp(halfDown(j == 0 ? a : c, b), b);
}

// Video-range Y'CbCr of one opaque pixel, as the device's BGRA to 420v kernels compute it (for
// chroma, of a 2 x 2 block of four equal pixels).
inline std::uint8_t lumaOf(const YCbCrCoefficients& k, std::int32_t b, std::int32_t g,
                           std::int32_t r) {
    return static_cast<std::uint8_t>((k.yB * b + k.yG * g + k.yR * r + k.lumaBias) >> 15);
}
inline std::uint8_t cbOf(const YCbCrCoefficients& k, std::int32_t b, std::int32_t g,
                         std::int32_t r) {
    return static_cast<std::uint8_t>((4 * (k.cbB * b + k.cbG * g + k.cbR * r) + k.chromaBias) >>
                                     16);
}
inline std::uint8_t crOf(const YCbCrCoefficients& k, std::int32_t b, std::int32_t g,
                         std::int32_t r) {
    return static_cast<std::uint8_t>((4 * (k.crB * b + k.crG * g + k.crR * r) + k.chromaBias) >>
                                     16);
}

// Bilinear weights of one output index: source indices and the weight of the second, of 256.
struct Tap {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t weight;
};

// The taps of output index i of outSize when outSize samples cover inSize source samples,
// sample centres aligned, edges extended. Exact in integers, so a scale of 4 gives weights in
// eighths exactly.
inline Tap tapFor(std::int64_t i, std::int64_t inSize, std::int64_t outSize) {
    const std::int64_t twice = 2 * outSize;
    const std::int64_t numerator = (2 * i + 1) * inSize - outSize;
    std::int64_t first = 0;
    std::int64_t weight = 0;
    if (numerator > 0) {
        first = numerator / twice;
        weight = ((numerator % twice) * 256 + outSize) / twice;
        if (weight == 256) {
            ++first;
            weight = 0;
        }
    }
    if (first >= inSize - 1) {
        first = inSize - 1;
        weight = 0;
    }
    const std::int64_t second = first + 1 < inSize ? first + 1 : first;
    return Tap{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second),
               static_cast<std::uint32_t>(weight)};
}

}  // namespace placeholder::kernels
