/*
 * Builds immutable format descriptions from a size or a pixel buffer and compares them with
 * buffers; both factories answer a bad size with null.
 */
#include "host/media/FormatDescription.h"

#include <limits>

#include "host/media/Recycling.h"

namespace host::media {

FormatDescriptionRef VideoFormatDescription::create(std::uint32_t codecType, std::int32_t width,
                                                    std::int32_t height) {
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    return makeRecycled<const VideoFormatDescription>(codecType, width, height);
}

FormatDescriptionRef VideoFormatDescription::createForImageBuffer(const PixelBuffer* buffer,
                                                                  Status* status) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Buffer sizes are 64-bit and the description's are 32-bit: a width of 2147483648 is one past
    // kMax and would turn negative in the casts below, so it is refused first.
    if (buffer == nullptr || buffer->width() <= 0 || buffer->height() <= 0 ||
        buffer->width() > kMax || buffer->height() > kMax) {
        if (status != nullptr) {
            *status = status::invalidArgument;
        }
        return nullptr;
    }
    if (status != nullptr) {
        *status = status::ok;
    }
    return create(buffer->pixelFormat(), static_cast<std::int32_t>(buffer->width()),
                  static_cast<std::int32_t>(buffer->height()));
}

bool VideoFormatDescription::matchesImageBuffer(const PixelBuffer& buffer) const {
    // The 32-bit fields widen here, so an oversized buffer cannot match through truncation.
    return buffer.pixelFormat() == codecType_ && buffer.width() == width_ &&
           buffer.height() == height_;
}

}  // namespace host::media
