/*
 * Reduces a pixel buffer to channel means for measuring, converts it to RGBA for viewing, and
 * writes RGBA as a PNG through libpng. measureFrame() adds up each plane's rows in integers with
 * ByteSums, using SSE2 where the build has it, and divides by the pixel count at the end.
 * frameToRgba() goes pixel by pixel and packs its rows without padding, which is the layout
 * writePng() requires. Both accept only one-plane BGRA and two-plane 420v; anything else gives no
 * channels or an empty vector, which writePng() refuses.
 */
#include "tools/travenly-cam-capture/FrameImage.h"

#include <png.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace capture {

namespace {

// Sums of a row's bytes by their place in each 8-byte word: lane k of `even` adds the bytes at
// 2k, lane k of `odd` those at 2k + 1 (B and R, or Cb, on even places; G and A, or Cr, on odd).
struct ByteSums {
    std::array<std::uint64_t, 4> even{};
    std::array<std::uint64_t, 4> odd{};

    // places: how many byte places the caller tells apart (1, 2 or 4); the fast path then
    // keeps only those apart, and totals over the lanes stay exact.
    template <int places>
    void addRow(const std::uint8_t* row, std::size_t bytes) {
        // The stages share i, each starting where the last one stopped, at a multiple of 8 from
        // the row's start. With SSE2, a 30-byte row splits into bytes 0 to 15, 16 to 23 and 24 to
        // 29.
        std::size_t i = 0;
#if defined(__SSE2__)
        // PSADBW adds eight bytes at once; masking first keeps apart the places that are
        // wanted apart: none (luma), even and odd (chroma), or all four of a pixel (BGRA).
        const __m128i zero = _mm_setzero_si128();
        // The first mask keeps the even byte of each 16-bit pair, the second the odd one.
        const __m128i wordMasks[2] = {_mm_set1_epi16(0x00FF),
                                      _mm_set1_epi16(static_cast<short>(0xFF00))};
        const __m128i dwordMasks[4] = {_mm_set1_epi32(0x000000FF), _mm_set1_epi32(0x0000FF00),
                                       _mm_set1_epi32(0x00FF0000),
                                       _mm_set1_epi32(static_cast<int>(0xFF000000u))};
        // Each holds two 64-bit running sums. One step adds at most 8 x 255 = 2040 to each half,
        // so they have ample room for a row.
        __m128i sums[4] = {zero, zero, zero, zero};
        for (; i + 16 <= bytes; i += 16) {
            // An unaligned load, since nothing here requires rows to start on a 16-byte boundary.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            if constexpr (places == 1) {
                // The absolute difference from zero is the byte itself, so this adds up plain byte
                // values.
                sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(v, zero));
            } else if constexpr (places == 2) {
                sums[0] =
                    _mm_add_epi64(sums[0], _mm_sad_epu8(_mm_and_si128(v, wordMasks[0]), zero));
                sums[1] =
                    _mm_add_epi64(sums[1], _mm_sad_epu8(_mm_and_si128(v, wordMasks[1]), zero));
            } else {
                sums[0] =
                    _mm_add_epi64(sums[0], _mm_sad_epu8(_mm_and_si128(v, dwordMasks[0]), zero));
                sums[1] =
                    _mm_add_epi64(sums[1], _mm_sad_epu8(_mm_and_si128(v, dwordMasks[1]), zero));
                sums[2] =
                    _mm_add_epi64(sums[2], _mm_sad_epu8(_mm_and_si128(v, dwordMasks[2]), zero));
                sums[3] =
                    _mm_add_epi64(sums[3], _mm_sad_epu8(_mm_and_si128(v, dwordMasks[3]), zero));
            }
        }
        // Place p of a dword is place p or p + 4 of a word; the even and odd bytes of a word,
        // and all of them, add up the same whichever lane holds them.
        for (int k = 0; k < places; ++k) {
            alignas(16) std::uint64_t halves[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums[k]);
            // With four places, k = 0 to 3 lands in even[0], odd[0], even[1] and odd[1]. With one
            // place the whole sum lands in even[0], so callers must add up all the lanes that
            // belong to a channel instead of reading a single one.
            auto& lanes = (k % 2 == 0) ? even : odd;
            lanes[static_cast<std::size_t>(k / 2)] += halves[0] + halves[1];
        }
#endif
        constexpr std::uint64_t lowBytes = 0x00FF00FF00FF00FFull;
        // The sum reaches at most 65,280 before a flush. At 258 words it could reach 65,790 and
        // carry into the neighbouring lane.
        constexpr std::size_t flushEvery = 256;  // 256 x 255 fits a 16-bit lane
        while (i + 8 <= bytes) {
            std::uint64_t evenLanes = 0;
            std::uint64_t oddLanes = 0;
            for (std::size_t n = 0; n < flushEvery && i + 8 <= bytes; ++n, i += 8) {
                std::uint64_t word;
                // memcpy reads the word without alignment or aliasing trouble. On a little-endian
                // machine the byte at offset 0 becomes the lowest, so lane k matches byte place
                // 2k.
                std::memcpy(&word, row + i, sizeof word);
                evenLanes += word & lowBytes;
                // The shift brings the odd bytes down to the even places, so one mask serves both
                // halves.
                oddLanes += (word >> 8) & lowBytes;
            }
            for (std::size_t k = 0; k < 4; ++k) {
                even[k] += (evenLanes >> (16 * k)) & 0xFFFF;
                odd[k] += (oddLanes >> (16 * k)) & 0xFFFF;
            }
        }
        for (; i < bytes; ++i) {
            auto& lanes = (i % 2 == 0) ? even : odd;
            // Byte 29 is at place 5 of its word, so it goes to odd[2], the same lane the word loop
            // would use.
            lanes[(i % 8) / 2] += row[i];
        }
    }
};

template <int places>
ByteSums sumPlane(const host::media::PixelBuffer::Plane& plane, std::size_t rowBytes) {
    ByteSums sums;
    for (std::size_t y = 0; y < plane.height; ++y) {
        // Rows are bytesPerRow apart, but only rowBytes of each are added, so padding never enters
        // the means.
        sums.addRow<places>(plane.data + y * plane.bytesPerRow, rowBytes);
    }
    return sums;
}

}  // namespace

FrameMeans measureFrame(const host::media::PixelBuffer& buffer) {
    FrameMeans means;
    if (buffer.pixelFormat() == host::media::pixelformat::bgra && buffer.planeCount() == 1) {
        // Bytes B, G, R, A: B and R fall on even places, G and A on odd ones.
        const auto& plane = buffer.plane(0);
        const ByteSums s = sumPlane<4>(plane, plane.width * 4);
        const double n = static_cast<double>(plane.width * plane.height);
        // A word holds two pixels, so each channel has two lanes: blues of 10 and 30 go to even[0]
        // and even[2], and give a mean of 20. The order here is B, G, R, A.
        means.channels = {static_cast<double>(s.even[0] + s.even[2]) / n,
                          static_cast<double>(s.odd[0] + s.odd[2]) / n,
                          static_cast<double>(s.even[1] + s.even[3]) / n,
                          static_cast<double>(s.odd[1] + s.odd[3]) / n};
        means.channelCount = 4;
    } else if (buffer.pixelFormat() == host::media::pixelformat::yuv420v &&
               buffer.planeCount() == 2) {
        const auto& luma = buffer.plane(0);
        const auto& chroma = buffer.plane(1);
        const ByteSums y = sumPlane<1>(luma, luma.width);
        const ByteSums c = sumPlane<2>(chroma, chroma.width * 2);  // Cb on even places, Cr on odd
        auto total = [](const std::array<std::uint64_t, 4>& lanes) {
            return static_cast<double>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
        };
        const double lumaCount = static_cast<double>(luma.width * luma.height);
        const double chromaCount = static_cast<double>(chroma.width * chroma.height);
        // Luma may be spread over both halves, so both are added. Chroma is divided by its own
        // plane's count of Cb and Cr pairs, not by the number of luma pixels.
        means.channels = {(total(y.even) + total(y.odd)) / lumaCount, total(c.even) / chromaCount,
                          total(c.odd) / chromaCount, 0};
        means.channelCount = 3;
    }
    return means;
}

std::vector<std::uint8_t> frameToRgba(const host::media::PixelBuffer& buffer) {
    const auto width = static_cast<std::size_t>(buffer.width());
    const auto height = static_cast<std::size_t>(buffer.height());
    std::vector<std::uint8_t> rgba;
    if (buffer.pixelFormat() == host::media::pixelformat::bgra && buffer.planeCount() == 1) {
        rgba.resize(width * height * 4);
        const auto& plane = buffer.plane(0);
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t* row = plane.data + y * plane.bytesPerRow;
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t a = row[4 * x + 3];
                // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128.
                // Alpha 0 gives 0 and avoids the division; a value above its alpha is capped at
                // 255.
                auto unpremultiply = [a](std::uint8_t v) {
                    return a == 0 ? std::uint8_t{0}
                                  : static_cast<std::uint8_t>(std::min(255, (v * 255 + a / 2) / a));
                };
                std::uint8_t* out = &rgba[(y * width + x) * 4];
                // Source pixels are B, G, R, A, so red comes from byte 2 and blue from byte 0.
                out[0] = unpremultiply(row[4 * x + 2]);
                out[1] = unpremultiply(row[4 * x + 1]);
                out[2] = unpremultiply(row[4 * x + 0]);
                out[3] = a;
            }
        }
    } else if (buffer.pixelFormat() == host::media::pixelformat::yuv420v &&
               buffer.planeCount() == 2) {
        rgba.resize(width * height * 4);
        const auto& luma = buffer.plane(0);
        const auto& chroma = buffer.plane(1);
        constexpr double kr = 0.2126;
        constexpr double kb = 0.0722;
        // The three weights add up to 1, which is what lets green be solved from luma below.
        constexpr double kg = 1 - kr - kb;
        auto clamp = [](double v) {
            // Bytes outside the nominal video range can give results below 0 or above 1, so the
            // rounded value is clamped before it is narrowed.
            return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
        };
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                // Luma 16 maps to 0 and 235 to 1. Luma 126 with both chroma bytes at 128 gives
                // about 0.502, which is 128 in all three channels.
                const double ey = (luma.data[y * luma.bytesPerRow + x] - 16) / 219.0;
                // Each 2 x 2 block of pixels shares one Cb and Cr pair: pixel x = 5, y = 3 reads
                // chroma row 1 at byte offset 4.
                const std::uint8_t* c = chroma.data + (y / 2) * chroma.bytesPerRow + (x / 2) * 2;
                const double pb = (c[0] - 128) / 224.0;
                const double pr = (c[1] - 128) / 224.0;
                const double r = ey + 2 * (1 - kr) * pr;
                const double b = ey + 2 * (1 - kb) * pb;
                // Luma is kr R + kg G + kb B, so green is what remains once red and blue are
                // known.
                const double g = (ey - kr * r - kb * b) / kg;
                std::uint8_t* out = &rgba[(y * width + x) * 4];
                out[0] = clamp(r);
                out[1] = clamp(g);
                out[2] = clamp(b);
                out[3] = 255;
            }
        }
    }
    return rgba;
}

bool writePng(const std::string& path, std::int64_t width, std::int64_t height,
              const std::vector<std::uint8_t>& rgba) {
    // Tested before the file is opened, so a bad size neither creates nor truncates anything. The
    // signs come first because the casts would turn a negative side into a huge one.
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         std::fclose);
    if (!file) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // The zero stride tells libpng that the rows are packed without gaps, as the size check has
    // made certain.
    const int ok = png_image_write_to_stdio(&image, file.get(), 0, rgba.data(), 0, nullptr);
    png_image_free(&image);
    // The result of fclose() is dropped by the unique_ptr, so buffered data is flushed here, where
    // a failed write can still be reported.
    return ok != 0 && std::fflush(file.get()) == 0;
}

}  // namespace capture
