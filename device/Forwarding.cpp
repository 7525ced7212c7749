#include "device/DeviceSource.h"
#include "device/HostTime.h"
#include "host/log/ExtensionLogger.h"

namespace device {

using host::log::Level;

namespace {

// Larger app frames would hold the device queue for most of a second each; none is read.
constexpr std::int64_t maximumSourceWidth = 3840;
constexpr std::int64_t maximumSourceHeight = 2160;

}  // namespace

void DeviceSource::forwardAppFrame(const host::media::SampleBufferRef& sampleBuffer,
                                   std::uint64_t sequenceNumber) {
    assertOnQueue();
    const std::uint64_t now = currentHostTimeNs();
    bool droppedByHost = false;
    if (consumerCount < 1) {
        lastSinkFrameNs = now;
    } else if (const host::media::SampleBufferRef outgoing =
                   appSampleForConsumers(sampleBuffer, &droppedByHost);
               !outgoing) {
        // Only a frame the consumers get counts as fresh: one that could not be made into
        // their format leaves the placeholder card on. One the host had no buffer for is
        // dropped as any frame of a busy host is, and keeps the app's pictures on.
        if (droppedByHost) {
            lastSinkFrameNs = now;
        }
    } else {
        lastSinkFrameNs = now;
        if (!forwardingSinkFrames) {
            forwardingSinkFrames = true;
            host::log::extensionLogger().log(Level::standard, "Forwarding app frames to consumers");
        }
        // The presentation time is a time on the host clock. One that is valid but no number
        // of host nanoseconds (infinite, over a timescale of 0 or below, 2^64 ns or more) is
        // sent with the receive time.
        const host::media::Time presentation = sampleBuffer->presentationTimeStamp();
        const std::uint64_t sendTime =
            presentation.isValid() ? hostNanoseconds(presentation).value_or(now) : now;
        streamSource->stream()->sendSampleBuffer(outgoing, 0, sendTime);
    }
    streamSink->stream()->notifyScheduledOutputChanged(
        host::cmio::CMIOExtensionScheduledOutput{sequenceNumber, now});
}

host::media::SampleBufferRef DeviceSource::appSampleForConsumers(
    const host::media::SampleBufferRef& sampleBuffer, bool* droppedByHost) {
    assertOnQueue();
    const host::media::PixelBufferRef& image = sampleBuffer->imageBuffer();
    if (!image) {
        return nullptr;
    }
    if (image->width() > maximumSourceWidth || image->height() > maximumSourceHeight) {
        const std::pair size{image->width(), image->height()};
        if (refusedSourceSize != size) {
            refusedSourceSize = size;
            host::log::extensionLogger().log(
                Level::error, "Refusing app frames of %ld x %ld: larger than 3840 x 2160",
                {size.first, size.second});
        }
        return nullptr;
    }
    refusedSourceSize.reset();
    const std::int64_t index = streamSource->activeFormatIndex();
    const std::uint32_t code = streams::outputPixelFormats[static_cast<std::size_t>(index)];
    // The normal case travels as it came, with no copy: exactly what the stream advertises.
    const host::media::FormatDescriptionRef& description = sampleBuffer->formatDescription();
    if (code == host::media::pixelformat::bgra && isOutputImage(*image, code) && description &&
        description->matchesImageBuffer(*image)) {
        return sampleBuffer;
    }
    const host::media::SampleTimingInfo timing{sampleBuffer->duration(),
                                               sampleBuffer->presentationTimeStamp(),
                                               host::media::Time::invalid()};
    return makeOutputSample(image, timing, droppedByHost);
}

}  // namespace device
