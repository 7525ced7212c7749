// Built with AVX-512 (F, BW, VNNI); reached only through the kernel table when the processor has
// them. The AVX2 kernel's steps at twice the width, with each multiply-add and its sum fused.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined vector as the unused merge source,
// which its own uninitialised-use warnings then report inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "host/transfer/Bgra420vKernels.h"

namespace host::transfer {
namespace {

using namespace bt709;

struct Constants {
    explicit Constants(const Bgra420vCoefficients& c)
        : lumaBR(_mm512_set1_epi32(pair16(c.yB, c.yR))),
          lumaGA(_mm512_set1_epi32(pair16(c.yG, yA))),
          chromaBR(alternate(pair16(c.cbB, c.cbR), pair16(c.crB, c.crR))),
          chromaGA(alternate(pair16(c.cbG, cA), pair16(c.crG, cA))) {}

    static __m512i alternate(std::int32_t even, std::int32_t odd) {
        return _mm512_mask_blend_epi32(0xAAAA, _mm512_set1_epi32(even), _mm512_set1_epi32(odd));
    }

    __m512i opaque = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    __m512i lowBytes = _mm512_set1_epi32(0x00FF00FF);
    // Pixels split as [B, R] and [G, A] 16-bit pairs, A forced to 255 to carry the offset.
    __m512i lumaBR;
    __m512i lumaGA;
    // Even lanes make Cb, odd lanes Cr, so the samples come out interleaved as stored.
    __m512i chromaBR;
    __m512i chromaGA;
    // Packing within 128-bit lanes leaves the 32-bit groups of four vectors lane by lane.
    __m512i groupOrder = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // Chroma of two vectors arrives byte-interleaved; this regroups it per vector.
    __m512i chromaBytes =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15));
};

// Sixteen pixels as [B, R] and [G, 255] pairs of 16-bit values.
struct Split {
    __m512i br;
    __m512i ga;
};

inline Split split(const Constants& k, const std::uint8_t* pixels) {
    const __m512i p = _mm512_or_si512(_mm512_loadu_si512(pixels), k.opaque);
    return Split{_mm512_and_si512(p, k.lowBytes), _mm512_srli_epi16(p, 8)};
}

// Luma of sixteen pixels, one per 32-bit lane, in pixel order.
inline __m512i luma(const Constants& k, const Split& s) {
    const __m512i sum = _mm512_dpwssd_epi32(_mm512_madd_epi16(s.br, k.lumaBR), s.ga, k.lumaGA);
    return _mm512_srli_epi32(sum, lumaShift);
}

// Cb Cr of the eight 2 x 2 blocks under sixteen pixels of two rows, interleaved, one per 32-bit
// lane, each in the lane's high half.
inline __m512i chroma(const Constants& k, const Split& top, const Split& bottom) {
    __m512i br = _mm512_add_epi16(top.br, bottom.br);
    __m512i ga = _mm512_add_epi16(top.ga, bottom.ga);
    // Both lanes of a pixel pair get the pair's sum.
    br = _mm512_add_epi16(br, _mm512_shuffle_epi32(br, _MM_PERM_CDAB));
    ga = _mm512_add_epi16(ga, _mm512_shuffle_epi32(ga, _MM_PERM_CDAB));
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(br, k.chromaBR), ga, k.chromaGA);
}

struct Group {
    __m512i top;
    __m512i bottom;
    __m512i chroma;
};

inline Group group(const Constants& k, const std::uint8_t* top, const std::uint8_t* bottom) {
    const Split t = split(k, top);
    const Split b = split(k, bottom);
    return Group{luma(k, t), luma(k, b), chroma(k, t, b)};
}

// The high halves of two vectors' 32-bit lanes, alternating.
inline __m512i highHalves(__m512i a, __m512i b) {
    return _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(a, 16), b);
}

inline void store(std::uint8_t* to, __m512i value) {
    _mm512_storeu_si512(to, value);
}

}  // namespace

// Two rows at a time, 64 pixels of each per step, as the AVX2 kernel does with 32.
void bgraTo420vAvx512(const Bgra420vFrame& f) {
    const Constants k(*f.coefficients);
    const std::size_t rows = f.height & ~std::size_t{1};
    const std::size_t columns = f.width & ~std::size_t{63};
    for (std::size_t y = 0; columns != 0 && y < rows; y += 2) {
        const std::uint8_t* top = f.bgra + y * f.bgraBytesPerRow;
        const std::uint8_t* bottom = top + f.bgraBytesPerRow;
        std::uint8_t* lumaTop = f.luma + y * f.lumaBytesPerRow;
        std::uint8_t* lumaBottom = lumaTop + f.lumaBytesPerRow;
        std::uint8_t* chromaRow = f.chroma + y / 2 * f.chromaBytesPerRow;
        for (std::size_t x = 0; x < columns; x += 64) {
            const std::uint8_t* t = top + 4 * x;
            const std::uint8_t* b = bottom + 4 * x;
            const Group g0 = group(k, t, b);
            const Group g1 = group(k, t + 64, b + 64);
            const __m512i top01 = _mm512_packs_epi32(g0.top, g1.top);
            const __m512i bottom01 = _mm512_packs_epi32(g0.bottom, g1.bottom);
            const __m512i chroma01 = highHalves(g0.chroma, g1.chroma);
            const Group g2 = group(k, t + 128, b + 128);
            const Group g3 = group(k, t + 192, b + 192);
            const __m512i top23 = _mm512_packs_epi32(g2.top, g3.top);
            const __m512i bottom23 = _mm512_packs_epi32(g2.bottom, g3.bottom);
            const __m512i chroma23 = highHalves(g2.chroma, g3.chroma);
            store(lumaTop + x,
                  _mm512_permutexvar_epi32(k.groupOrder, _mm512_packus_epi16(top01, top23)));
            store(lumaBottom + x,
                  _mm512_permutexvar_epi32(k.groupOrder, _mm512_packus_epi16(bottom01, bottom23)));
            store(chromaRow + x,
                  _mm512_permutexvar_epi32(
                      k.groupOrder,
                      _mm512_shuffle_epi8(_mm512_packus_epi16(chroma01, chroma23), k.chromaBytes)));
        }
    }
    bgraTo420vScalarBlock(f, columns, f.width, 0, rows);
    bgraTo420vScalarBlock(f, 0, f.width, rows, f.height);
}

}  // namespace host::transfer
