#pragma once

#include "backends/HostNames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace backends::pipewire {

// Which of the output's buffers the next frame goes into: the choice alone, with no PipeWire in
// it, so that every order of returns can be tried in a table.
//
// Frames go round a small ring of the buffers (the first ones filled) while consumers give them
// back in time, so the other buffers' memory is never touched. A buffer is handed out again only
// once it has *settled*: it came back before the last frame was queued. One that came back since
// is still named in the link's io area, where the consumer put it to recycle it, and PipeWire
// recycles it once more in the next cycle: a frame queued in it then never reaches the consumer.
// When no buffer of the ring has settled, one beyond it is taken (one filled before, else a new
// one), so a consumer that keeps frames for a while is given as many buffers as it needs and no
// more; an unsettled buffer is taken only when there is nothing else.
//
// `Buffer` is a handle compared by value (a pw_buffer* in the node). Not thread-safe: it is
// guarded by the lock of the OutputBuffers that holds it.
template <typename Buffer>
class BufferRing {
  public:
    explicit BufferRing(std::size_t capacity = 0) {
        free_.reserve(capacity);
        used_.reserve(capacity);
        sent_.reserve(capacity);
    }

    // The buffer went to the consumers.
    void sent(Buffer buffer) { sent_.push_back(buffer); }

    // The stream gave the buffer back, when `queued` frames had been queued so far: one that was
    // sent, or one new to the ring. False, and nothing changes, for one the ring holds already,
    // free or being filled: a stale number in the link's io area makes the stream hand back a
    // buffer it never had, and one free twice would be filled twice.
    bool returned(Buffer buffer, std::uint64_t queued) {
        if (std::erase(sent_, buffer) == 0 && (isFree(buffer) || placeOf(buffer) < used_.size())) {
            return false;
        }
        free_.push_back({buffer, queued});
        return true;
    }

    // A buffer handed out by next() that was not queued after all: free again, as it was.
    void putBack(Buffer buffer, std::uint64_t backAt) { free_.push_back({buffer, backAt}); }

    struct Pick {
        Buffer buffer{};
        std::uint64_t backAt = 0;  // for putBack
        bool found = false;
        bool inRing = false;  // one of the first `ring` buffers filled
    };

    // The buffer for the next frame, once `queued` frames have been queued: the one back longest
    // among the ring's settled buffers, else among the settled ones filled beyond the ring, else
    // one never filled, else the one back longest of any. A buffer has settled once `settle`
    // frames have been queued since it came back (1: the last frame was queued after it).
    Pick next(std::size_t ring, std::uint64_t queued, std::uint64_t settle = 1) {
        const auto settled = [queued, settle](const Free& f) {
            return f.backAt + settle <= queued;
        };
        auto pick = std::find_if(free_.begin(), free_.end(), [&](const Free& f) {
            return settled(f) && placeOf(f.buffer) < ring;
        });
        if (pick == free_.end()) {
            pick = std::find_if(free_.begin(), free_.end(), [&](const Free& f) {
                return settled(f) && placeOf(f.buffer) < used_.size();
            });
        }
        if (pick == free_.end()) {
            pick = std::find_if(free_.begin(), free_.end(),
                                [&](const Free& f) { return placeOf(f.buffer) == used_.size(); });
        }
        if (pick == free_.end()) {
            pick = free_.begin();
        }
        if (pick == free_.end()) {
            return {};
        }
        const Free chosen = *pick;
        free_.erase(pick);
        std::size_t at = placeOf(chosen.buffer);
        if (at == used_.size()) {
            used_.push_back(chosen.buffer);
        }
        return {chosen.buffer, chosen.backAt, true, at < ring};
    }

    // The stream took the buffer back for good.
    void forget(Buffer buffer) {
        std::erase_if(free_, [buffer](const Free& f) { return f.buffer == buffer; });
        std::erase(used_, buffer);
        std::erase(sent_, buffer);
    }

    // The buffer counts as never filled again (its memory went); it must be free.
    void unfill(Buffer buffer) { std::erase(used_, buffer); }

    bool isFree(Buffer buffer) const {
        return std::any_of(free_.begin(), free_.end(),
                           [buffer](const Free& f) { return f.buffer == buffer; });
    }

    // Buffers ever filled, the ring's first.
    const std::vector<Buffer>& filled() const { return used_; }
    std::size_t freeCount() const { return free_.size(); }

  private:
    struct Free {
        Buffer buffer;
        std::uint64_t backAt;
    };
    // Its place among the buffers filled so far; used_.size() for one never filled.
    std::size_t placeOf(Buffer buffer) const {
        return static_cast<std::size_t>(std::find(used_.begin(), used_.end(), buffer) -
                                        used_.begin());
    }

    std::vector<Free> free_;    // in the order they came back
    std::vector<Buffer> used_;  // ever filled since the stream made its buffers
    std::vector<Buffer> sent_;  // with the consumers now
};

}  // namespace backends::pipewire
