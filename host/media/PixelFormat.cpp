/*
 * Works out how a picture of a given format and size lies in one block of memory. planeLayoutFor
 * tries the packed formats first, through packedBytesPerPixel, then the two-plane 4:2:0 formats,
 * and layoutBytes turns the planes into the byte count they span. Nothing here keeps state, so
 * calls may come in any order.
 */
#include "host/media/PixelFormat.h"

#include <algorithm>

namespace host::media {
namespace {

constexpr std::size_t kRowAlignment = 64;

// Rounds up to a multiple of 64: 1921 bytes become 1984, while 1920 stay 1920.
std::size_t alignRow(std::size_t bytes) {
    return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace

std::size_t packedBytesPerPixel(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case pixelformat::bgra:
        case pixelformat::rgba:
            return 4;
        case pixelformat::uyvy:
        case pixelformat::yuyv:
            return 2;
        default:
            return 0;
    }
}

std::optional<std::vector<PlaneLayout>> planeLayoutFor(std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height) {
    // Bounded so that no layout arithmetic can overflow.
    constexpr std::int64_t kMaxSide = 1 << 15;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return std::nullopt;
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (const std::size_t bpp = packedBytesPerPixel(pixelFormat); bpp != 0) {
        return std::vector<PlaneLayout>{{0, alignRow(w * bpp), w, h}};
    }
    if (pixelFormat == pixelformat::yuv420v || pixelFormat == pixelformat::yuv420f) {
        // Rounded up so that an odd last column or row still has chroma: 5 x 3 luma gives 3 x 2
        // chroma.
        const std::size_t chromaWidth = (w + 1) / 2;
        const std::size_t chromaHeight = (h + 1) / 2;
        const PlaneLayout luma{0, alignRow(w), w, h};
        // Chroma starts right after the padded luma rows, at 1280 * 720 = 921600 for 1280 x 720. A
        // sample is a CbCr pair, hence two bytes.
        const PlaneLayout chroma{luma.bytesPerRow * h, alignRow(chromaWidth * 2), chromaWidth,
                                 chromaHeight};
        return std::vector<PlaneLayout>{luma, chroma};
    }
    return std::nullopt;
}

std::size_t layoutBytes(const std::vector<PlaneLayout>& planes) {
    std::size_t end = 0;
    for (const PlaneLayout& p : planes) {
        end = std::max(end, p.offset + p.bytesPerRow * p.height);
    }
    return end;
}

}  // namespace host::media
