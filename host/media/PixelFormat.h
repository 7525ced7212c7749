#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host::media {

using Status = std::int32_t;

// Statuses of the media-buffer services; 0 is success.
namespace status {
constexpr Status ok = 0;
constexpr Status invalidArgument = -6661;
constexpr Status allocationFailed = -6662;
constexpr Status invalidPixelFormat = -6680;
constexpr Status wouldExceedAllocationThreshold = -6689;
constexpr Status transferFailed = -12902;
}  // namespace status

// Pixel-format codes: four characters read as a big-endian 32-bit number.
namespace pixelformat {
constexpr std::uint32_t bgra = 0x42475241;     // 'BGRA': B, G, R, A bytes
constexpr std::uint32_t rgba = 0x52474241;     // 'RGBA': R, G, B, A bytes
constexpr std::uint32_t yuv420v = 0x34323076;  // '420v': Y plane, CbCr plane, video range
constexpr std::uint32_t yuv420f = 0x34323066;  // '420f': as 420v, full range
constexpr std::uint32_t uyvy = 0x32767579;     // '2vuy': Cb Y0 Cr Y1, video range
constexpr std::uint32_t yuyv = 0x79757673;     // 'yuvs': Y0 Cb Y1 Cr, video range
}  // namespace pixelformat

// Where one plane of a buffer lies in its memory.
struct PlaneLayout {
    std::size_t offset = 0;
    std::size_t bytesPerRow = 0;
    std::size_t width = 0;   // in samples of this plane (chroma pairs count once)
    std::size_t height = 0;  // in rows
};

// The layout of a freshly allocated buffer of the format and size, rows aligned to 64 bytes;
// none for an unknown format or a size that is not positive.
std::optional<std::vector<PlaneLayout>> planeLayoutFor(std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height);

// Bytes from the start of a buffer with this layout to the end of its last plane.
std::size_t layoutBytes(const std::vector<PlaneLayout>& planes);

// Bytes per pixel of a packed format's single plane (2 for the 4:2:2 formats), 0 otherwise.
std::size_t packedBytesPerPixel(std::uint32_t pixelFormat);

}  // namespace host::media
