/*
 * Answers the host for the stream that apps push frames into, and keeps the counter that tells one
 * state of its client list from the next. create() ties the sink to its stream and to an
 * observation of that stream's clients, whose notices arrive in noteClientsChange(). Notices and
 * stops move the epoch under epochLock_, and settledEpoch() gives it out only while no change is
 * open. Property reads return constants, since the stream has a single format.
 */
#include "streams/Streams.h"

namespace streams {

using namespace host::cmio;

StreamSink::StreamSink(Key, DeviceRef device, StreamFormatRef streamFormat,
                       std::function<void()> clientsChanged)
    : device_(std::move(device)),
      streamFormat_(std::move(streamFormat)),
      clientsChanged_(std::move(clientsChanged)) {}

std::shared_ptr<StreamSink> StreamSink::create(std::string localizedName, Uuid streamID,
                                               DeviceRef device, StreamFormatRef streamFormat,
                                               std::function<void()> clientsChanged) {
    auto sink = std::make_shared<StreamSink>(Key{}, std::move(device), std::move(streamFormat),
                                             std::move(clientsChanged));
    sink->stream_ = CMIOExtensionStream::create(
        std::move(localizedName), streamID, StreamDirection::sink, StreamClockType::hostTime, sink);
    // The observation needs stream_, so it comes after the stream. It captures the sink weakly:
    // the sink owns the observation, and a strong capture would let the sink keep itself alive.
    sink->clientsObservation_ = sink->stream_->observeStreamingClients(
        ObservingOptions{.prior = true},
        [weakSink = std::weak_ptr<StreamSink>(sink)](ChangeNotice notice) {
            if (const auto alive = weakSink.lock()) {
                alive->noteClientsChange(notice);
            }
        });
    return sink;
}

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
    // An index that is present but not an integer reads as an empty optional, which also compares
    // unequal to 0, so it is refused just as 1 or -1 is.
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
    host::MutexLock guard(epochLock_);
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

void StreamSink::noteClientsChange(ChangeNotice notice) {
    {
        // Two overlapping changes, seen as before, before, after, after, take changesInFlight_
        // through 1, 2, 1, 0 and add 4 to the epoch.
        host::MutexLock guard(epochLock_);
        ++epoch_;
        if (notice == ChangeNotice::beforeChange) {
            ++changesInFlight_;
        } else if (changesInFlight_ > 0) {
            --changesInFlight_;
        }
        // An after-change notice without its before-change notice still ends a change: counting
        // it below zero would hold frame consumption off for good.
    }
    // The inner block has released epochLock_ by now, so the callback may call settledEpoch(),
    // which takes the same lock.
    if (notice == ChangeNotice::afterChange && clientsChanged_) {
        clientsChanged_();
    }
}

std::optional<std::uint64_t> StreamSink::settledEpoch() const {
    host::MutexLock guard(epochLock_);
    if (changesInFlight_ != 0) {
        return std::nullopt;
    }
    return epoch_;
}

}  // namespace streams
