#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/cmio/Device.h"
#include "host/cmio/Sources.h"
#include "host/cmio/Stream.h"
#include "host/dispatch/SerialQueue.h"
#include "streams/FormatTable.h"

namespace streams {

// The error a stream source returns for a property value it rejects.
inline constexpr std::int64_t invalidValueCode = 0x6e6f7065;  // 'nope'
host::cmio::Error invalidValueError();

// What the output stream tells the source of its device: one consumer more or fewer. The
// device source implements it; the events run on its queue.
class ConsumerEvents {
  public:
    virtual ~ConsumerEvents() = default;
    virtual const host::dispatch::SerialQueueRef& deviceQueue() const = 0;
    // Runs on the device queue.
    virtual void consumerStarted() = 0;
    // Runs on the device queue.
    virtual void consumerStopped() = 0;
};

// The source of the output stream, "Travenly Cam Output": lists the output formats, keeps the
// active format index and turns every start and stop into a consumer event on the device queue.
// Host calls arrive on any host thread, possibly several at once.
class StreamSource final : public host::cmio::CMIOExtensionStreamSource {
  public:
    StreamSource(host::cmio::DeviceRef device, std::vector<host::cmio::StreamFormatRef> formats);

    host::cmio::CMIOExtensionStreamProperties streamPropertiesForProperties(
        const host::cmio::PropertySet& properties, host::cmio::Error* error) override;
    bool setStreamProperties(const host::cmio::CMIOExtensionStreamProperties& properties,
                             host::cmio::Error* error) override;
    bool authorizedToStartStreamForClient(const host::cmio::ClientRef& client) override;
    bool startStream(host::cmio::Error* error) override;
    bool stopStream(host::cmio::Error* error) override;
    std::vector<host::cmio::StreamFormatRef> formats() override;
    host::cmio::PropertySet availableProperties() override;

    // The active output format index, read under lock. Any thread.
    std::int64_t activeFormatIndex() const;

    // Set once during start-up, before the host can call in; read without a lock afterwards.
    host::cmio::StreamRef stream;

  private:
    // Finds the device's source and submits the event to its queue; false, with nothing
    // submitted, when the device's source has gone. Stops the process when the device's source
    // is not one that takes consumer events.
    bool submit(void (ConsumerEvents::*event)());

    // Fixed after construction.
    const host::cmio::DeviceRef device_;
    const std::vector<host::cmio::StreamFormatRef> formats_;

    // Guards activeIndex_ only; held for one read or one write.
    mutable std::mutex lock_;
    std::int64_t activeIndex_ = 0;
};

// The source of the input stream, "Travenly Cam Input", into which the companion app pushes
// frames. Keeps the epoch: a counter that moves with every client-list notice and every stop,
// so that frame requests overtaken by such an event can be told apart.
class StreamSink final : public host::cmio::CMIOExtensionStreamSource {
  public:
    StreamSink(host::cmio::DeviceRef device, host::cmio::StreamFormatRef streamFormat);

    host::cmio::CMIOExtensionStreamProperties streamPropertiesForProperties(
        const host::cmio::PropertySet& properties, host::cmio::Error* error) override;
    bool setStreamProperties(const host::cmio::CMIOExtensionStreamProperties& properties,
                             host::cmio::Error* error) override;
    bool authorizedToStartStreamForClient(const host::cmio::ClientRef& client) override;
    bool startStream(host::cmio::Error* error) override;
    bool stopStream(host::cmio::Error* error) override;
    std::vector<host::cmio::StreamFormatRef> formats() override;
    host::cmio::PropertySet availableProperties() override;

    // Counts one client-list notice; after an after-change notice, runs the callback on the
    // calling thread once the lock is released. Any host thread.
    void noteClientsChange(host::cmio::ChangeNotice notice, const std::function<void()>& callback);

    // The epoch, or none while a change of the client list is under way. Any thread.
    std::optional<std::uint64_t> settledEpoch() const;

    // Set once during start-up, before the host can call in; read without a lock afterwards.
    host::cmio::StreamRef stream;
    std::unique_ptr<host::cmio::ClientsObservation> clientsObservation;

  private:
    // Fixed after construction.
    const host::cmio::DeviceRef device_;
    const host::cmio::StreamFormatRef streamFormat_;

    // Guards epoch_ and changesInFlight_; held for a few arithmetic steps, never across a call.
    mutable std::mutex epochLock_;
    std::uint64_t epoch_ = 0;
    std::int64_t changesInFlight_ = 0;
};

}  // namespace streams
