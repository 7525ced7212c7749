/*
 * Copies the rows of an image with the first version in a list built for the running CPU.
 * availableVersions orders the list from the widest streaming stores down to memcpy, and
 * copyRowsForReader picks its front once and keeps it. The versions share the loop in copyRows and
 * differ in how they copy one row and whether a fence follows. Streaming stores write past the
 * caches, so the copy does not fill them with the destination's data.
 */
#include "host/media/ReaderCopy.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::media {

namespace {

using RowCopy = void (*)(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes);

// The row function is a template argument, so each instance has the one signature the version list
// needs and the compiler can inline the row copy. Source and destination must not overlap, since
// the rows go through memcpy.
template <RowCopy row, bool fence>
void copyRows(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from,
              std::size_t fromStride, std::size_t rowBytes, std::size_t rows) {
    if (rowBytes == 0) {
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        // Just rowBytes are written in each row; the padding up to toStride keeps what it held.
        row(to + r * toStride, from + r * fromStride, rowBytes);
    }
#if defined(__SSE2__)
    if constexpr (fence) {
        // Streaming stores are weakly ordered: whatever hands the frame on comes after them.
        _mm_sfence();
    }
#endif
}

void plainRow(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    std::memcpy(to, from, bytes);
}

#if defined(__SSE2__)
// One row: a plain copy up to the destination's first 16-byte boundary and after its last
// whole 64 bytes, streaming stores in between.
void streamRow(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    // Bytes up to the boundary: an address ending in 9 gives 7. The outer mask turns the 16 of an
    // aligned address into 0, and min keeps a short row from being overrun.
    const std::size_t head =
        std::min<std::size_t>(bytes, (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15);
    std::memcpy(to, from, head);
    std::size_t i = head;
    // For 200 bytes with a head of 7, blocks start at 7, 71 and 135, and the last memcpy copies
    // the 1 byte left at 199.
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
        // Needs a 16-byte aligned destination and faults without it, which is what the head copy
        // is for. The source may have any alignment, hence the unaligned loads.
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, bytes - i);
}
#endif

#if defined(__x86_64__)
// As streamRow, up to the first 32-byte boundary and 32 bytes a store: an app frame relayed
// from one PipeWire buffer to another took some 12 % less time than with 16-byte stores.
__attribute__((target("avx2"))) void streamRowAvx2(std::uint8_t* to, const std::uint8_t* from,
                                                   std::size_t bytes) {
    // An address 8 past a 32-byte boundary gives a head of 24, as the 32-byte streaming stores
    // need.
    const std::size_t head =
        std::min<std::size_t>(bytes, (32 - (reinterpret_cast<std::uintptr_t>(to) & 31)) & 31);
    std::memcpy(to, from, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
    }
    std::memcpy(to + i, from + i, bytes - i);
}
#endif

std::vector<ReaderCopyVersion> availableVersions() {
    std::vector<ReaderCopyVersion> versions;
#if defined(__x86_64__)
    // Asked at run time because streamRowAvx2 is compiled for AVX2 whatever the rest of the build
    // targets; on a CPU without it the call would be an illegal instruction.
    if (__builtin_cpu_supports("avx2")) {
        versions.push_back({"avx2", copyRows<streamRowAvx2, true>});
    }
#endif
#if defined(__SSE2__)
    versions.push_back({"sse2", copyRows<streamRow, true>});
#endif
    // Added on every platform, so the list is not empty and front() in copyRowsForReader is valid.
    versions.push_back({"plain", copyRows<plainRow, false>});
    return versions;
}

}  // namespace

const std::vector<ReaderCopyVersion>& readerCopyVersions() {
    static const std::vector<ReaderCopyVersion> versions = availableVersions();
    return versions;
}

void copyRowsForReader(std::uint8_t* to, std::size_t toStride, const std::uint8_t* from,
                       std::size_t fromStride, std::size_t rowBytes, std::size_t rows) {
    static const CopyRows best = readerCopyVersions().front().copy;
    best(to, toStride, from, fromStride, rowBytes, rows);
}

}  // namespace host::media
