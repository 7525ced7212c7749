/*
 * Runs queued tasks and timer ticks, on a worker thread in real time or on the calling thread
 * under virtual time. Tasks enter a core's ring through async, and timers join its list on resume.
 * runOne picks one item under the core's lock and runs it after releasing the lock, so the item
 * may itself submit, cancel or reschedule. In real time workerLoop calls runOne and sleeps between
 * items; under virtual time runUntilIdle and advanceTo call it and move the clock. A queue's mode
 * is settled when it is created and does not change later.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "host/dispatch/QueueCore.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/TimerSource.h"
#include "host/dispatch/VirtualTime.h"
#include "host/media/HostClock.h"

namespace host::dispatch {
namespace {

thread_local QueueCore* runningCore = nullptr;

// Marks the calling thread as running the core's work for the scope.
class RunningOn {
  public:
    // Saves the previous core instead of assuming none: a task that drives virtual time runs other
    // queues' work on its own thread, and isCurrent() must be true again for the outer queue
    // afterwards.
    explicit RunningOn(QueueCore* core) : previous_(runningCore) { runningCore = core; }
    ~RunningOn() { runningCore = previous_; }
    RunningOn(const RunningOn&) = delete;
    RunningOn& operator=(const RunningOn&) = delete;

  private:
    QueueCore* previous_;
};

// Virtual time: the clock, and the queue cores it drives.
class VirtualState final : public media::ClockSource {
  public:
    std::uint64_t nowNs() const override { return now.load(std::memory_order_acquire); }

    std::atomic<std::uint64_t> now{0};
    std::mutex lock;
    // Guarded by lock.
    std::vector<std::weak_ptr<QueueCore>> cores;

    // Returns strong references and releases the lock before the caller uses them, so work run
    // from the list can create queues, which takes the same lock. Erasing keeps the remaining
    // cores in creation order.
    std::vector<std::shared_ptr<QueueCore>> liveCores() {
        std::lock_guard guard(lock);
        std::vector<std::shared_ptr<QueueCore>> live;
        std::erase_if(cores, [&live](const std::weak_ptr<QueueCore>& weak) {
            auto core = weak.lock();
            if (!core) {
                return true;
            }
            live.push_back(std::move(core));
            return false;
        });
        return live;
    }
};

// Set by VirtualTime::install, cleared by uninstall; read when queues are made.
std::shared_ptr<VirtualState>& virtualState() {
    static std::shared_ptr<VirtualState> state;
    return state;
}
std::mutex virtualStateLock;

std::shared_ptr<VirtualState> currentVirtualState() {
    std::lock_guard guard(virtualStateLock);
    return virtualState();
}

}  // namespace

QueueCore* currentQueueCore() {
    return runningCore;
}

void QueueCore::pushLocked(Task task) {
    // An empty ring also counts as full (0 == 0), so the first push allocates 16 slots and the
    // modulo below never divides by zero. Growing unrolls the ring: with 16 tasks and head 5, slot
    // 5 moves to 0 and slot 4 to 15, hence head restarts at 0.
    if (count == ring.size()) {
        std::vector<Task> grown(std::max<std::size_t>(16, ring.size() * 2));
        for (std::size_t i = 0; i < count; ++i) {
            grown[i] = std::move(ring[(head + i) % ring.size()]);
        }
        ring = std::move(grown);
        head = 0;
    }
    ring[(head + count) % ring.size()] = std::move(task);
    ++count;
}

// Requires the lock and count > 0; an empty ring would make the modulo divide by zero.
Task QueueCore::popLocked() {
    Task task = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --count;
    return task;
}

std::span<TimerDue> QueueCore::timersDueLocked() {
    std::erase_if(timers, [](const std::weak_ptr<TimerSource>& t) { return t.expired(); });
    dueScratch.clear();
    for (const auto& weak : timers) {
        if (auto timer = weak.lock(); timer && timer->resumed_ && !timer->cancelled_) {
            dueScratch.push_back(TimerDue{timer->deadlineNs_, timer->leewayNs_});
        }
    }
    return dueScratch;
}

// Ignores leeway, unlike coalescedWake: virtual time steps to exact deadlines.
std::optional<std::uint64_t> QueueCore::nextDeadlineLocked() {
    const std::span<const TimerDue> due = timersDueLocked();
    const auto earliest = std::min_element(
        due.begin(), due.end(),
        [](const TimerDue& a, const TimerDue& b) { return a.deadlineNs < b.deadlineNs; });
    return earliest != due.end() ? std::optional(earliest->deadlineNs) : std::nullopt;
}

std::optional<std::uint64_t> coalescedWake(std::span<TimerDue> due) {
    if (due.empty()) {
        return std::nullopt;
    }
    std::sort(due.begin(), due.end(),
              [](const TimerDue& a, const TimerDue& b) { return a.deadlineNs < b.deadlineNs; });
    std::uint64_t wake = due.front().deadlineNs;
    std::uint64_t latest = wake + due.front().leewayNs;
    // Each timer accepted moves the wake later but can only tighten the limit. With
    // deadline/leeway pairs 100/20, 110/5 and 118/10, the limit starts at 120, the second timer
    // sets the wake to 110 and the limit to 115, and 118 lies beyond it, so the result is 110.
    for (const TimerDue& next : due) {
        if (next.deadlineNs > latest) {
            break;
        }
        wake = next.deadlineNs;
        latest = std::min(latest, next.deadlineNs + next.leewayNs);
    }
    return wake;
}

bool QueueCore::runOne(std::uint64_t nowNs) {
    Task task;
    std::shared_ptr<TimerSource> timer;
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard guard(lock);
        if (stopping) {
            return false;
        }
        // Queued tasks go first; a due timer is considered only once the ring is empty. Among due
        // timers the earliest deadline wins, and on a tie the one resumed first, since the
        // comparison is strict.
        if (count > 0) {
            task = popLocked();
        } else {
            for (const auto& weak : timers) {
                auto candidate = weak.lock();
                if (candidate && candidate->resumed_ && !candidate->cancelled_ &&
                    candidate->deadlineNs_ <= nowNs &&
                    (!timer || candidate->deadlineNs_ < timer->deadlineNs_)) {
                    timer = std::move(candidate);
                }
            }
            if (!timer) {
                return false;
            }
            // Shares ownership of the handler, so that a cancel() or setEventHandler() during the
            // tick cannot destroy the function while it runs.
            handler = timer->handler_;
            // Interval 0 means a single shot: the timer already counts as cancelled when its
            // handler runs.
            if (timer->intervalNs_ == 0) {
                timer->cancelled_ = true;
            } else {
                // The next deadline stays on the grid of the first one; missed ticks are skipped.
                const std::uint64_t late = nowNs - timer->deadlineNs_;
                timer->deadlineNs_ += (late / timer->intervalNs_ + 1) * timer->intervalNs_;
            }
        }
    }
    RunningOn running(this);
    if (task) {
        task();
    } else if (handler && *handler) {
        (*handler)();
    }
    // A tick without a handler also returns true, because its deadline has moved on or its single
    // shot is used up.
    return true;
}

void QueueCore::workerLoop(const StopFlag& stop) {
    // The lock is held from the checks until the wait releases it, so a task pushed in between
    // cannot be missed. Every wake, spurious or not, goes back through the loop and checks
    // everything again.
    std::unique_lock guard(lock);
    while (!stopping && !stop.requested()) {
        const std::uint64_t nowNs = media::HostClock::nowNs();
        const std::span<TimerDue> due = timersDueLocked();
        const bool timerDue = std::any_of(
            due.begin(), due.end(), [nowNs](const TimerDue& d) { return d.deadlineNs <= nowNs; });
        if (count > 0 || timerDue) {
            // runOne takes the same non-recursive lock, so it must be released first.
            guard.unlock();
            runOne(nowNs);
            guard.lock();
            continue;
        }
        if (const auto at = coalescedWake(due)) {
            // Timers due close together share one wake, within their leeways. The host clock is
            // CLOCK_MONOTONIC, as is the steady clock here.
            wake.wait_until(guard,
                            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*at)));
        } else {
            wake.wait(guard);
        }
    }
}

void QueueCore::stop() {
    {
        // The lock must be released before worker->stop() below, whose wake callback takes it and
        // whose join waits for a loop that needs it to finish.
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (worker) {
        worker->stop();
    }
}

std::uint64_t nanosecondsFromSeconds(double seconds) {
    // Written as a negation so that NaN also gives 0, along with zero and negative values.
    // Fractions of a nanosecond are cut off, not rounded.
    if (!(seconds > 0)) {
        return 0;
    }
    return static_cast<std::uint64_t>(seconds * 1e9);
}

// SerialQueue

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : label_(std::move(label)), qos_(qos) {}

// Queues have to be made here and not through the constructor, which leaves core_ null while the
// other methods dereference it.
std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QualityOfService qos) {
    auto queue = std::make_shared<SerialQueue>(std::move(label), qos);
    auto state = currentVirtualState();
    queue->core_ = std::make_shared<QueueCore>(state != nullptr, queue->label_, qos);
    if (state) {
        std::lock_guard guard(state->lock);
        state->cores.push_back(queue->core_);
    } else {
        // The wake callback gets a plain pointer: the core owns the worker that stores the
        // callback, so a shared one would keep the core alive through itself.
        QueueCore* core = queue->core_.get();
        // The body holds the core, so that a worker detached by its own task finds it alive.
        core->worker = std::make_unique<WorkerThread>(
            queue->label_, qos,
            [shared = queue->core_](const StopFlag& stop) { shared->workerLoop(stop); },
            [core] {
                // Taking the lock keeps the notification from falling between the worker's check
                // of the stop flag and its sleep.
                std::lock_guard guard(core->lock);
                core->wake.notify_all();
            });
    }
    return queue;
}

SerialQueue::~SerialQueue() {
    core_->stop();
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard guard(core_->lock);
        if (core_->stopping) {
            return;  // the task goes when this frame ends, after the lock is released
        }
        core_->pushLocked(std::move(task));
    }
    core_->wake.notify_one();
}

void SerialQueue::stop() {
    core_->stop();
}

bool SerialQueue::isCurrent() const {
    return runningCore == core_.get();
}

// TimerSource

TimerSource::TimerSource(SerialQueueRef queue, bool strict)
    : queue_(std::move(queue)), strict_(strict) {}

std::shared_ptr<TimerSource> TimerSource::create(SerialQueueRef queue, bool strict) {
    if (!queue) {
        return nullptr;
    }
    return std::make_shared<TimerSource>(std::move(queue), strict);
}

TimerSource::~TimerSource() = default;

void TimerSource::schedule(std::uint64_t startNs, std::uint64_t intervalNs,
                           std::uint64_t leewayNs) {
    {
        std::lock_guard guard(queue_->core_->lock);
        startNs_ = startNs;
        intervalNs_ = intervalNs;
        leewayNs_ = leewayNs;
        // Before resume() only the settings are stored, and resume() works out the deadline from
        // them. Afterwards a new schedule replaces the deadline at once, with `now` read from the
        // host clock here.
        if (resumed_) {
            deadlineNs_ = startNs == now ? media::HostClock::nowNs() : startNs;
        }
    }
    // A resumed timer's queue may be asleep until the old deadline.
    queue_->core_->wake.notify_one();
}

void TimerSource::setEventHandler(std::function<void()> handler) {
    // Declared before the guard, so a handler refused after cancellation is destroyed once the
    // lock is released.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard guard(queue_->core_->lock);
    if (!cancelled_) {
        handler_ = std::move(shared);
    }
}

void TimerSource::resume() {
    QueueCore& core = *queue_->core_;
    {
        std::lock_guard guard(core.lock);
        // resumed_ is never reset, so a timer enters the core's list at most once, and a cancelled
        // timer cannot be revived.
        if (resumed_ || cancelled_) {
            return;
        }
        resumed_ = true;
        deadlineNs_ = startNs_ == now ? media::HostClock::nowNs() : startNs_;
        core.timers.push_back(weak_from_this());
    }
    core.wake.notify_one();
}

void TimerSource::cancel() {
    std::shared_ptr<std::function<void()>> released;
    {
        std::lock_guard guard(queue_->core_->lock);
        cancelled_ = true;
        released = std::move(handler_);  // drops what the handler captured, outside the lock
    }
    queue_->core_->wake.notify_one();
}

void TimerSource::skipTicksBefore(std::uint64_t ns) {
    std::lock_guard guard(queue_->core_->lock);
    if (!resumed_ || intervalNs_ == 0 || deadlineNs_ >= ns) {
        return;
    }
    // Rounds up to whole intervals. With deadline 100 and interval 30, ns 170 gives (70 + 29) / 30
    // = 3 and deadline 190, while ns 160 gives 2 and lands exactly on 160.
    const std::uint64_t intervals = (ns - deadlineNs_ + intervalNs_ - 1) / intervalNs_;
    deadlineNs_ += intervals * intervalNs_;
    // Only later: a sleeping queue wakes at its old deadline and finds nothing due.
}

bool TimerSource::isCancelled() const {
    std::lock_guard guard(queue_->core_->lock);
    return cancelled_;
}

std::uint64_t TimerSource::intervalNs() const {
    std::lock_guard guard(queue_->core_->lock);
    return intervalNs_;
}

std::uint64_t TimerSource::leewayNs() const {
    std::lock_guard guard(queue_->core_->lock);
    return leewayNs_;
}

// VirtualTime

std::shared_ptr<VirtualTime> VirtualTime::install(std::uint64_t startNs) {
    auto state = std::make_shared<VirtualState>();
    // The start time is set before the state is published, so no queue or clock reader sees time
    // 0.
    state->now.store(startNs);
    {
        std::lock_guard guard(virtualStateLock);
        virtualState() = state;
    }
    media::HostClock::install(state);
    return std::make_shared<VirtualTime>();
}

void VirtualTime::uninstall() {
    media::HostClock::install(nullptr);
    std::lock_guard guard(virtualStateLock);
    virtualState().reset();
}

bool VirtualTime::isInstalled() {
    return currentVirtualState() != nullptr;
}

std::uint64_t VirtualTime::nowNs() const {
    auto state = currentVirtualState();
    return state ? state->nowNs() : 0;
}

std::vector<VirtualTime::QueueInfo> VirtualTime::queues() const {
    std::vector<QueueInfo> found;
    if (auto state = currentVirtualState()) {
        for (const auto& core : state->liveCores()) {
            found.push_back(QueueInfo{core->label, core->qos});
        }
    }
    return found;
}

void VirtualTime::runUntilIdle() {
    auto state = currentVirtualState();
    if (!state) {
        return;
    }
    // Repeats until a whole pass runs nothing, because a task may submit to a queue already
    // visited. The list is fetched again on each pass, which picks up queues made meanwhile.
    for (bool ran = true; ran;) {
        ran = false;
        for (const auto& core : state->liveCores()) {
            while (core->runOne(state->nowNs())) {
                ran = true;
            }
        }
    }
}

void VirtualTime::advanceTo(std::uint64_t ns) {
    auto state = currentVirtualState();
    if (!state) {
        return;
    }
    for (;;) {
        // Drains before looking for the next deadline, since tasks may schedule or cancel timers.
        // From 1000 to 1025 with ticks every 10 from 1010, the clock stops at 1010 and 1020, then
        // finds 1030 too late and goes to 1025.
        runUntilIdle();
        std::optional<std::uint64_t> next;
        for (const auto& core : state->liveCores()) {
            std::lock_guard guard(core->lock);
            if (auto d = core->nextDeadlineLocked(); d && (!next || *d < *next)) {
                next = d;
            }
        }
        if (!next || *next > ns) {
            break;
        }
        state->now.store(std::max(*next, state->nowNs()), std::memory_order_release);
    }
    // The maximum keeps the clock from going back when ns is already past.
    state->now.store(std::max(ns, state->nowNs()), std::memory_order_release);
    runUntilIdle();
}

void VirtualTime::advanceBy(std::uint64_t ns) {
    advanceTo(nowNs() + ns);
}

}  // namespace host::dispatch
