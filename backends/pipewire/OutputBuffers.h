#pragma once

#include "backends/HostNames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backends/pipewire/BufferRing.h"
#include "host/ThreadSafety.h"
#include "host/media/PixelBuffer.h"
#include "host/media/SharedMemory.h"

namespace backends::pipewire {

// The output's buffers as frames take them: which are free, lent or being filled, which hold an
// app frame not sent yet, and the memory behind each, with no PipeWire in it. `Buffer` is a
// handle compared by value (a pw_buffer* in the node), and Buffer{} is none. Shared with the
// pixel buffers lent, which may outlive the node; every field is guarded by `lock`, taken after
// the loop's lock where both are held.
template <typename Buffer>
struct OutputBuffers {
    host::Mutex lock;
    Buffer busy GUARDED_BY(lock) = Buffer{};      // filled on the device queue now
    std::uint64_t busyLoan GUARDED_BY(lock) = 0;  // the number of its loan; 0 for a copy
    Buffer spare GUARDED_BY(lock) = Buffer{};     // lent, then let go unsent: lent or filled next
    std::uint64_t loans GUARDED_BY(lock) = 0;     // loan numbers given so far
    // Buffers the stream took back for good so far: a buffer taken before a change is never
    // queued after it (its pw_buffer may be gone).
    std::uint64_t generation GUARDED_BY(lock) = 0;
    // Buffers taken back from the stream and not filled yet, and those ever filled since the
    // stream made its buffers; `queued` frames have been queued so far.
    BufferRing<Buffer> ring GUARDED_BY(lock);
    std::uint64_t queued GUARDED_BY(lock) = 0;
    std::uint32_t quietFills GUARDED_BY(lock) = 0;  // frames in a row filled in the ring
    // The node's own memory behind each buffer. Frames hold it too, so what they are drawn or
    // copied into stays mapped when PipeWire takes the buffer back.
    std::map<Buffer, std::shared_ptr<media::SharedMemory>> memory GUARDED_BY(lock);
    // A buffer the input filled with an app frame. It travels with the frame's image (in the
    // image's loan) through the device and back; `done` is guarded by `lock`.
    struct AppFrame {
        Buffer buffer = Buffer{};
        std::uint64_t generation = 0;
        std::uint64_t backAt = 0;  // when it came back before it was taken
        bool done = false;         // sent, or given back
    };

    // The buffers the stream gave back (`dequeue` gives the next, or none) go to the free ones;
    // how many the ring refused (BufferRing::returned).
    template <typename Dequeue>
    std::uint64_t takeReturned(Dequeue dequeue) REQUIRES(lock) {
        std::uint64_t refused = 0;
        while (const Buffer returned = dequeue()) {
            refused += ring.returned(returned, queued) ? 0 : 1;
        }
        return refused;
    }

    // At most `capacity` buffers; the buffers beyond a ring let their memory go once
    // `quietFillsBeforeTrim` frames in a row fit in it.
    OutputBuffers(std::size_t capacity, std::uint32_t quietFillsBeforeTrim)
        : ring(capacity), quietFillsBeforeTrim_(quietFillsBeforeTrim) {}

    // The buffer for the next frame: the spare, else the ring's choice (a null buffer when
    // none is free). After a run of frames that all fit in the ring, the buffers filled beyond
    // it let their memory go.
    using Pick = typename BufferRing<Buffer>::Pick;
    Pick next(std::size_t ringSize, std::uint64_t settle) REQUIRES(lock) {
        if (spare != Buffer{}) {
            return {std::exchange(spare, Buffer{}), 0, true, true};
        }
        const Pick pick = ring.next(ringSize, queued, settle);
        if (pick.found) {
            quietFills = pick.inRing ? quietFills + 1 : 0;
            if (quietFills >= quietFillsBeforeTrim_ && ring.filled().size() > ringSize) {
                trim(ringSize);
            }
        }
        return pick;
    }

    // Buffers filled beyond the ring that are back and that no frame holds: their memory goes,
    // and they count as never filled. One that a burst needed is not kept resident for good.
    void trim(std::size_t ringSize) REQUIRES(lock) {
        quietFills = 0;
        for (std::size_t i = ring.filled().size(); i-- > ringSize;) {
            Buffer buffer = ring.filled()[i];
            const auto found = memory.find(buffer);
            // Only this map holds the memory: no frame is drawn, copied or sent in it now.
            if (!ring.isFree(buffer) || found == memory.end() || found->second.use_count() != 1 ||
                !found->second->discard()) {
                continue;
            }
            ring.unfill(buffer);
        }
    }

    std::shared_ptr<media::SharedMemory> memoryOf(Buffer buffer) const REQUIRES(lock) {
        const auto found = memory.find(buffer);
        return found != memory.end() ? found->second : nullptr;
    }

    // The stream took the buffer back for good.
    void forget(Buffer buffer) REQUIRES(lock) {
        ++generation;
        if (spare == buffer) {
            spare = Buffer{};
        }
        ring.forget(buffer);
        memory.erase(buffer);
    }

    // The device queue is done with the buffer (of that loan, or the copy when 0).
    void release(Buffer buffer, std::uint64_t loan, bool keepAsSpare, std::uint64_t takenGeneration)
        EXCLUDES(lock) {
        host::MutexLock guard(lock);
        if (busy != buffer || busyLoan != loan) {
            return;
        }
        busy = Buffer{};
        busyLoan = 0;
        if (keepAsSpare && takenGeneration == generation) {
            spare = buffer;
        }
    }

    // The app frame is sent now; false when it was sent or given back before, or when the
    // stream has taken buffers back since it was drawn (its memory is still its own, and it is
    // sent as any other frame).
    bool claimAppFrame(AppFrame& frame) REQUIRES(lock) {
        if (frame.done || frame.generation != generation) {
            return false;
        }
        frame.done = true;
        return true;
    }

    // The app frame's image went: one never sent gives its buffer back, unless the buffers
    // changed meanwhile.
    void releaseAppFrame(AppFrame& frame) EXCLUDES(lock) {
        host::MutexLock guard(lock);
        if (!std::exchange(frame.done, true) && frame.generation == generation) {
            ring.putBack(frame.buffer, frame.backAt);
        }
    }

  private:
    const std::uint32_t quietFillsBeforeTrim_;
};

}  // namespace backends::pipewire
