#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/dispatch/Task.h"

namespace host::dispatch {

enum class QualityOfService {
    userInteractive,
    userInitiated,
    standard,
    utility,
    background,
    unspecified
};

class TimerSource;
struct QueueCore;

// A serial queue: runs its tasks one at a time, in the order of submission, on a thread of its
// own (or, under virtual time, on the thread that drives the time). Submitting is thread-safe.
// Timers whose handlers target the queue run on it between tasks.
class SerialQueue {
  public:
    static std::shared_ptr<SerialQueue> create(std::string label, QualityOfService qos);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Submits a task; returns at once. Thread-safe. After stop() the task is released at once,
    // on the calling thread, without running.
    void async(Task task);

    // Runs nothing more: a task already running finishes, queued ones and timer ticks are
    // released with the queue. Joins the queue's thread (detaches it when called from one of the
    // queue's own tasks). Idempotent; the destructor does the same.
    void stop();

    const std::string& label() const { return label_; }
    QualityOfService qualityOfService() const { return qos_; }

    // True on the thread while it runs one of this queue's tasks or timer handlers.
    bool isCurrent() const;

    SerialQueue(std::string label, QualityOfService qos);

  private:
    friend class TimerSource;
    friend class VirtualTime;

    // Fixed after construction.
    const std::string label_;
    const QualityOfService qos_;
    std::shared_ptr<QueueCore> core_;
};

using SerialQueueRef = std::shared_ptr<SerialQueue>;

// Nanoseconds in a number of seconds given as a double (1.0 / 30 is 33,333,333 ns).
std::uint64_t nanosecondsFromSeconds(double seconds);

}  // namespace host::dispatch
