/*
 * Serves the output stream's properties to the host and passes its starts and stops on to the
 * device source. Host threads may call in at the same time, so the format index, the one value
 * that changes after create(), sits behind lock_. startStream and stopStream both go through
 * submit(), which puts the event on the device queue and does not wait for it to run. The error
 * helper at the top is shared with the input stream's source.
 */
#include <string>

#include "host/log/ExtensionLogger.h"
#include "host/media/FourCC.h"
#include "streams/Streams.h"

namespace streams {

using namespace host::cmio;

Error invalidValueError() {
    return Error{osStatusErrorDomain, invalidValueCode, {}};
}

StreamSource::StreamSource(Key, DeviceRef device, std::vector<StreamFormatRef> formats,
                           std::weak_ptr<ConsumerEvents> events,
                           host::dispatch::SerialQueueRef deviceQueue)
    : device_(std::move(device)),
      formats_(std::move(formats)),
      events_(std::move(events)),
      deviceQueue_(std::move(deviceQueue)) {}

std::shared_ptr<StreamSource> StreamSource::create(std::string localizedName, Uuid streamID,
                                                   DeviceRef device,
                                                   std::vector<StreamFormatRef> formats,
                                                   std::weak_ptr<ConsumerEvents> events,
                                                   host::dispatch::SerialQueueRef deviceQueue) {
    auto source = std::make_shared<StreamSource>(Key{}, std::move(device), std::move(formats),
                                                 std::move(events), std::move(deviceQueue));
    // The stream takes the source as an argument, so the source has to exist first and stream_ is
    // filled in afterwards.
    source->stream_ =
        CMIOExtensionStream::create(std::move(localizedName), streamID, StreamDirection::source,
                                    StreamClockType::hostTime, source);
    return source;
}

CMIOExtensionStreamProperties StreamSource::streamPropertiesForProperties(
    const PropertySet& properties, Error*) {
    CMIOExtensionStreamProperties result;
    if (properties.count(property::streamActiveFormatIndex) != 0) {
        result.setActiveFormatIndex(activeFormatIndex());
    }
    if (properties.count(property::streamFrameDuration) != 0) {
        result.setFrameDuration(frameDuration);
    }
    return result;
}

bool StreamSource::setStreamProperties(const CMIOExtensionStreamProperties& properties,
                                       Error* error) {
    if (!properties.has(property::streamActiveFormatIndex)) {
        return true;
    }
    // A value that is not an integer is as unusable as one out of range.
    const std::optional<std::int64_t> given = properties.activeFormatIndex();
    // The cast folds both bounds into one test: -1 becomes 18446744073709551615, far above the
    // size. With two formats, 0 and 1 pass and 2 is refused.
    if (!given || static_cast<std::uint64_t>(*given) >= formats_.size()) {
        setError(error, invalidValueError());
        return false;
    }
    const std::int64_t index = *given;
    // Logs only a real change, and does so before lock_ is taken below, because
    // activeFormatIndex() takes that lock itself. The index also selects from outputPixelFormats,
    // so formats_ must not be longer than that table.
    if (index != activeFormatIndex()) {
        const std::string text =
            host::media::fourCCText(outputPixelFormats[static_cast<std::size_t>(index)]);
        host::log::extensionLogger().log(host::log::Level::standard, "Source format: %{public}s",
                                         {text});
    }
    host::MutexLock guard(lock_);
    activeIndex_ = index;
    return true;
}

bool StreamSource::authorizedToStartStreamForClient(const ClientRef&) {
    return true;
}

bool StreamSource::submit(void (ConsumerEvents::*event)()) {
    auto events = events_.lock();
    if (!events) {
        // The device source has gone: the camera is at the end of its life, and a host thread
        // that still holds this stream has nothing left to tell.
        return false;
    }
    // The task owns a shared reference, so the device source cannot be destroyed between this
    // submission and the run of the event. The event is a member function pointer, which lets
    // starts and stops share this path.
    deviceQueue_->async([events = std::move(events), event] { ((*events).*event)(); });
    return true;
}

bool StreamSource::startStream(Error*) {
    // A start that reaches no device source starts nothing.
    return submit(&ConsumerEvents::consumerStarted);
}

bool StreamSource::stopStream(Error*) {
    // A stop is done whether or not the device source still exists.
    submit(&ConsumerEvents::consumerStopped);
    return true;
}

std::vector<StreamFormatRef> StreamSource::formats() {
    return formats_;
}

PropertySet StreamSource::availableProperties() {
    return {property::streamActiveFormatIndex, property::streamFrameDuration};
}

std::int64_t StreamSource::activeFormatIndex() const {
    host::MutexLock guard(lock_);
    return activeIndex_;
}

}  // namespace streams
