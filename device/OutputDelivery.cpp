#include "device/DeviceSource.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/FourCC.h"
#include "host/transfer/PlaneCheck.h"

namespace device {

using host::log::Level;

bool DeviceSource::isOutputImage(const host::media::PixelBuffer& image) {
    return image.pixelFormat() == host::media::pixelformat::bgra &&
           image.width() == streams::frameWidth && image.height() == streams::frameHeight &&
           host::transfer::planesFit(image);
}

host::media::SampleBufferRef DeviceSource::makeOutputSample(
    const host::media::PixelBufferRef& image, const host::media::SampleTimingInfo& timing) {
    assertOnQueue();
    const auto index = static_cast<std::size_t>(streamSource->activeFormatIndex());
    const std::uint32_t code = streams::outputPixelFormats[index];
    // BGRA is wrapped as it is when it is what the stream advertises; any other picture, in
    // BGRA too, goes through the converter of the format.
    if (code == host::media::pixelformat::bgra && isOutputImage(*image)) {
        return host::media::SampleBuffer::createForImageBuffer(image, /*dataReady=*/true,
                                                               sourceDescriptions[index], timing);
    }
    auto found = converters.find(code);
    if (found == converters.end()) {
        auto converter =
            components_.makeConverter
                ? components_.makeConverter(code, streams::frameWidth, streams::frameHeight)
                : nullptr;
        if (converter) {
            found = converters.emplace(code, std::move(converter)).first;
        } else {
            host::log::extensionLogger().log(Level::error, "No converter to %{public}s",
                                             {host::media::fourCCText(code)});
        }
    }
    if (found != converters.end()) {
        if (host::media::SampleBufferRef sample = found->second->makeSampleBuffer(image, timing)) {
            return sample;
        }
    }
    if (!loggedDroppedFrame) {
        loggedDroppedFrame = true;
        host::log::extensionLogger().log(Level::error,
                                         "Dropping frames: can't make %{public}s samples",
                                         {host::media::fourCCText(code)});
    }
    return nullptr;
}

}  // namespace device
