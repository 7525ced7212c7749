/*
 * Translates between the host's stream formats and PipeWire's parameter pods, in both directions.
 * The host formats first become a list of entries with a fixed size, rate and byte layout, and
 * everything else works from that list. Going out, an entry is written as a format offer or as
 * buffer requirements; coming in, a pod from the other side is checked against one entry or
 * matched to a position in the list. Such a position is valid only while the list keeps its order.
 * No state is kept here, and the pods built for a caller lie in that caller's builder storage, so
 * they must not outlive it.
 */
#include "backends/pipewire/Negotiation.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>

#include <cmath>
#include <limits>

#include "host/media/PixelFormat.h"

namespace backends::pipewire {

namespace {

// Adding a pixel format here is not enough: formatEntries treats whatever is not BGRA as two
// planes with 4:2:0 chroma when it works out stride and size.
std::optional<std::uint32_t> spaFormatFor(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case media::pixelformat::bgra:
            return SPA_VIDEO_FORMAT_BGRA;  // bytes B, G, R, A, as the host's 'BGRA'
        case media::pixelformat::yuv420v:
            return SPA_VIDEO_FORMAT_NV12;
        default:
            return std::nullopt;
    }
}

// Frames per second as num/denom from a frame duration value/timescale.
bool rateFromDuration(const media::Time& duration, std::uint32_t* num, std::uint32_t* denom) {
    // A rate is the inverse of a duration, so the two numbers swap places: 1001/30000 s becomes
    // 30000/1001 frames per second. The upper bound on value keeps the cast to the 32-bit
    // denominator from truncating. On failure the outputs stay untouched.
    if (!duration.isNumeric() || duration.value <= 0 || duration.timescale <= 0 ||
        duration.value > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    *num = static_cast<std::uint32_t>(duration.timescale);
    *denom = static_cast<std::uint32_t>(duration.value);
    return true;
}

}  // namespace

std::vector<FormatEntry> formatEntries(const std::vector<cmio::StreamFormatRef>& formats,
                                       media::YCbCrMatrix ycbcrMatrix) {
    std::vector<FormatEntry> entries;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const auto& format = formats[i];
        if (!format || !format->formatDescription) {
            continue;
        }
        const auto& description = *format->formatDescription;
        const auto spa = spaFormatFor(description.codecType());
        const auto layout = media::planeLayoutFor(description.codecType(), description.width(),
                                                  description.height());
        FormatEntry entry;
        // The format and layout checks come first, so the rate is worked out only for a format
        // that can be carried.
        if (!spa || !layout ||
            !rateFromDuration(format->minFrameDuration, &entry.rateNum, &entry.rateDenom)) {
            continue;
        }
        // The index in the host's list, which runs ahead of the position in entries once a format
        // is skipped: if format 0 is dropped, format 1 sits at position 0 with formatIndex 1.
        entry.formatIndex = i;
        entry.pixelFormat = description.codecType();
        entry.spaFormat = *spa;
        entry.width = static_cast<std::uint32_t>(description.width());
        entry.height = static_cast<std::uint32_t>(description.height());
        // Tightly packed planes, as GStreamer, the V4L2 wrapper and browsers lay them out by
        // default when the buffer carries no plane offsets.
        if (entry.pixelFormat == media::pixelformat::bgra) {
            // 1920 x 1080 gives a stride of 7680 and 8294400 bytes.
            entry.stride = entry.width * 4;
            entry.frameBytes = entry.stride * entry.height;
        } else {
            // The interleaved chroma plane has the luma stride and half the rows, rounded up so
            // that an odd height keeps its last chroma row. 1920 x 1080 gives 2073600 + 1920 * 540
            // = 3110400 bytes.
            entry.stride = entry.width;
            entry.frameBytes =
                entry.stride * entry.height + entry.stride * ((entry.height + 1) / 2);
            entry.matrix = ycbcrMatrix;
        }
        entries.push_back(entry);
    }
    return entries;
}

const spa_pod* buildEnumFormat(spa_pod_builder* builder, const FormatEntry& entry) {
    const spa_rectangle size{entry.width, entry.height};
    const spa_fraction rate{entry.rateNum, entry.rateDenom};
    spa_pod_frame frame{};
    spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // The closing 0 ends the variadic property list; without it the builder would read on past the
    // arguments.
    spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(entry.spaFormat), SPA_FORMAT_VIDEO_size,
                        SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_Fraction(&rate), 0);
    if (entry.matrix) {
        // Video range with the SMPTE 170M primaries for BT.601, BT.709's own otherwise; both
        // use the BT.709 transfer curve.
        const bool bt601 = *entry.matrix == media::YCbCrMatrix::ituR601_4;
        spa_pod_builder_add(
            builder, SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
            SPA_FORMAT_VIDEO_colorMatrix,
            SPA_POD_Id(bt601 ? SPA_VIDEO_COLOR_MATRIX_BT601 : SPA_VIDEO_COLOR_MATRIX_BT709),
            SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(SPA_VIDEO_TRANSFER_BT709),
            SPA_FORMAT_VIDEO_colorPrimaries,
            SPA_POD_Id(bt601 ? SPA_VIDEO_COLOR_PRIMARIES_SMPTE170M
                             : SPA_VIDEO_COLOR_PRIMARIES_BT709),
            0);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}

const spa_pod* buildBuffers(spa_pod_builder* builder, const FormatEntry& entry,
                            std::uint32_t wanted, std::uint32_t atLeast, std::uint32_t atMost) {
    // The range takes its default first, then minimum and maximum. dataType is a bit mask of
    // memory types, hence the shift.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(wanted), static_cast<int>(atLeast),
                                 static_cast<int>(atMost)),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(entry.frameBytes)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(entry.stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int(1 << SPA_DATA_MemFd)));
}

bool enumFormatTakes(const spa_pod* enumFormat, const FormatEntry& entry) {
    if (enumFormat == nullptr || !spa_pod_is_object_type(enumFormat, SPA_TYPE_OBJECT_Format)) {
        return false;
    }
    std::uint8_t storage[256];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_rectangle size{entry.width, entry.height};
    // The frame rate is left out on purpose, so a consumer that differs only in rate is not turned
    // away here.
    const auto* ours = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(entry.spaFormat),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
    if (ours == nullptr) {
        return false;
    }
    std::uint8_t resultStorage[4096];
    spa_pod_builder result{};
    spa_pod_builder_init(&result, resultStorage, sizeof resultStorage);
    spa_pod* filtered = nullptr;
    // The filter intersects the two pods and fails when a property they share has no common value.
    // Only the verdict matters: the intersection lies in local storage and goes with it.
    return spa_pod_filter(&result, &filtered, enumFormat, ours) >= 0 && filtered != nullptr;
}

std::optional<std::size_t> negotiatedEntry(const spa_pod* format,
                                           const std::vector<FormatEntry>& entries) {
    // A null pod is how a cleared format arrives, so it counts as no choice rather than an error.
    if (format == nullptr) {
        return std::nullopt;
    }
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FormatEntry& entry = entries[i];
        if (info.format == entry.spaFormat && info.size.width == entry.width &&
            info.size.height == entry.height) {
            // The position in entries, not formatIndex. Rate is not compared, so of two entries
            // with the same format and size the earlier one is returned.
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace backends::pipewire
