#pragma once

#include <atomic>
#include <cassert>
#include <mutex>

// The thread rules the headers write down, in a form clang checks (-Wthread-safety, the clang
// preset). A field GUARDED_BY a lock or a thread role may be touched only where the lock is held
// or the role asserted; a function that REQUIRES one may be called only there. Other compilers
// read none of it.
#if defined(__clang__)
#define TRAVENLY_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TRAVENLY_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TRAVENLY_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TRAVENLY_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TRAVENLY_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) TRAVENLY_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TRAVENLY_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TRAVENLY_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TRAVENLY_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TRAVENLY_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TRAVENLY_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace host {

// A mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope, or until unlock().
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) {
            mutex_.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// A thread's part, as a capability: "the loop thread", "the device queue". Code that runs only
// there asserts it (a check that runs where assertions do, the sanitizer trees among them), and
// what it alone touches is GUARDED_BY it.
class CAPABILITY("role") ThreadRole {
  public:
    ThreadRole() {}  // user-provided, so that a const one needs no initializer
};

// "One call at a time": the part of an object that belongs to a serial queue it does not know
// (the device queue, as a camera backend sees it). Each such call holds a SerialScope; one that
// starts while another is inside fails an assertion. Checked where assertions are (the sanitizer
// trees); nothing elsewhere.
class CAPABILITY("serial use") SerialUse {
  public:
    SerialUse() {}  // user-provided, so that a const one needs no initializer
    void enter() const ACQUIRE() {
#ifndef NDEBUG
        const bool overlapping = inside_.exchange(true, std::memory_order_acquire);
        assert(!overlapping && "two calls of a serial part overlap");
#endif
    }
    void leave() const RELEASE() {
#ifndef NDEBUG
        inside_.store(false, std::memory_order_release);
#endif
    }

  private:
#ifndef NDEBUG
    mutable std::atomic<bool> inside_{false};
#endif
};

// One call's turn of a SerialUse, for its scope.
class SCOPED_CAPABILITY SerialScope {
  public:
    explicit SerialScope(const SerialUse& use) ACQUIRE(use) : use_(use) { use_.enter(); }
    ~SerialScope() RELEASE() { use_.leave(); }
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;

  private:
    const SerialUse& use_;
};

}  // namespace host
