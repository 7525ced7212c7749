#include "host/transfer/Bgra420vKernels.h"

namespace host::transfer {
namespace {

using namespace bt709;

std::uint8_t lumaOf(const Bgra420vCoefficients& k, const std::uint8_t* pixel) {
    const std::int32_t sum = k.yB * pixel[0] + k.yG * pixel[1] + k.yR * pixel[2] + lumaBias;
    return static_cast<std::uint8_t>(sum >> lumaShift);
}

// Cb and Cr of the 2 x 2 block at `left` and `right` of both rows (the same pixel twice where
// the frame's edge cuts the block short).
void chromaOf(const Bgra420vCoefficients& k, const std::uint8_t* top, const std::uint8_t* bottom,
              std::size_t left, std::size_t right, std::uint8_t* pair) {
    std::int32_t sum[3];
    for (std::size_t c = 0; c < 3; ++c) {
        sum[c] = top[left + c] + top[right + c] + bottom[left + c] + bottom[right + c];
    }
    const std::int32_t cb = k.cbB * sum[0] + k.cbG * sum[1] + k.cbR * sum[2] + chromaBias;
    const std::int32_t cr = k.crB * sum[0] + k.crG * sum[1] + k.crR * sum[2] + chromaBias;
    pair[0] = static_cast<std::uint8_t>(cb >> chromaShift);
    pair[1] = static_cast<std::uint8_t>(cr >> chromaShift);
}

// Columns [x0, x1) of one row pair (or of a last single row, read twice for chroma).
template <bool TwoRows>
void rowPair(const Bgra420vFrame& f, std::size_t y, std::size_t x0, std::size_t x1) {
    const std::uint8_t* top = f.bgra + y * f.bgraBytesPerRow;
    const std::uint8_t* bottom = TwoRows ? top + f.bgraBytesPerRow : top;
    std::uint8_t* lumaTop = f.luma + y * f.lumaBytesPerRow;
    std::uint8_t* lumaBottom = lumaTop + f.lumaBytesPerRow;
    std::uint8_t* chroma = f.chroma + y / 2 * f.chromaBytesPerRow;
    const Bgra420vCoefficients& k = *f.coefficients;
    const std::size_t whole = x1 < (f.width & ~std::size_t{1}) ? x1 : (f.width & ~std::size_t{1});
    std::size_t x = x0;
    for (; x < whole; x += 2) {
        lumaTop[x] = lumaOf(k, top + 4 * x);
        lumaTop[x + 1] = lumaOf(k, top + 4 * x + 4);
        if constexpr (TwoRows) {
            lumaBottom[x] = lumaOf(k, bottom + 4 * x);
            lumaBottom[x + 1] = lumaOf(k, bottom + 4 * x + 4);
        }
        chromaOf(k, top, bottom, 4 * x, 4 * x + 4, chroma + x);
    }
    if (x < x1) {  // the last column of an odd width
        lumaTop[x] = lumaOf(k, top + 4 * x);
        if constexpr (TwoRows) {
            lumaBottom[x] = lumaOf(k, bottom + 4 * x);
        }
        chromaOf(k, top, bottom, 4 * x, 4 * x, chroma + x);
    }
}

}  // namespace

void bgraTo420vScalarBlock(const Bgra420vFrame& frame, std::size_t x0, std::size_t x1,
                           std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; y += 2) {
        if (y + 1 < frame.height) {
            rowPair<true>(frame, y, x0, x1);
        } else {
            rowPair<false>(frame, y, x0, x1);
        }
    }
}

void bgraTo420vScalar(const Bgra420vFrame& frame) {
    bgraTo420vScalarBlock(frame, 0, frame.width, 0, frame.height);
}

}  // namespace host::transfer
