#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/media/FormatDescription.h"
#include "host/media/PixelBuffer.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/SampleBuffer.h"
#include "host/media/Time.h"
#include "host/transfer/PixelTransferSession.h"

namespace conversion {

// Settings the device never changes; tests and the benchmark use them to reach edge cases.
struct FrameConverterOptions {
    // Target buffers alive at once, handed out or waiting; none for no limit.
    std::optional<std::size_t> maximumBufferCount;
    // The transfer's code path for BGRA to 420v; none for the processor's best. A path the
    // processor cannot run makes construction fail.
    std::optional<host::transfer::CodePath> codePath;
    // The matrix of Y'CbCr targets made from RGB frames.
    host::media::YCbCrMatrix matrix = host::media::YCbCrMatrix::ituR709_2;
};

// Turns frames of any format and size into new frames of one target format and size, with the
// options' matrix, and wraps them as sample buffers. Buffers and samples it returns belong to the
// caller; the converter keeps no reference to them.
//
// No lock: use one converter from one thread or serial queue at a time (the device queue).
class FrameConverter {
    struct Token {};

  public:
    // A converter to the target format and size; null, with no message, when the transfer
    // session or the pool cannot be made.
    static std::unique_ptr<FrameConverter> create(std::uint32_t pixelFormat, std::int64_t width,
                                                  std::int64_t height);
    static std::unique_ptr<FrameConverter> create(std::uint32_t pixelFormat, std::int64_t width,
                                                  std::int64_t height,
                                                  const FrameConverterOptions& options);

    FrameConverter(Token, host::transfer::PixelTransferSessionRef session,
                   host::media::PixelBufferPoolRef pool);
    // Invalidates the session before the fields are released.
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The source's picture in a new pool buffer of the target format and size; null for a null
    // source, when no buffer is free or when the transfer fails.
    host::media::PixelBufferRef convert(const host::media::PixelBufferRef& source);

    // The converted frame as a ready sample with the given timing; null when convert fails or
    // no description or sample can be made.
    host::media::SampleBufferRef makeSampleBuffer(const host::media::PixelBufferRef& source,
                                                  const host::media::SampleTimingInfo& timing);

    // The same into a buffer the caller provides (one the host lends, so that the frame is
    // converted straight into the memory consumers read); null when the target is not of the
    // converter's format and size or the transfer fails.
    host::media::SampleBufferRef makeSampleBufferInto(const host::media::PixelBufferRef& source,
                                                      host::media::PixelBufferRef target,
                                                      const host::media::SampleTimingInfo& timing);

  private:
    // The converted buffer as a ready sample; null when no description or sample can be made.
    host::media::SampleBufferRef wrap(host::media::PixelBufferRef target,
                                      const host::media::SampleTimingInfo& timing);

    // Fixed after construction.
    host::transfer::PixelTransferSessionRef session;
    host::media::PixelBufferPoolRef pool;
    // Used only on the queue that uses the converter (the device queue): none until the first
    // sample, replaced only when a converted buffer stops matching it.
    host::media::FormatDescriptionRef description;
};

}  // namespace conversion
