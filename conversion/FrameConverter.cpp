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
    host::OSStatus status = host::status::ok;
    host::PixelTransferSessionRef session = host::PixelTransferSession::create(&status);
    if (status != host::status::ok || !session) {
        return nullptr;
    }
    if (options.codePath && session->setCodePath(*options.codePath) != host::status::ok) {
        session->invalidate();
        return nullptr;
    }
    session->setProperty(host::TransferProperty::destinationYCbCrMatrix, options.matrix);

    host::PixelBufferAttributes attributes;
    attributes.pixelFormat = pixelFormat;
    attributes.width = width;
    attributes.height = height;
    attributes.surfaceBacked = true;
    attributes.maximumBufferCount = options.maximumBufferCount;
    host::PixelBufferPoolRef pool = host::PixelBufferPool::create(attributes, &status);
    if (status != host::status::ok || !pool) {
        session->invalidate();
        return nullptr;
    }
    return std::make_unique<FrameConverter>(Token{}, std::move(session), std::move(pool));
}

FrameConverter::FrameConverter(Token, host::PixelTransferSessionRef session_,
                               host::PixelBufferPoolRef pool_)
    : session(std::move(session_)), pool(std::move(pool_)) {}

FrameConverter::~FrameConverter() {
    session->invalidate();
}

host::PixelBufferRef FrameConverter::convert(const host::PixelBufferRef& source) {
    if (!source) {
        return nullptr;
    }
    host::OSStatus status = host::status::ok;
    host::PixelBufferRef target = pool->createPixelBuffer(&status);
    if (status != host::status::ok || !target) {
        return nullptr;
    }
    if (session->transferImage(*source, *target) != host::status::ok) {
        return nullptr;
    }
    return target;
}

host::SampleBufferRef FrameConverter::makeSampleBuffer(const host::PixelBufferRef& source,
                                                       const host::SampleTimingInfo& timing) {
    host::PixelBufferRef target = convert(source);
    if (!target) {
        return nullptr;
    }
    return wrap(std::move(target), timing);
}

host::SampleBufferRef FrameConverter::makeSampleBufferInto(const host::PixelBufferRef& source,
                                                           host::PixelBufferRef target,
                                                           const host::SampleTimingInfo& timing) {
    const host::PixelBufferAttributes& attributes = pool->attributes();
    if (!source || !target || target->pixelFormat() != attributes.pixelFormat ||
        target->width() != attributes.width || target->height() != attributes.height) {
        return nullptr;
    }
    if (session->transferImage(*source, *target) != host::status::ok) {
        return nullptr;
    }
    return wrap(std::move(target), timing);
}

host::SampleBufferRef FrameConverter::wrap(host::PixelBufferRef target,
                                           const host::SampleTimingInfo& timing) {
    if (!description || !description->matchesImageBuffer(*target)) {
        description = host::VideoFormatDescription::createForImageBuffer(target.get());
    }
    if (!description) {
        return nullptr;
    }
    host::OSStatus status = host::status::ok;
    host::SampleBufferRef sample = host::SampleBuffer::createForImageBuffer(
        std::move(target), true, description, timing, &status);
    if (status != host::status::ok) {
        return nullptr;
    }
    return sample;
}

}  // namespace conversion
