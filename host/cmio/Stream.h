#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ThreadSafety.h"
#include "host/cmio/Error.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Sources.h"
#include "host/media/SampleBuffer.h"

namespace host::cmio {

enum class StreamDirection : std::int32_t { source = 0, sink = 1 };
enum class StreamClockType : std::int32_t { hostTime = 0 };

// A notice of a change of a stream's client list, sent before and after each change.
enum class ChangeNotice { beforeChange, afterChange };

// What the observation of a stream's clients asks for.
struct ObservingOptions {
    bool prior = false;    // a notice before each change as well as after it
    bool initial = false;  // a notice at once
    bool oldValue = false;
    bool newValue = false;
};

// A completion for a buffer requested from a client: the buffer or none, its sequence number,
// discontinuity flags, a more-buffers flag and an error.
using ConsumeCompletion = std::function<void(
    media::SampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, std::uint32_t discontinuity,
    bool hasMoreSampleBuffers, std::optional<Error> error)>;

// A buffer of the output stream's own memory, lent by the camera host for one frame.
struct OutputBufferLoan {
    enum class Status {
        lent,        // `buffer` is the host's: fill it, then send it or let it go
        dropped,     // no buffer for this frame (none free, nobody reads, another format or
                     // size than the consumers read now): the host counted it; skip the frame
        notLending,  // this host lends no buffers: send a buffer of the extension's own
    };
    Status status = Status::notLending;
    media::PixelBufferRef buffer;  // set when lent
};

class CMIOExtensionStream;

// While it lives, its handler receives the client-list notices of one stream, on the thread that
// makes the change. Destroying it ends the observation.
class ClientsObservation {
  public:
    using Handler = std::function<void(ChangeNotice)>;
    ~ClientsObservation();
    ClientsObservation(const ClientsObservation&) = delete;
    ClientsObservation& operator=(const ClientsObservation&) = delete;

    ClientsObservation(std::weak_ptr<CMIOExtensionStream> stream, std::uint64_t id)
        : stream_(std::move(stream)), id_(id) {}

  private:
    const std::weak_ptr<CMIOExtensionStream> stream_;
    const std::uint64_t id_;
};

// A stream of a device. Its identity is fixed at creation; its client list is the host's and
// changes on host threads; its frame traffic goes through the installed camera host.
class CMIOExtensionStream : public std::enable_shared_from_this<CMIOExtensionStream> {
  public:
    static std::shared_ptr<CMIOExtensionStream> create(
        std::string localizedName, Uuid streamID, StreamDirection direction,
        StreamClockType clockType, const std::shared_ptr<CMIOExtensionStreamSource>& source);

    const std::string& localizedName() const { return localizedName_; }
    const Uuid& streamID() const { return streamID_; }
    StreamDirection direction() const { return direction_; }
    StreamClockType clockType() const { return clockType_; }
    // The source given at creation, while it lives (the stream does not keep it alive).
    std::shared_ptr<CMIOExtensionStreamSource> source() const { return source_.lock(); }

    // The clients streaming now, in the host's order. Thread-safe.
    std::vector<ClientRef> streamingClients() const;
    std::unique_ptr<ClientsObservation> observeStreamingClients(
        ObservingOptions options, ClientsObservation::Handler handler);

    // Output streams: a buffer of the host's own to draw the next frame into (see
    // CameraHost::lendOutputBuffer).
    OutputBufferLoan lendOutputBuffer(std::uint32_t pixelFormat, std::int64_t width,
                                      std::int64_t height);
    // Output streams: hands a sample to the consumers.
    void sendSampleBuffer(const media::SampleBufferRef& sample, std::uint32_t discontinuity,
                          std::uint64_t hostTimeInNanoseconds);
    // Input streams: asks the host for the client's next buffer; the completion runs on a host
    // thread.
    void consumeSampleBufferFromClient(const ClientRef& client, ConsumeCompletion completion);
    // Input streams: reports a consumed buffer back to the host.
    void notifyScheduledOutputChanged(const CMIOExtensionScheduledOutput& output);

    // For camera hosts: change the client list. A change is a before notice, the new list and
    // an after notice; hosts may send the notices on their own, also overlapping.
    void willChangeStreamingClients();
    void replaceStreamingClients(std::vector<ClientRef> clients);
    // A read-modify-write of the list under the stream's lock, with no notice; `edit` must not
    // call into the stream.
    void editStreamingClients(const std::function<void(std::vector<ClientRef>&)>& edit);
    void didChangeStreamingClients();
    void setStreamingClients(std::vector<ClientRef> clients);

    CMIOExtensionStream(std::string localizedName, Uuid streamID, StreamDirection direction,
                        StreamClockType clockType, std::weak_ptr<CMIOExtensionStreamSource> source);

  private:
    friend class ClientsObservation;
    void notify(ChangeNotice notice);
    void removeObserver(std::uint64_t id);

    struct Observer {
        std::uint64_t id;
        ObservingOptions options;
        std::shared_ptr<ClientsObservation::Handler> handler;
    };

    // Fixed after construction.
    const std::string localizedName_;
    const Uuid streamID_;
    const StreamDirection direction_;
    const StreamClockType clockType_;
    const std::weak_ptr<CMIOExtensionStreamSource> source_;

    mutable host::Mutex lock_;
    // Guarded by lock_; notices are sent without it.
    std::vector<ClientRef> clients_ GUARDED_BY(lock_);
    std::vector<Observer> observers_ GUARDED_BY(lock_);
    std::uint64_t nextObserverId_ GUARDED_BY(lock_) = 1;
};
using StreamRef = std::shared_ptr<CMIOExtensionStream>;

}  // namespace host::cmio
