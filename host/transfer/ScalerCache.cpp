#include "host/transfer/ScalerCache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "host/transfer/PlaneCheck.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace host::transfer {
namespace {

struct FormatInfo {
    AVPixelFormat format;
    bool yCbCr;
    bool fullRange;
};

std::optional<FormatInfo> formatInfo(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case media::pixelformat::bgra:
            return FormatInfo{AV_PIX_FMT_BGRA, false, true};
        case media::pixelformat::rgba:
            return FormatInfo{AV_PIX_FMT_RGBA, false, true};
        case media::pixelformat::yuv420v:
            return FormatInfo{AV_PIX_FMT_NV12, true, false};
        case media::pixelformat::yuv420f:
            return FormatInfo{AV_PIX_FMT_NV12, true, true};
        case media::pixelformat::uyvy:
            return FormatInfo{AV_PIX_FMT_UYVY422, true, false};
        case media::pixelformat::yuyv:
            return FormatInfo{AV_PIX_FMT_YUYV422, true, false};
        default:
            return std::nullopt;
    }
}

// Plane pointers and strides as libswscale takes them; unused entries stay null.
struct Planes {
    std::array<std::uint8_t*, 4> data{};
    std::array<int, 4> strides{};
};

// Bytes past the end of a row that libswscale's vector code may touch: its readers and
// writers work on whole registers and round a row's end up to them.
constexpr std::size_t kRowSlack = 64;
constexpr std::size_t kAlignment = 64;

constexpr std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

// Whether every plane of a buffer (already checked to fit) owns the slack past its last row.
bool hasSlack(const media::PixelBuffer& buffer, const PlaneExtents& extents) {
    for (std::size_t i = 0; i < extents.count; ++i) {
        const media::PixelBuffer::Plane& plane = buffer.plane(i);
        const PlaneExtent& need = extents.planes[i];
        const std::size_t lastRow = (need.rows - 1) * plane.bytesPerRow;
        if (plane.byteSize - lastRow - need.rowBytes < kRowSlack) {
            return false;
        }
    }
    return true;
}

Planes planesOf(const media::PixelBuffer& buffer) {
    Planes planes;
    for (std::size_t i = 0; i < buffer.planeCount() && i < planes.data.size(); ++i) {
        planes.data[i] = buffer.plane(i).data;
        planes.strides[i] = static_cast<int>(buffer.plane(i).bytesPerRow);
    }
    return planes;
}

// Lays a buffer's planes out in scratch memory with padded strides and slack after each plane,
// copying the pixels in when `copyIn`; none when the scratch cannot grow to the picture.
std::optional<Planes> stage(ScalerCache::Scratch& scratch, const media::PixelBuffer& buffer,
                            const PlaneExtents& extents, bool copyIn) {
    std::array<std::size_t, 2> strides{};
    std::array<std::size_t, 2> offsets{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < extents.count; ++i) {
        strides[i] = roundUp(extents.planes[i].rowBytes + kRowSlack, kAlignment);
        offsets[i] = total;
        total += roundUp(strides[i] * extents.planes[i].rows + kRowSlack, kAlignment);
    }
    if (!scratch.reserve(total + kAlignment)) {
        return std::nullopt;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(scratch.data());
    std::uint8_t* base = scratch.data() + (roundUp(address, kAlignment) - address);
    Planes planes;
    for (std::size_t i = 0; i < extents.count; ++i) {
        planes.data[i] = base + offsets[i];
        planes.strides[i] = static_cast<int>(strides[i]);
        if (copyIn) {
            const media::PixelBuffer::Plane& plane = buffer.plane(i);
            for (std::size_t row = 0; row < extents.planes[i].rows; ++row) {
                std::memcpy(planes.data[i] + row * strides[i], plane.data + row * plane.bytesPerRow,
                            extents.planes[i].rowBytes);
            }
        }
    }
    return planes;
}

// Copies scratch planes made by stage() into the buffer's own.
void unstage(const Planes& planes, const media::PixelBuffer& buffer, const PlaneExtents& extents) {
    for (std::size_t i = 0; i < extents.count; ++i) {
        const media::PixelBuffer::Plane& plane = buffer.plane(i);
        const auto stride = static_cast<std::size_t>(planes.strides[i]);
        for (std::size_t row = 0; row < extents.planes[i].rows; ++row) {
            std::memcpy(plane.data + row * plane.bytesPerRow, planes.data[i] + row * stride,
                        extents.planes[i].rowBytes);
        }
    }
}

}  // namespace

bool ScalerCache::Scratch::reserve(std::size_t bytes) {
    if (bytes <= size_) {
        return true;
    }
    // Grows to the largest picture seen, then is reused; a failed growth fails the frame.
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[bytes]);
    if (!grown) {
        return false;
    }
    bytes_ = std::move(grown);
    size_ = bytes;
    return true;
}

void ScalerCache::FreeContext::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

ScalerCache::ScalerCache(std::size_t capacity_) : capacity(std::max<std::size_t>(capacity_, 1)) {
    entries.reserve(capacity);
}

ScalerCache::~ScalerCache() = default;

SwsContext* ScalerCache::contextFor(const Key& key) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    if (found != entries.end()) {
        std::rotate(found, found + 1, entries.end());
        return entries.back().context.get();
    }
    const std::optional<FormatInfo> from = formatInfo(key.sourceFormat);
    const std::optional<FormatInfo> to = formatInfo(key.destinationFormat);
    if (!from || !to) {
        return nullptr;
    }
    // Ranges go in before initialisation: only then does libswscale leave out its unscaled
    // shortcuts, which copy samples without converting their range.
    std::unique_ptr<SwsContext, FreeContext> context(sws_alloc_context());
    if (!context) {
        return nullptr;
    }
    // Bilinear, never the fast variant, which blurs luma even at one to one.
    const std::int64_t flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    const std::pair<const char*, std::int64_t> options[] = {
        {"srcw", key.sourceWidth},      {"srch", key.sourceHeight},
        {"src_format", from->format},   {"src_range", from->fullRange ? 1 : 0},
        {"dstw", key.destinationWidth}, {"dsth", key.destinationHeight},
        {"dst_format", to->format},     {"dst_range", to->fullRange ? 1 : 0},
        {"sws_flags", flags},
    };
    for (const auto& [name, value] : options) {
        if (av_opt_set_int(context.get(), name, value, 0) < 0) {
            return nullptr;
        }
    }
    if (sws_init_context(context.get(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    // Y'CbCr sources keep their matrix; RGB sources take the destination's.
    const int* video709 = sws_getCoefficients(SWS_CS_ITU709);
    const int* destinationTable =
        (to->yCbCr && !from->yCbCr && key.matrix == media::YCbCrMatrix::ituR601_4)
            ? sws_getCoefficients(SWS_CS_ITU601)
            : video709;
    // Its result only says whether this pair needed tables.
    sws_setColorspaceDetails(context.get(), video709, from->fullRange ? 1 : 0, destinationTable,
                             to->fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    if (entries.size() == capacity) {
        entries.erase(entries.begin());
    }
    entries.push_back(Entry{key, std::move(context)});
    return entries.back().context.get();
}

media::Status ScalerCache::scale(const media::PixelBuffer& source, media::PixelBuffer& destination,
                                 media::YCbCrMatrix matrix) {
    if (!formatInfo(source.pixelFormat()) || !formatInfo(destination.pixelFormat())) {
        return media::status::invalidPixelFormat;
    }
    const Key key{
        source.pixelFormat(), source.width(),       source.height(), destination.pixelFormat(),
        destination.width(),  destination.height(), matrix};
    SwsContext* context = contextFor(key);
    if (context == nullptr) {
        return media::status::transferFailed;
    }
    const std::optional<PlaneExtents> fromExtents =
        planeExtents(source.pixelFormat(), source.width(), source.height());
    const std::optional<PlaneExtents> toExtents =
        planeExtents(destination.pixelFormat(), destination.width(), destination.height());
    if (!fromExtents || !toExtents) {
        return media::status::invalidArgument;
    }
    // A buffer that ends where its last row does is worked on through padded scratch planes,
    // so that libswscale never touches memory the buffer does not own.
    const std::optional<Planes> from = !hasSlack(source, *fromExtents)
                                           ? stage(sourceScratch, source, *fromExtents, true)
                                           : planesOf(source);
    const bool stageDestination = !hasSlack(destination, *toExtents);
    const std::optional<Planes> to = stageDestination
                                         ? stage(destinationScratch, destination, *toExtents, false)
                                         : planesOf(destination);
    if (!from || !to) {
        return media::status::transferFailed;
    }
    const int rows =
        sws_scale(context, from->data.data(), from->strides.data(), 0,
                  static_cast<int>(source.height()), to->data.data(), to->strides.data());
    if (rows <= 0) {
        return media::status::transferFailed;
    }
    if (stageDestination) {
        unstage(*to, destination, *toExtents);
    }
    return media::status::ok;
}

}  // namespace host::transfer
