#include "host/transfer/PlaneCheck.h"

#include <climits>

#include "host/media/PixelFormat.h"

namespace host::transfer {
namespace {

// Larger sides than any pool makes; keeps the arithmetic below far from overflow.
constexpr std::int64_t kMaxSide = 1 << 15;

}  // namespace

std::optional<PlaneExtents> planeExtents(std::uint32_t pixelFormat, std::int64_t width,
                                         std::int64_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return std::nullopt;
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    switch (pixelFormat) {
        case media::pixelformat::bgra:
        case media::pixelformat::rgba:
            return PlaneExtents{{PlaneExtent{4 * w, h}}, 1};
        case media::pixelformat::uyvy:
        case media::pixelformat::yuyv:
            // Pixels come in pairs that share their chroma; an odd last pixel takes a whole pair.
            return PlaneExtents{{PlaneExtent{4 * ((w + 1) / 2), h}}, 1};
        case media::pixelformat::yuv420v:
        case media::pixelformat::yuv420f:
            return PlaneExtents{{PlaneExtent{w, h}, PlaneExtent{2 * ((w + 1) / 2), (h + 1) / 2}},
                                2};
        default:
            return std::nullopt;
    }
}

bool planesFit(const media::PixelBuffer& buffer) {
    const std::optional<PlaneExtents> extents =
        planeExtents(buffer.pixelFormat(), buffer.width(), buffer.height());
    if (!extents || buffer.planeCount() != extents->count) {
        return false;
    }
    for (std::size_t i = 0; i < extents->count; ++i) {
        const media::PixelBuffer::Plane& plane = buffer.plane(i);
        const PlaneExtent& need = extents->planes[i];
        // Strides travel as int through the scaler.
        if (plane.data == nullptr || plane.bytesPerRow < need.rowBytes ||
            plane.bytesPerRow > static_cast<std::size_t>(INT_MAX) ||
            plane.byteSize < need.rowBytes) {
            return false;
        }
        // All rows but the last take a whole stride; the last needs only its row.
        if ((plane.byteSize - need.rowBytes) / plane.bytesPerRow < need.rows - 1) {
            return false;
        }
        // The scaler addresses the whole plane with int offsets. No overflow here: the stride is
        // at most INT_MAX and the rows at most kMaxSide.
        if (plane.bytesPerRow * (need.rows - 1) + need.rowBytes >
            static_cast<std::size_t>(INT_MAX)) {
            return false;
        }
    }
    return true;
}

}  // namespace host::transfer
