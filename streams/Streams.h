#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ThreadSafety.h"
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
    // Builds the source and the output stream it serves. Consumer starts and stops go to
    // `events` (held weakly) on `deviceQueue`. Runs during start-up, before the host can call in.
    static std::shared_ptr<StreamSource> create(std::string localizedName,
                                                host::cmio::Uuid streamID,
                                                host::cmio::DeviceRef device,
                                                std::vector<host::cmio::StreamFormatRef> formats,
                                                std::weak_ptr<ConsumerEvents> events,
                                                host::dispatch::SerialQueueRef deviceQueue);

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

    // The output stream; fixed by create. Any thread.
    const host::cmio::StreamRef& stream() const { return stream_; }

    // Use create().
    struct Key {};
    StreamSource(Key, host::cmio::DeviceRef device,
                 std::vector<host::cmio::StreamFormatRef> formats,
                 std::weak_ptr<ConsumerEvents> events, host::dispatch::SerialQueueRef deviceQueue);

  private:
    // Submits the event to the device queue, holding the device source until it has run; false,
    // with nothing submitted, when the device source has gone.
    bool submit(void (ConsumerEvents::*event)());

    // Fixed by create, before the host can call in.
    host::cmio::StreamRef stream_;
    const host::cmio::DeviceRef device_;
    const std::vector<host::cmio::StreamFormatRef> formats_;
    const std::weak_ptr<ConsumerEvents> events_;
    const host::dispatch::SerialQueueRef deviceQueue_;

    // Guards activeIndex_ only; held for one read or one write.
    mutable host::Mutex lock_;
    std::int64_t activeIndex_ GUARDED_BY(lock_) = 0;
};

// The source of the input stream, "Travenly Cam Input", into which the companion app pushes
// frames. Keeps the epoch: a counter that moves with every client-list notice and every stop,
// so that frame requests overtaken by such an event can be told apart.
class StreamSink final : public host::cmio::CMIOExtensionStreamSource {
  public:
    // Builds the source, the input stream it serves, and the observation of the stream's clients
    // that counts every notice; after each after-change notice `clientsChanged` runs on the
    // thread of the change, outside the lock. Runs during start-up, before the host can call in.
    static std::shared_ptr<StreamSink> create(std::string localizedName, host::cmio::Uuid streamID,
                                              host::cmio::DeviceRef device,
                                              host::cmio::StreamFormatRef streamFormat,
                                              std::function<void()> clientsChanged);

    host::cmio::CMIOExtensionStreamProperties streamPropertiesForProperties(
        const host::cmio::PropertySet& properties, host::cmio::Error* error) override;
    bool setStreamProperties(const host::cmio::CMIOExtensionStreamProperties& properties,
                             host::cmio::Error* error) override;
    bool authorizedToStartStreamForClient(const host::cmio::ClientRef& client) override;
    bool startStream(host::cmio::Error* error) override;
    bool stopStream(host::cmio::Error* error) override;
    std::vector<host::cmio::StreamFormatRef> formats() override;
    host::cmio::PropertySet availableProperties() override;

    // Counts one client-list notice; after an after-change notice, runs clientsChanged on the
    // calling thread once the lock is released. Any host thread (the observation calls it).
    void noteClientsChange(host::cmio::ChangeNotice notice);

    // The epoch, or none while a change of the client list is under way. Any thread.
    std::optional<std::uint64_t> settledEpoch() const;

    // The input stream; fixed by create. Any thread.
    const host::cmio::StreamRef& stream() const { return stream_; }

    // Use create().
    struct Key {};
    StreamSink(Key, host::cmio::DeviceRef device, host::cmio::StreamFormatRef streamFormat,
               std::function<void()> clientsChanged);

  private:
    // Fixed by create, before the host can call in.
    host::cmio::StreamRef stream_;
    std::unique_ptr<host::cmio::ClientsObservation> clientsObservation_;
    const host::cmio::DeviceRef device_;
    const host::cmio::StreamFormatRef streamFormat_;
    const std::function<void()> clientsChanged_;

    // Guards epoch_ and changesInFlight_; held for a few arithmetic steps, never across a call.
    mutable host::Mutex epochLock_;
    std::uint64_t epoch_ GUARDED_BY(epochLock_) = 0;
    std::int64_t changesInFlight_ GUARDED_BY(epochLock_) = 0;
};

}  // namespace streams
