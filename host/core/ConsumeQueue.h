#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "host/cmio/Objects.h"
#include "host/cmio/Stream.h"
#include "host/core/SourceCalls.h"
#include "host/media/SampleBuffer.h"

namespace host::core {

// The per-client frame queue of an input stream. Thread-safe; completions are posted to
// `completions` and never run under the queue's lock.
class ConsumeQueue {
  public:
    explicit ConsumeQueue(CallLane& completions) : completions_(completions) {}

    void push(const cmio::Uuid& clientID, SampleBufferRef sample);
    void request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion);
    void removeClient(const cmio::Uuid& clientID);
    void clear();

  private:
    struct Entry {
        cmio::Uuid clientID;
        SampleBufferRef frame;
        std::uint64_t nextSequence = 0;
        std::uint64_t frameSequence = 0;
        std::optional<cmio::ConsumeCompletion> held;
    };
    Entry& entryLocked(const cmio::Uuid& clientID);
    void complete(cmio::ConsumeCompletion completion, SampleBufferRef sample,
                  std::uint64_t sequence);

    CallLane& completions_;
    std::mutex lock_;
    // Guarded by lock_.
    std::vector<Entry> entries_;
};

}  // namespace host::core
