#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/dispatch/SerialQueue.h"

namespace host::dispatch {

// Whether the owner of a worker thread has asked it to stop. Read by the body, on its thread.
class StopFlag {
  public:
    bool requested() const { return requested_.load(std::memory_order_acquire); }

  private:
    friend class WorkerThread;
    std::atomic<bool> requested_{false};
};

// A named thread of the host layer that runs one body until its owner stops it: the serial
// queues' workers, the in-process host's threads, the bus loop, the capture tool's recorder.
//
// The one shutdown rule: stop() sets the flag, calls `wake` so that a sleeping body sees it,
// and joins. The body returns as soon as it sees the flag, after the item it is running; work it
// has not started is not run, and is released by its owner afterwards. Called on the worker
// itself (its owner's last reference dropped in its own work), stop() detaches instead, and the
// body returns once that work is done. `wake` must take the lock the body sleeps under (or write
// to what it polls), so that the flag cannot be missed between the body's check and its sleep.
class WorkerThread {
  public:
    using Body = std::function<void(const StopFlag& stop)>;

    // Starts the thread at once. `name` is cut to the 15 characters a thread name may have.
    WorkerThread(std::string name, QualityOfService qos, Body body, std::function<void()> wake);
    ~WorkerThread();  // stop()
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // The owner's thread (or the worker's own); idempotent. Returns once the body has returned,
    // unless called on the worker.
    void stop();

    // True on the worker thread, also once it runs detached.
    bool isCurrent() const;

  private:
    struct State {
        StopFlag stop;
    };

    // Fixed after construction.
    const std::shared_ptr<State> state_;
    const std::function<void()> wake_;
    // Owned by the thread that owns this object.
    std::thread thread_;
};

}  // namespace host::dispatch
