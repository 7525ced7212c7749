#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/Task.h"
#include "host/dispatch/WorkerThread.h"

namespace host::dispatch {

class TimerSource;

// A timer's next deadline and how late it may run, in host nanoseconds.
struct TimerDue {
    std::uint64_t deadlineNs;
    std::uint64_t leewayNs;
};

// When a sleeping queue wakes for its timers: at the latest time that still lies within the
// earliest deadline's leeway and within those of the timers due before it, so that one wake
// runs them all, each no later than its leeway allows. None without timers. Sorts `due`.
std::optional<std::uint64_t> coalescedWake(std::span<TimerDue> due);

// The working part of a serial queue, shared with its worker thread so that the worker can
// outlive the queue object when the last reference to the queue drops on the worker itself.
struct QueueCore {
    QueueCore(bool virtualTime, std::string label, QualityOfService qos)
        : virtualTime(virtualTime), label(std::move(label)), qos(qos) {}

    // Runs one queued task, or else one timer tick due at nowNs. False when nothing was due.
    // Called without the lock, on the queue's thread (or the virtual-time driver).
    bool runOne(std::uint64_t nowNs);

    // The resumed, uncancelled timers' next deadlines, in `dueScratch` until the next call;
    // forgets the timers nobody holds. Requires lock.
    std::span<TimerDue> timersDueLocked();
    // The earliest of them. Requires lock.
    std::optional<std::uint64_t> nextDeadlineLocked();

    // The worker thread's loop, for real time.
    void workerLoop(const StopFlag& stop);

    // Runs nothing more: marks the core stopping and stops its worker (joined, or detached when
    // called on it). Idempotent.
    void stop();

    // Fixed after construction.
    const bool virtualTime;
    const std::string label;
    const QualityOfService qos;

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock: a ring of tasks (head, count) and the timers that target the queue.
    std::vector<Task> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    std::vector<std::weak_ptr<TimerSource>> timers;
    std::vector<TimerDue> dueScratch;  // timersDueLocked's, kept so that a turn allocates nothing
    bool stopping = false;

    // Set once at creation (real time only); stopped by stop().
    std::unique_ptr<WorkerThread> worker;

    void pushLocked(Task task);
    Task popLocked();
};

// The core whose task runs on this thread, if any.
QueueCore* currentQueueCore();

}  // namespace host::dispatch
