#pragma once

#include <cstdint>
#include <memory>

#include "host/media/PixelBuffer.h"

namespace host::media {

// A video format description: the codec type (a pixel-format code for raw video) and the
// picture size. Immutable; shared by shared_ptr.
class VideoFormatDescription {
  public:
    VideoFormatDescription(std::uint32_t codecType, std::int32_t width, std::int32_t height)
        : codecType_(codecType), width_(width), height_(height) {}

    // A description with no extensions; none for a size that is not positive.
    static std::shared_ptr<const VideoFormatDescription> create(std::uint32_t codecType,
                                                                std::int32_t width,
                                                                std::int32_t height);
    // The description of an image buffer's format and size; none (with invalidArgument) for a
    // buffer that is null or too large to describe.
    static std::shared_ptr<const VideoFormatDescription> createForImageBuffer(
        const PixelBuffer* buffer, Status* status = nullptr);

    std::uint32_t codecType() const { return codecType_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // True while the description fits the buffer: same format and size.
    bool matchesImageBuffer(const PixelBuffer& buffer) const;

    friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;

  private:
    std::uint32_t codecType_;
    std::int32_t width_;
    std::int32_t height_;
};

using FormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;

}  // namespace host::media
