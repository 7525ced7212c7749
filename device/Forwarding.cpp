#include "device/DeviceSource.h"
#include "device/HostTime.h"
#include "host/log/ExtensionLogger.h"

namespace device {

using host::log::Level;

void DeviceSource::forwardAppFrame(const host::SampleBufferRef& sampleBuffer,
                                   std::uint64_t sequenceNumber) {
    assertOnQueue();
    const std::uint64_t now = currentHostTimeNs();
    lastSinkFrameNs = now;
    if (consumerCount >= 1) {
        if (!forwardingSinkFrames) {
            forwardingSinkFrames = true;
            host::log::extensionLogger().log(Level::standard, "Forwarding app frames to consumers");
        }
        // The presentation time is a time on the host clock. One that is valid but beyond what
        // a host time can hold (infinite, or 2^64 ns or more) is sent with the receive time.
        const host::Time presentation = sampleBuffer->presentationTimeStamp();
        const std::uint64_t sendTime =
            presentation.isValid() ? hostNanoseconds(presentation).value_or(now) : now;
        const std::int64_t index = streamSource->activeFormatIndex();
        const std::uint32_t code = streams::outputPixelFormats[static_cast<std::size_t>(index)];
        host::SampleBufferRef outgoing;
        if (code == host::pixelformat::bgra) {
            outgoing = sampleBuffer;
        } else if (const host::PixelBufferRef& image = sampleBuffer->imageBuffer()) {
            const host::SampleTimingInfo timing{sampleBuffer->duration(), presentation,
                                                host::Time::invalid()};
            outgoing = makeOutputSample(image, timing);
        }
        if (outgoing) {
            streamSource->stream()->sendSampleBuffer(outgoing, 0, sendTime);
        }
    }
    streamSink->stream()->notifyScheduledOutputChanged(
        host::cmio::CMIOExtensionScheduledOutput{sequenceNumber, now});
}

}  // namespace device
