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
    if (!placeholderDue(now)) {
        // Every tick before the last app frame leaves the window finds the app live and does
        // nothing: the queue sleeps through them instead of waking once a frame.
        if (placeholderTimer) {
            placeholderTimer->skipTicksBefore(now +
                                              (freshnessWindowNs + 1 - (now - lastSinkFrameNs)));
        }
        return;
    }
    if (!placeholder) {
        return;
    }
    const auto message =
        sinkClient ? placeholder::Message::switching : placeholder::Message::openApp;
    const double seconds = static_cast<double>(now - *placeholderStartNs) / 1'000'000'000.0;
    if (const host::media::SampleBufferRef sample = placeholderSample(message, seconds)) {
        streamSource->stream()->sendSampleBuffer(sample, 0, now);
    }
}

bool DeviceSource::placeholderDue(std::uint64_t now) {
    assertOnQueue();
    if (now - lastSinkFrameNs < freshnessWindowNs + 1) {
        placeholderStartNs.reset();
        return false;
    }
    if (forwardingSinkFrames) {
        forwardingSinkFrames = false;
        host::log::extensionLogger().log(Level::standard,
                                         "App frames stopped; showing placeholder");
    }
    if (!placeholderStartNs) {
        placeholderStartNs = now;
    }
    return true;
}

host::media::SampleBufferRef DeviceSource::placeholderSample(placeholder::Message message,
                                                             double seconds) {
    assertOnQueue();
    const auto index = static_cast<std::size_t>(streamSource->activeFormatIndex());
    const std::uint32_t code = streams::outputPixelFormats[index];
    // A 420v consumer gets the card drawn straight in its format, in the matrix its host
    // decodes with, instead of a BGRA card converted.
    const bool direct = code == host::media::pixelformat::yuv420v;
    const host::media::SampleTimingInfo timing{streams::frameDuration,
                                               host::media::HostClock::currentTime(),
                                               host::media::Time::invalid()};
    // Drawn into the buffer the host sends when it lends one: no copy on the way out.
    host::cmio::OutputBufferLoan loan =
        streamSource->stream()->lendOutputBuffer(code, streams::frameWidth, streams::frameHeight);
    host::media::SampleBufferRef sample;
    switch (loan.status) {
        case host::cmio::OutputBufferLoan::Status::dropped:
            return nullptr;  // the host counted it
        case host::cmio::OutputBufferLoan::Status::lent: {
            // The output formats are BGRA and 420v: the card is drawn in either.
            const bool drawn = direct ? placeholder->drawFrame420v(
                                            *loan.buffer, message, seconds,
                                            host::cmio::currentCameraHost()->outputYCbCrMatrix())
                                      : placeholder->drawFrame(*loan.buffer, message, seconds);
            if (drawn) {
                sample = host::media::SampleBuffer::createForImageBuffer(
                    std::move(loan.buffer), /*dataReady=*/true, sourceDescriptions[index], timing);
            }
            break;
        }
        case host::cmio::OutputBufferLoan::Status::notLending: {
            const host::media::PixelBufferRef frame =
                direct ? placeholder->makeFrame420v(
                             message, seconds, host::cmio::currentCameraHost()->outputYCbCrMatrix())
                       : placeholder->makeFrame(message, seconds);
            if (!frame) {
                return nullptr;
            }
            bool droppedByHost = false;
            sample = direct ? host::media::SampleBuffer::createForImageBuffer(
                                  frame, /*dataReady=*/true, sourceDescriptions[index], timing)
                            : makeOutputSample(frame, timing, &droppedByHost);
            break;
        }
    }
    // A lent buffer not drawn in goes back to the host unsent when the loan goes.
    loan.buffer.reset();
    return sample;
}

}  // namespace device
