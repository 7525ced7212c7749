#include "device/DeviceSource.h"
#include "device/HostTime.h"
#include "host/cmio/CameraHost.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/HostClock.h"

namespace device {

using host::log::Level;

void DeviceSource::startPlaceholderTimer() {
    assertOnQueue();
    placeholderTimer = startRepeatingTimer(placeholderIntervalSeconds, placeholderLeewayNs,
                                           &DeviceSource::placeholderTick);
}

void DeviceSource::placeholderTick() {
    assertOnQueue();
    const std::uint64_t now = currentHostTimeNs();
    if (now - lastSinkFrameNs < freshnessWindowNs + 1) {
        placeholderStartNs.reset();
        return;
    }
    if (forwardingSinkFrames) {
        forwardingSinkFrames = false;
        host::log::extensionLogger().log(Level::standard,
                                         "App frames stopped; showing placeholder");
    }
    if (!placeholderStartNs) {
        placeholderStartNs = now;
    }
    const std::uint64_t start = *placeholderStartNs;
    if (!placeholder) {
        return;
    }
    const auto message =
        sinkClient ? placeholder::Message::switching : placeholder::Message::openApp;
    const double seconds = static_cast<double>(now - start) / 1'000'000'000.0;
    // A 420v consumer gets the card drawn straight in its format, in the matrix its host
    // decodes with, instead of a BGRA card converted.
    const auto index = static_cast<std::size_t>(streamSource->activeFormatIndex());
    const bool direct = streams::outputPixelFormats[index] == host::media::pixelformat::yuv420v;
    const host::media::PixelBufferRef frame =
        direct ? placeholder->makeFrame420v(message, seconds,
                                            host::cmio::currentCameraHost()->outputYCbCrMatrix())
               : placeholder->makeFrame(message, seconds);
    if (!frame) {
        return;
    }
    const host::media::SampleTimingInfo timing{streams::frameDuration,
                                               host::media::HostClock::currentTime(),
                                               host::media::Time::invalid()};
    const host::media::SampleBufferRef sample =
        direct ? host::media::SampleBuffer::createForImageBuffer(frame, /*dataReady=*/true,
                                                                 sourceDescriptions[index], timing)
               : makeOutputSample(frame, timing);
    if (!sample) {
        return;
    }
    streamSource->stream()->sendSampleBuffer(sample, 0, now);
}

}  // namespace device
