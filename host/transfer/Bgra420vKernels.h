#pragma once

#include <cstddef>
#include <cstdint>

// The hot conversion: BGRA to 420v (8-bit 4:2:0 Y'CbCr, video range, BT.709 or BT.601) at the
// same size. Every code path computes the same fixed-point formula, so their outputs are
// byte-identical; the scalar one is the reference.
namespace host::transfer {

// The fixed-point weights of one matrix (the formula is told at bt709 below); the offsets are
// the same for every matrix.
struct Bgra420vCoefficients {
    std::int32_t yR, yG, yB;
    std::int32_t cbR, cbG, cbB;
    std::int32_t crR, crG, crB;
};

const Bgra420vCoefficients& bt709Coefficients();
const Bgra420vCoefficients& bt601Coefficients();

// One frame's planes. The caller has checked that they hold width x height pixels.
struct Bgra420vFrame {
    const std::uint8_t* bgra = nullptr;
    std::size_t bgraBytesPerRow = 0;
    std::uint8_t* luma = nullptr;
    std::size_t lumaBytesPerRow = 0;
    std::uint8_t* chroma = nullptr;  // Cb Cr pairs, one per 2 x 2 pixels
    std::size_t chromaBytesPerRow = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    const Bgra420vCoefficients* coefficients = &bt709Coefficients();
};

using Bgra420vKernel = void (*)(const Bgra420vFrame& frame);

// Two 16-bit coefficients in one 32-bit lane, low first, as the vector kernels' 16-bit
// multiply-adds pair them.
constexpr std::int32_t pair16(std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                     (static_cast<std::uint32_t>(low) & 0xFFFFu));
}

enum class CodePath { scalar, avx2, avx512 };

// The kernel of a code path; null when it is not built in or the processor lacks it.
Bgra420vKernel bgra420vKernel(CodePath path);

// The kernels this processor runs best, chosen once on first use.
struct KernelTable {
    CodePath path;
    Bgra420vKernel bgraTo420v;
};
const KernelTable& bestKernels();

// The scalar formula over the columns [x0, x1) of the rows [y0, y1), x0 and y0 even. Vector
// kernels finish their edges with it. A pixel pair or row pair cut short by the frame's edge
// repeats its last pixel, so every chroma sample averages four values.
void bgraTo420vScalarBlock(const Bgra420vFrame& frame, std::size_t x0, std::size_t x1,
                           std::size_t y0, std::size_t y1);

void bgraTo420vScalar(const Bgra420vFrame& frame);
#if defined(__x86_64__) || defined(__i386__)
void bgraTo420vAvx2(const Bgra420vFrame& frame);
void bgraTo420vAvx512(const Bgra420vFrame& frame);
#endif

// Fixed-point BT.709 video range: Y' = 16 + 219 E'Y, Cb/Cr = 128 + 224 E'Pb/Pr on 8-bit code
// values, each rounded to nearest. Luma coefficients are scaled by 2^15. Chroma ones are scaled
// by 2^14 and applied to the sums of four pixels, so a chroma sample is the high half of a
// 32-bit sum. The offsets ride on the alpha channel forced to 255, which is why they are
// multiples of 255 (luma, one pixel) and of 1020 (chroma, four pixels): the vector kernels
// then get them from the same multiply-adds, and round a hair below one half.
namespace bt709 {

constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
constexpr double kg = 1.0 - kr - kb;

constexpr std::int32_t fixed(double value, double scale) {
    return static_cast<std::int32_t>(value < 0 ? value * scale - 0.5 : value * scale + 0.5);
}

constexpr double lumaScale = 219.0 / 255.0;
constexpr double chromaScale = 224.0 / 255.0;

constexpr int lumaShift = 15;
constexpr std::int32_t yR = fixed(lumaScale * kr, 1 << lumaShift);
constexpr std::int32_t yG = fixed(lumaScale * kg, 1 << lumaShift);
constexpr std::int32_t yB = fixed(lumaScale * kb, 1 << lumaShift);
// Times alpha 255: 16.4978 in luma units.
constexpr std::int32_t yA = 2120;
constexpr std::int32_t lumaBias = yA * 255;

// Four pixels summed, so 2^14 coefficients leave the sample at bit 16. Each row sums to zero,
// so grey gives exactly 128.
constexpr int chromaShift = 16;
constexpr double chromaFixedScale = 1 << (chromaShift - 2);
constexpr std::int32_t cbR = fixed(-chromaScale * kr / (2.0 * (1.0 - kb)), chromaFixedScale);
constexpr std::int32_t cbB = fixed(chromaScale * 0.5, chromaFixedScale);
constexpr std::int32_t cbG = -cbR - cbB;
constexpr std::int32_t crR = fixed(chromaScale * 0.5, chromaFixedScale);
constexpr std::int32_t crB = fixed(-chromaScale * kb / (2.0 * (1.0 - kr)), chromaFixedScale);
constexpr std::int32_t crG = -crR - crB;
// Times four alphas of 255: 128.496 in chroma units.
constexpr std::int32_t cA = 8256;
constexpr std::int32_t chromaBias = cA * 1020;

static_assert(((yR + yG + yB) * 255 + lumaBias) >> lumaShift == 235, "white is 235");
static_assert(lumaBias >> lumaShift == 16, "black is 16");
static_assert(chromaBias >> chromaShift == 128, "grey is 128");
static_assert(lumaBias - (16 << lumaShift) > (1 << (lumaShift - 1)) - 128, "luma rounds near 1/2");
static_assert(chromaBias - (128 << chromaShift) > (1 << (chromaShift - 1)) - 512,
              "chroma rounds near 1/2");

}  // namespace bt709

// The same derivation for any pair of luma weights of red and blue.
constexpr Bgra420vCoefficients coefficientsFor(double kr, double kb) {
    const double kg = 1.0 - kr - kb;
    const double luma = 1 << bt709::lumaShift;
    Bgra420vCoefficients k{};
    k.yR = bt709::fixed(bt709::lumaScale * kr, luma);
    k.yG = bt709::fixed(bt709::lumaScale * kg, luma);
    k.yB = bt709::fixed(bt709::lumaScale * kb, luma);
    k.cbR = bt709::fixed(-bt709::chromaScale * kr / (2.0 * (1.0 - kb)), bt709::chromaFixedScale);
    k.cbB = bt709::fixed(bt709::chromaScale * 0.5, bt709::chromaFixedScale);
    k.cbG = -k.cbR - k.cbB;
    k.crR = bt709::fixed(bt709::chromaScale * 0.5, bt709::chromaFixedScale);
    k.crB = bt709::fixed(-bt709::chromaScale * kb / (2.0 * (1.0 - kr)), bt709::chromaFixedScale);
    k.crG = -k.crR - k.crB;
    return k;
}

namespace bt601 {
constexpr double kr = 0.299;
constexpr double kb = 0.114;
constexpr Bgra420vCoefficients coefficients = coefficientsFor(kr, kb);
static_assert(((coefficients.yR + coefficients.yG + coefficients.yB) * 255 + bt709::lumaBias) >>
                      bt709::lumaShift ==
                  235,
              "white is 235");
}  // namespace bt601

}  // namespace host::transfer
