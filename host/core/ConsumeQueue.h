#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "host/ThreadSafety.h"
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
// under the queue's lock, nor on the caller's thread; but see PushCompletions.
//
// A request that a newer one replaces is answered with no buffer, but not at once: the answers
// wait to go to the lane with the next one that must (the frame's, a client leaving), or when
// kSupersededBatch of them are waiting. Requests come three times a frame, and each post wakes
// the lane's thread.
class ConsumeQueue {
  public:
    static constexpr std::size_t kSupersededBatch = 32;

    // Where the answers that a push releases run (the held request's, with the frame, and the
    // replaced ones' before it).
    enum class PushCompletions {
        onLane,  // posted to the lane, as every other answer
        // Run by push itself once its lock is let go: for a backend that pushes from a thread of
        // its own that holds no lock there (PipeWire's data thread). A frame then reaches the
        // device's queue without waking the lane's thread.
        onPushingThread,
    };

    explicit ConsumeQueue(CallLane& completions,
                          PushCompletions pushCompletions = PushCompletions::onLane);
    ~ConsumeQueue();  // held and replaced requests are released without being completed
    ConsumeQueue(const ConsumeQueue&) = delete;
    ConsumeQueue& operator=(const ConsumeQueue&) = delete;

    // A client's new frame: replaces the one not yet handed out (sequence numbers count per
    // client, from 0, one per frame handed out); completes that client's held request with it at
    // once. A null frame is ignored.
    void push(const cmio::Uuid& clientID, media::SampleBufferRef sample);
    // Completes with the client's newest frame not yet handed out; with none, holds the request
    // (one per client: a newer request replaces the older held one, which is answered with no
    // buffer before the newer one is answered). A null client is answered with no buffer.
    void request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion);
    // The client left: its frame is dropped and its held and replaced requests completed with no
    // buffer; a client of the same identifier that comes back counts its sequence numbers from 0
    // again.
    void removeClient(const cmio::Uuid& clientID);
    // Every held and replaced request completed with no buffer, every frame dropped; the clients
    // keep their sequence numbers.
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
        // Replaced requests not yet answered (with no buffer), oldest first.
        std::vector<cmio::ConsumeCompletion> superseded;
        std::uint64_t nextSequence = 0;
    };

    // Answers `unanswered` with no buffer in order, then `completion` with the sample, here.
    static void answer(std::vector<cmio::ConsumeCompletion>& unanswered,
                       cmio::ConsumeCompletion& completion, media::SampleBufferRef sample,
                       std::uint64_t sequenceNumber);
    // Posts one call to the lane that answers `unanswered` with no buffer in order, then
    // `completion` with the sample. Called without the lock.
    void complete(std::vector<cmio::ConsumeCompletion> unanswered,
                  cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                  std::uint64_t sequenceNumber);
    void complete(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                  std::uint64_t sequenceNumber);

    // Fixed after construction.
    CallLane& completions_;
    const PushCompletions pushCompletions_;

    mutable host::Mutex lock_;
    // Guarded by lock_.
    std::map<cmio::Uuid, Client, UuidLess> clients_ GUARDED_BY(lock_);
};

}  // namespace host::core
