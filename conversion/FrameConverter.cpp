/*
 * Converts pixel buffers into one pixel format and size, fixed at creation, and can wrap the
 * result as a timed sample buffer. Creation yields a converter only when both the transfer session
 * and the pool of output buffers could be made. A conversion writes either into a buffer drawn
 * from that pool or into one the caller supplies, and both sample paths end in the same wrapping
 * step, which keeps its format description from one frame to the next. Failures come back as null.
 */
#include "conversion/FrameConverter.h"

#include <utility>

namespace conversion {

std::unique_ptr<FrameConverter> FrameConverter::create(std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height) {
    return create(pixelFormat, width, height, FrameConverterOptions{});
}

std::unique_ptr<FrameConverter> FrameConverter::create(std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height,
                                                       const FrameConverterOptions& options) {
    host::media::Status status = host::media::status::ok;
    host::transfer::PixelTransferSessionRef session =
        host::transfer::PixelTransferSession::create(&status);
    if (status != host::media::status::ok || !session) {
        return nullptr;
    }
    // With no code path in the options the session is left as created. A code path it refuses
    // fails the whole creation instead of converting by another one. The session is invalidated by
    // hand here and below, because no converter exists yet whose destructor would do it.
    if (options.codePath && session->setCodePath(*options.codePath) != host::media::status::ok) {
        session->invalidate();
        return nullptr;
    }
    session->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix, options.matrix);

    host::media::PixelBufferAttributes attributes;
    attributes.pixelFormat = pixelFormat;
    attributes.width = width;
    attributes.height = height;
    attributes.surfaceBacked = true;
    attributes.maximumBufferCount = options.maximumBufferCount;
    host::media::PixelBufferPoolRef pool =
        host::media::PixelBufferPool::create(attributes, &status);
    if (status != host::media::status::ok || !pool) {
        session->invalidate();
        return nullptr;
    }
    return std::make_unique<FrameConverter>(Token{}, std::move(session), std::move(pool));
}

FrameConverter::FrameConverter(Token, host::transfer::PixelTransferSessionRef session_,
                               host::media::PixelBufferPoolRef pool_)
    : session(std::move(session_)), pool(std::move(pool_)) {}

FrameConverter::~FrameConverter() {
    session->invalidate();
}

// Null means a null source, no buffer from the pool or a failed transfer; a target whose transfer
// failed is not handed out.
host::media::PixelBufferRef FrameConverter::convert(const host::media::PixelBufferRef& source) {
    if (!source) {
        return nullptr;
    }
    host::media::Status status = host::media::status::ok;
    host::media::PixelBufferRef target = pool->createPixelBuffer(&status);
    if (status != host::media::status::ok || !target) {
        return nullptr;
    }
    if (session->transferImage(*source, *target) != host::media::status::ok) {
        return nullptr;
    }
    return target;
}

host::media::SampleBufferRef FrameConverter::makeSampleBuffer(
    const host::media::PixelBufferRef& source, const host::media::SampleTimingInfo& timing) {
    host::media::PixelBufferRef target = convert(source);
    if (!target) {
        return nullptr;
    }
    return wrap(std::move(target), timing);
}

host::media::SampleBufferRef FrameConverter::makeSampleBufferInto(
    const host::media::PixelBufferRef& source, host::media::PixelBufferRef target,
    const host::media::SampleTimingInfo& timing) {
    const host::media::PixelBufferAttributes& attributes = pool->attributes();
    // The pool's attributes also serve as the record of the output format, so a converter made for
    // 1280 x 720 turns down a 640 x 360 target before anything is written.
    if (!source || !target || target->pixelFormat() != attributes.pixelFormat ||
        target->width() != attributes.width || target->height() != attributes.height) {
        return nullptr;
    }
    if (session->transferImage(*source, *target) != host::media::status::ok) {
        return nullptr;
    }
    return wrap(std::move(target), timing);
}

host::media::SampleBufferRef FrameConverter::wrap(host::media::PixelBufferRef target,
                                                  const host::media::SampleTimingInfo& timing) {
    // The description is rebuilt for the first frame and when a target stops matching it. If that
    // fails it stays null, so the next call tries again. This must come before the sample is made,
    // which moves the target away.
    if (!description || !description->matchesImageBuffer(*target)) {
        description = host::media::VideoFormatDescription::createForImageBuffer(target.get());
    }
    if (!description) {
        return nullptr;
    }
    host::media::Status status = host::media::status::ok;
    host::media::SampleBufferRef sample = host::media::SampleBuffer::createForImageBuffer(
        std::move(target), true, description, timing, &status);
    if (status != host::media::status::ok) {
        return nullptr;
    }
    return sample;
}

}  // namespace conversion
