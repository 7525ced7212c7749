#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "host/dispatch/SerialQueue.h"

namespace host::dispatch {

// A repeating timer whose handler runs on a serial queue. Made suspended: schedule, set the
// handler, then resume. Deadlines move on by the interval from the first deadline, not from the
// time a tick ran, so ticks do not drift; ticks missed while the queue was busy are skipped.
//
// The queue holds resumed timers weakly: a timer that nobody holds stops, as if cancelled.
// Cancelling on the timer's own queue guarantees that no tick runs afterwards; from another
// thread, a tick that is already running finishes.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
  public:
    // The special first deadline "now": the host time when resume() is called.
    static constexpr std::uint64_t now = 0;

    static std::shared_ptr<TimerSource> create(SerialQueueRef queue, bool strict);
    ~TimerSource();

    // First deadline in host nanoseconds (or `now`), repeat interval and leeway.
    void schedule(std::uint64_t startNs, std::uint64_t intervalNs, std::uint64_t leewayNs);
    void setEventHandler(std::function<void()> handler);
    void resume();
    void cancel();
    // Moves the next deadline along the grid to the first one at or after `ns`; earlier ones are
    // not delivered. For a handler that knows the ticks before `ns` would do nothing: the queue
    // then sleeps through them. No effect if the next deadline is already that late.
    void skipTicksBefore(std::uint64_t ns);

    bool isCancelled() const;
    bool isStrict() const { return strict_; }
    std::uint64_t intervalNs() const;
    std::uint64_t leewayNs() const;

    TimerSource(SerialQueueRef queue, bool strict);

  private:
    friend struct QueueCore;

    // Fixed after construction.
    const SerialQueueRef queue_;
    const bool strict_;

    // Guarded by the queue core's lock.
    std::uint64_t startNs_ = now;
    std::uint64_t intervalNs_ = 0;
    std::uint64_t leewayNs_ = 0;
    std::uint64_t deadlineNs_ = 0;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::shared_ptr<std::function<void()>> handler_;
};

using TimerSourceRef = std::shared_ptr<TimerSource>;

}  // namespace host::dispatch
