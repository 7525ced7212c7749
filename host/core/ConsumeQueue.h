#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "host/cmio/Objects.h"
#include "host/cmio/Stream.h"
#include "host/cmio/Uuid.h"
#include "host/core/SourceCalls.h"
#include "host/media/SampleBuffer.h"

namespace host::core {

// The per-client frame queue of an input stream: what a backend keeps between a client's pushes
// and the extension's consume requests. Per client it holds the newest frame not yet handed out
// and at most one waiting request. Thread-safe: push, request, removeClient and clear may be
// called from any thread, several at once. Completions are posted to `completions` and never run
// under the queue's lock, nor on the caller's thread.
class ConsumeQueue {
  public:
    explicit ConsumeQueue(CallLane& completions);
    ~ConsumeQueue();  // held requests are released without being completed
    ConsumeQueue(const ConsumeQueue&) = delete;
    ConsumeQueue& operator=(const ConsumeQueue&) = delete;

    // A client's new frame: replaces the one not yet handed out (sequence numbers count per
    // client, from 0, one per frame handed out); completes that client's held request with it at
    // once. A null frame is ignored.
    void push(const cmio::Uuid& clientID, media::SampleBufferRef sample);
    // Completes with the client's newest frame not yet handed out; with none, holds the request
    // (one per client: a newer request completes the older held one with no buffer). A null
    // client is answered with no buffer.
    void request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion);
    // The client left: its frame is dropped and its held request completed with no buffer; a
    // client of the same identifier that comes back counts its sequence numbers from 0 again.
    void removeClient(const cmio::Uuid& clientID);
    // Every held request completed with no buffer, every frame dropped; the clients keep their
    // sequence numbers.
    void clear();

    // For observers: whether the client has a frame waiting, or a request held. Any thread.
    bool hasFrame(const cmio::Uuid& clientID) const;
    bool hasHeldRequest(const cmio::Uuid& clientID) const;

  private:
    struct UuidLess {
        bool operator()(const cmio::Uuid& a, const cmio::Uuid& b) const {
            return a.bytes < b.bytes;
        }
    };
    struct Client {
        media::SampleBufferRef frame;  // the newest not yet handed out
        cmio::ConsumeCompletion held;  // the one waiting request
        std::uint64_t nextSequence = 0;
    };

    // Posts one completion to the lane. Called without the lock.
    void complete(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                  std::uint64_t sequenceNumber);

    // Fixed after construction.
    CallLane& completions_;

    mutable std::mutex lock_;
    // Guarded by lock_.
    std::map<cmio::Uuid, Client, UuidLess> clients_;
};

}  // namespace host::core
