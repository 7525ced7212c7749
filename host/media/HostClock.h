#pragma once

#include <cstdint>
#include <memory>

#include "host/media/Time.h"

namespace host::media {

// A source of host time in nanoseconds. The real one reads CLOCK_MONOTONIC; tests install a
// virtual one whose time only moves when the test says so.
class ClockSource {
  public:
    virtual ~ClockSource() = default;
    virtual std::uint64_t nowNs() const = 0;
};

// The host clock: the one time base of frames, timers and host times.
// Thread-safe; the source is chosen once, before any queue or timer exists.
class HostClock {
  public:
    // The current host time, at nanosecond timescale.
    static Time currentTime();
    static std::uint64_t nowNs();

    // Installs the clock source; nullptr restores the real clock. Not for use while queues run.
    static void install(std::shared_ptr<ClockSource> source);
};

}  // namespace host::media
