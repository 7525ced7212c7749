#include "streams/Streams.h"

namespace streams {

using namespace host::cmio;

StreamSink::StreamSink(DeviceRef device, StreamFormatRef streamFormat)
    : device_(std::move(device)), streamFormat_(std::move(streamFormat)) {}

CMIOExtensionStreamProperties StreamSink::streamPropertiesForProperties(
    const PropertySet& properties, Error*) {
    CMIOExtensionStreamProperties result;
    if (properties.count(property::streamActiveFormatIndex) != 0) {
        result.setActiveFormatIndex(0);
    }
    if (properties.count(property::streamFrameDuration) != 0) {
        result.setFrameDuration(frameDuration);
    }
    if (properties.count(property::streamSinkBufferQueueSize) != 0) {
        result.setSinkBufferQueueSize(1);
    }
    if (properties.count(property::streamSinkBuffersRequiredForStartup) != 0) {
        result.setSinkBuffersRequiredForStartup(1);
    }
    return result;
}

bool StreamSink::setStreamProperties(const CMIOExtensionStreamProperties& properties,
                                     Error* error) {
    if (properties.has(property::streamActiveFormatIndex) && properties.activeFormatIndex() != 0) {
        setError(error, invalidValueError());
        return false;
    }
    return true;
}

bool StreamSink::authorizedToStartStreamForClient(const ClientRef&) {
    return true;
}

bool StreamSink::startStream(Error*) {
    return true;
}

bool StreamSink::stopStream(Error*) {
    std::lock_guard guard(epochLock_);
    ++epoch_;
    return true;
}

std::vector<StreamFormatRef> StreamSink::formats() {
    return {streamFormat_};
}

PropertySet StreamSink::availableProperties() {
    return {property::streamActiveFormatIndex,       property::streamFrameDuration,
            property::streamSinkBufferQueueSize,     property::streamSinkBuffersRequiredForStartup,
            property::streamSinkBufferUnderrunCount, property::streamSinkEndOfData};
}

void StreamSink::noteClientsChange(ChangeNotice notice, const std::function<void()>& callback) {
    {
        std::lock_guard guard(epochLock_);
        ++epoch_;
        if (notice == ChangeNotice::beforeChange) {
            ++changesInFlight_;
        } else if (changesInFlight_ > 0) {
            --changesInFlight_;
        }
        // An after-change notice without its before-change notice still ends a change: counting
        // it below zero would hold frame consumption off for good.
    }
    if (notice == ChangeNotice::afterChange && callback) {
        callback();
    }
}

std::optional<std::uint64_t> StreamSink::settledEpoch() const {
    std::lock_guard guard(epochLock_);
    if (changesInFlight_ != 0) {
        return std::nullopt;
    }
    return epoch_;
}

}  // namespace streams
