#pragma once

#include <memory>

#include "host/media/FormatDescription.h"
#include "host/media/PixelBuffer.h"
#include "host/media/Time.h"

namespace host::media {

// One video sample: an image buffer, its format description and one timing record.
// Immutable once made; shared by shared_ptr. Made per frame without allocation once warm.
class SampleBuffer {
  public:
    SampleBuffer(PixelBufferRef imageBuffer, FormatDescriptionRef formatDescription,
                 const SampleTimingInfo& timing)
        : imageBuffer_(std::move(imageBuffer)),
          formatDescription_(std::move(formatDescription)),
          timing_(timing) {}

    // A ready sample that holds the image buffer. Status invalidArgument, and none, for a
    // missing image or description or a description that does not fit the image.
    static std::shared_ptr<SampleBuffer> createForImageBuffer(PixelBufferRef imageBuffer,
                                                              bool dataReady,
                                                              FormatDescriptionRef description,
                                                              const SampleTimingInfo& timing,
                                                              Status* status = nullptr);

    const PixelBufferRef& imageBuffer() const { return imageBuffer_; }
    const FormatDescriptionRef& formatDescription() const { return formatDescription_; }
    const SampleTimingInfo& timing() const { return timing_; }
    Time presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    Time duration() const { return timing_.duration; }
    Time decodeTimeStamp() const { return timing_.decodeTimeStamp; }

  private:
    // Fixed after construction.
    PixelBufferRef imageBuffer_;
    FormatDescriptionRef formatDescription_;
    SampleTimingInfo timing_;
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace host::media
