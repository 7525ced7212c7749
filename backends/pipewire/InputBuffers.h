#pragma once

#include "backends/HostNames.h"

#include <cstdint>
#include <vector>

namespace backends::pipewire {

// Whose memory the input stream's buffers are, and so whether they may be read.
//
// With several links into one input port, PipeWire hands the stream the buffers of the link that
// negotiated first and feeds it the buffer ids of whichever link is first in its list. When the
// link that brought the buffers goes while another stays, PipeWire frees their memory without
// telling the stream, and the other link's ids then name freed buffers. So the buffers are read
// only while the link they came with is the one link into the input.
//
// The facts arrive on the loop thread, in the order the daemon sent them on the one connection
// that carries both the registry and the stream: a link's global comes before any buffer of it,
// and a link's buffers are freed before its global goes. Hence when the stream takes buffers with
// exactly one link known, they are that link's; with more, nobody can say whose they are.
//
// The choice alone, with no PipeWire in it, so that every order of events can be tried in a
// table. Not thread-safe: the node keeps it on the loop thread.
class InputBuffers {
  public:
    // The stream took buffers while these links (by serial) went into the input.
    void taken(const std::vector<std::uint64_t>& links) {
        owner_ = links.size() == 1 ? links.front() : unknown;
        held_ = true;
    }

    // The stream let its buffers go.
    void dropped() {
        owner_ = unknown;
        held_ = false;
    }

    bool held() const { return held_; }

    // Whether the buffers may be read while these links go into the input: they are held, and
    // the link they came with is the only one.
    bool readable(const std::vector<std::uint64_t>& links) const {
        return held_ && owner_ != unknown && links.size() == 1 && links.front() == owner_;
    }

    // Whether the buffers held belong to no link that still goes into the input (their link
    // left, or nobody can say whose they are): every link must go, so that the stream lets them
    // go and the next link brings its own.
    bool stale(const std::vector<std::uint64_t>& links) const {
        if (!held_) {
            return false;
        }
        for (const std::uint64_t link : links) {
            if (link == owner_ && owner_ != unknown) {
                return false;
            }
        }
        return true;
    }

  private:
    static constexpr std::uint64_t unknown = 0;  // object serials start at 1

    std::uint64_t owner_ = unknown;
    bool held_ = false;
};

}  // namespace backends::pipewire
