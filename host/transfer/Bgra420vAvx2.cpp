// Built with -mavx2; reached only through the kernel table when the processor has AVX2.
#include <immintrin.h>

#include <cstdint>

#include "host/transfer/Bgra420vKernels.h"

namespace host::transfer {
namespace {

using namespace bt709;

struct Constants {
    explicit Constants(const Bgra420vCoefficients& c)
        : lumaBR(_mm256_set1_epi32(pair16(c.yB, c.yR))),
          lumaGA(_mm256_set1_epi32(pair16(c.yG, yA))),
          chromaBR(_mm256_setr_epi32(pair16(c.cbB, c.cbR), pair16(c.crB, c.crR),
                                     pair16(c.cbB, c.cbR), pair16(c.crB, c.crR),
                                     pair16(c.cbB, c.cbR), pair16(c.crB, c.crR),
                                     pair16(c.cbB, c.cbR), pair16(c.crB, c.crR))),
          chromaGA(_mm256_setr_epi32(pair16(c.cbG, cA), pair16(c.crG, cA), pair16(c.cbG, cA),
                                     pair16(c.crG, cA), pair16(c.cbG, cA), pair16(c.crG, cA),
                                     pair16(c.cbG, cA), pair16(c.crG, cA))) {}

    __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
    // Pixels split as [B, R] and [G, A] 16-bit pairs, A forced to 255 to carry the offset.
    __m256i lumaBR;
    __m256i lumaGA;
    // Even lanes make Cb, odd lanes Cr, so the samples come out interleaved as stored.
    __m256i chromaBR;
    __m256i chromaGA;
    // Packing within 128-bit lanes leaves 32-bit groups in the order 0 2 4 6 1 3 5 7.
    __m256i groupOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Chroma of two vectors arrives byte-interleaved; this regroups it per vector.
    __m256i chromaBytes = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0,
                                           2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
};

// Eight pixels as [B, R] and [G, 255] pairs of 16-bit values.
struct Split {
    __m256i br;
    __m256i ga;
};

inline Split split(const Constants& k, const std::uint8_t* pixels) {
    const __m256i p =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)), k.opaque);
    return Split{_mm256_and_si256(p, k.lowBytes), _mm256_srli_epi16(p, 8)};
}

// Luma of eight pixels, one per 32-bit lane, in pixel order.
inline __m256i luma(const Constants& k, const Split& s) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(s.br, k.lumaBR), _mm256_madd_epi16(s.ga, k.lumaGA));
    return _mm256_srli_epi32(sum, lumaShift);
}

// Cb Cr of the four 2 x 2 blocks under eight pixels of two rows, interleaved, one per 32-bit
// lane, each in the lane's high half.
inline __m256i chroma(const Constants& k, const Split& top, const Split& bottom) {
    __m256i br = _mm256_add_epi16(top.br, bottom.br);
    __m256i ga = _mm256_add_epi16(top.ga, bottom.ga);
    // Both lanes of a pixel pair get the pair's sum.
    br = _mm256_add_epi16(br, _mm256_shuffle_epi32(br, 0xB1));
    ga = _mm256_add_epi16(ga, _mm256_shuffle_epi32(ga, 0xB1));
    return _mm256_add_epi32(_mm256_madd_epi16(br, k.chromaBR), _mm256_madd_epi16(ga, k.chromaGA));
}

struct Group {
    __m256i top;
    __m256i bottom;
    __m256i chroma;
};

inline Group group(const Constants& k, const std::uint8_t* top, const std::uint8_t* bottom) {
    const Split t = split(k, top);
    const Split b = split(k, bottom);
    return Group{luma(k, t), luma(k, b), chroma(k, t, b)};
}

// The high halves of two vectors' 32-bit lanes, alternating.
inline __m256i highHalves(__m256i a, __m256i b) {
    return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA);
}

inline void store(std::uint8_t* to, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), value);
}

}  // namespace

// Two rows at a time, so each source pixel is read once for its luma and its share of chroma;
// 32 pixels of each row per step fill whole 32-byte stores. Plain stores, not streaming ones:
// the converted frame is read again soon, and measured faster through the cache.
void bgraTo420vAvx2(const Bgra420vFrame& f) {
    const Constants k(*f.coefficients);
    const std::size_t rows = f.height & ~std::size_t{1};
    const std::size_t columns = f.width & ~std::size_t{31};
    for (std::size_t y = 0; columns != 0 && y < rows; y += 2) {
        const std::uint8_t* top = f.bgra + y * f.bgraBytesPerRow;
        const std::uint8_t* bottom = top + f.bgraBytesPerRow;
        std::uint8_t* lumaTop = f.luma + y * f.lumaBytesPerRow;
        std::uint8_t* lumaBottom = lumaTop + f.lumaBytesPerRow;
        std::uint8_t* chromaRow = f.chroma + y / 2 * f.chromaBytesPerRow;
        for (std::size_t x = 0; x < columns; x += 32) {
            const std::uint8_t* t = top + 4 * x;
            const std::uint8_t* b = bottom + 4 * x;
            // Narrowed as soon as two groups are done, which keeps the vectors in registers.
            const Group g0 = group(k, t, b);
            const Group g1 = group(k, t + 32, b + 32);
            const __m256i top01 = _mm256_packs_epi32(g0.top, g1.top);
            const __m256i bottom01 = _mm256_packs_epi32(g0.bottom, g1.bottom);
            const __m256i chroma01 = highHalves(g0.chroma, g1.chroma);
            const Group g2 = group(k, t + 64, b + 64);
            const Group g3 = group(k, t + 96, b + 96);
            const __m256i top23 = _mm256_packs_epi32(g2.top, g3.top);
            const __m256i bottom23 = _mm256_packs_epi32(g2.bottom, g3.bottom);
            const __m256i chroma23 = highHalves(g2.chroma, g3.chroma);
            store(lumaTop + x,
                  _mm256_permutevar8x32_epi32(_mm256_packus_epi16(top01, top23), k.groupOrder));
            store(lumaBottom + x, _mm256_permutevar8x32_epi32(
                                      _mm256_packus_epi16(bottom01, bottom23), k.groupOrder));
            store(chromaRow + x,
                  _mm256_permutevar8x32_epi32(
                      _mm256_shuffle_epi8(_mm256_packus_epi16(chroma01, chroma23), k.chromaBytes),
                      k.groupOrder));
        }
    }
    bgraTo420vScalarBlock(f, columns, f.width, 0, rows);
    bgraTo420vScalarBlock(f, 0, f.width, rows, f.height);
}

}  // namespace host::transfer
