#pragma once

#include <cmath>
#include <cstdint>

// Arithmetic that every version of the kernels shares, so that they agree to the byte.
namespace placeholder::kernels {

// x * y / 255, rounded to nearest, for 8-bit x and y.
inline std::uint32_t mul255(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t t = x * y + 128;
    return (t + (t >> 8)) >> 8;
}

// The 8-bit alpha of a light at squared distance d2 from its centre.
inline std::int32_t lightAlpha8(float d2, float radius, float inverseRadius) {
    const float d = std::sqrt(d2);
    const float alpha = 0.8f * (1.0f - d * inverseRadius);
    return d < radius ? static_cast<std::int32_t>(alpha * 255.0f + 0.5f) : 0;
}

// A colour component laid with alpha a8 over dst, source-over.
inline std::uint32_t over(std::uint32_t colour, std::uint32_t a8, std::uint32_t dst) {
    return mul255(colour, a8) + mul255(dst, 255 - a8);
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
