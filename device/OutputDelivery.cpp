/*
 * Turns one image into a sample in the output stream's active format. makeOutputSample first tries
 * to wrap the image unchanged; otherwise it converts into a buffer lent by the host or, when none
 * is lent, into one from the converter's pool. Converters are made on demand by converterTo and
 * kept per pixel format. A null result means no sample, and droppedByHost tells a busy host from a
 * failed conversion.
 */
#include "device/DeviceSource.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/FourCC.h"
#include "host/transfer/PlaneCheck.h"

namespace device {

using host::log::Level;

bool DeviceSource::isOutputImage(const host::media::PixelBuffer& image, std::uint32_t code) {
    return image.pixelFormat() == code && image.width() == streams::frameWidth &&
           image.height() == streams::frameHeight && host::transfer::planesFit(image);
}

host::media::SampleBufferRef DeviceSource::makeOutputSample(
    const host::media::PixelBufferRef& image, const host::media::SampleTimingInfo& timing,
    bool* droppedByHost) {
    assertOnQueue();
    const auto index = static_cast<std::size_t>(streamSource->activeFormatIndex());
    const std::uint32_t code = streams::outputPixelFormats[index];
    // A picture already in the stream's format and size travels as it is: in BGRA the host
    // makes its one copy; a 420v one the host converted itself, as the converter would have.
    if (isOutputImage(*image, code)) {
        return host::media::SampleBuffer::createForImageBuffer(image, /*dataReady=*/true,
                                                               sourceDescriptions[index], timing);
    }
    // Asked for only now, so an image that passes unchanged takes no loan.
    host::cmio::OutputBufferLoan loan =
        streamSource->stream()->lendOutputBuffer(code, streams::frameWidth, streams::frameHeight);
    // Returns before noteDroppedFrame, so a busy host does not use up the single log entry. The
    // flag is never cleared here; the caller sets it to false first.
    if (loan.status == host::cmio::OutputBufferLoan::Status::dropped) {
        *droppedByHost = true;
        return nullptr;
    }
    if (conversion::FrameConverter* converter = converterTo(code)) {
        host::media::SampleBufferRef sample =
            loan.status == host::cmio::OutputBufferLoan::Status::lent
                ? converter->makeSampleBufferInto(image, std::move(loan.buffer), timing)
                : converter->makeSampleBuffer(image, timing);
        if (sample) {
            return sample;
        }
    }
    noteDroppedFrame(code);
    return nullptr;
}

conversion::FrameConverter* DeviceSource::converterTo(std::uint32_t code) {
    assertOnQueue();
    auto found = converters.find(code);
    if (found == converters.end()) {
        auto converter =
            components_.makeConverter
                ? components_.makeConverter(code, streams::frameWidth, streams::frameHeight)
                : nullptr;
        if (!converter) {
            host::log::extensionLogger().log(Level::error, "No converter to %{public}s",
                                             {host::media::fourCCText(code)});
            // Nothing is stored, so the next call for this format tries again.
            return nullptr;
        }
        found = converters.emplace(code, std::move(converter)).first;
    }
    // The map keeps ownership; the caller only borrows the pointer.
    return found->second.get();
}

void DeviceSource::noteDroppedFrame(std::uint32_t code) {
    assertOnQueue();
    // One flag serves all formats: after a failure in one is logged, a failure in another stays
    // silent.
    if (!loggedDroppedFrame) {
        loggedDroppedFrame = true;
        host::log::extensionLogger().log(Level::error,
                                         "Dropping frames: can't make %{public}s samples",
                                         {host::media::fourCCText(code)});
    }
}

}  // namespace device
