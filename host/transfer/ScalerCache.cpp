#include "host/transfer/ScalerCache.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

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
        case pixelformat::bgra:
            return FormatInfo{AV_PIX_FMT_BGRA, false, true};
        case pixelformat::rgba:
            return FormatInfo{AV_PIX_FMT_RGBA, false, true};
        case pixelformat::yuv420v:
            return FormatInfo{AV_PIX_FMT_NV12, true, false};
        case pixelformat::yuv420f:
            return FormatInfo{AV_PIX_FMT_NV12, true, true};
        case pixelformat::uyvy:
            return FormatInfo{AV_PIX_FMT_UYVY422, true, false};
        case pixelformat::yuyv:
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

Planes planesOf(const PixelBuffer& buffer) {
    Planes planes;
    for (std::size_t i = 0; i < buffer.planeCount() && i < planes.data.size(); ++i) {
        planes.data[i] = buffer.plane(i).data;
        planes.strides[i] = static_cast<int>(buffer.plane(i).bytesPerRow);
    }
    return planes;
}

}  // namespace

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
        (to->yCbCr && !from->yCbCr && key.matrix == YCbCrMatrix::ituR601_4)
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

OSStatus ScalerCache::scale(const PixelBuffer& source, PixelBuffer& destination,
                            YCbCrMatrix matrix) {
    if (!formatInfo(source.pixelFormat()) || !formatInfo(destination.pixelFormat())) {
        return status::invalidPixelFormat;
    }
    const Key key{
        source.pixelFormat(), source.width(),       source.height(), destination.pixelFormat(),
        destination.width(),  destination.height(), matrix};
    SwsContext* context = contextFor(key);
    if (context == nullptr) {
        return status::transferFailed;
    }
    const Planes from = planesOf(source);
    const Planes to = planesOf(destination);
    const int rows =
        sws_scale(context, from.data.data(), from.strides.data(), 0,
                  static_cast<int>(source.height()), to.data.data(), to.strides.data());
    return rows > 0 ? status::ok : status::transferFailed;
}

}  // namespace host::transfer
