#include "host/media/ReaderCopy.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::media {

namespace {

#if defined(__SSE2__)
// One row: a plain copy up to the destination's first 16-byte boundary and after its last
// whole 64 bytes, streaming stores in between.
void streamRow(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    const std::size_t head =
        std::min<std::size_t>(bytes, (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15);
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, bytes - i);
}
#endif

}  // namespace

void copyRowsForReader(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from,
                       std::size_t fromStride, std::size_t rowBytes, std::size_t rows) {
    if (rows == 0 || rowBytes == 0) {
        return;
    }
#if defined(__SSE2__)
    for (std::size_t row = 0; row < rows; ++row) {
        streamRow(to + row * toStride, from + row * fromStride, rowBytes);
    }
    // Streaming stores are weakly ordered: whatever hands the frame on comes after them.
    _mm_sfence();
#else
    for (std::size_t row = 0; row < rows; ++row) {
        std::memcpy(to + row * toStride, from + row * fromStride, rowBytes);
    }
#endif
}

}  // namespace host::media
