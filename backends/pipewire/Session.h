#pragma once

#include "backends/HostNames.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/pipewire/Sockets.h"
#include "host/Result.h"
#include "host/ThreadSafety.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace backends::pipewire {

// Once per process, before any other PipeWire call: pw_init. Thread-safe.
void initialiseLibrary();

// The connection to the PipeWire daemon that the client library's environment names
// (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR): one loop thread that owns the context and the core. Each
// node makes its own registry proxy on this core, so nodes stay independent of each other.
//
// Every PipeWire object of the session is touched only on the loop thread or with the loop's lock
// held (LoopLock); no call into a camera source is ever made from either (nodes hand those to a
// call lane).
class Session {
  public:
    // What the session says when the daemon is gone or the core failed for good; a text for the
    // error-level log line. Runs on the loop thread, once.
    using LostHandler = std::function<void(const std::string& reason)>;

    // Connects and starts the loop thread; why not when the daemon cannot be reached. Runs on
    // any thread but the loop's.
    static host::Result<std::unique_ptr<Session>> connect();

    // Stops the loop thread, then destroys the core, the context and the loop, in that order.
    // Nodes made on the session must be destroyed first. Never on the loop thread.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pw_thread_loop* loop() const { return loop_.get(); }
    pw_context* context() const { return context_.get(); }
    pw_core* core() const { return core_.get(); }

    // Held on the loop thread while it dispatches and wherever a LoopLock is: what the session's
    // PipeWire objects are GUARDED_BY.
    const host::ThreadRole loopContext;

    // The thread that runs the streams' process callbacks (PipeWire's data loop), and its check:
    // one comparison of the thread, made where assertions are (the sanitizer trees).
    const host::ThreadRole dataThread;
    void assertDataThread() const ASSERT_CAPABILITY(dataThread);

    // True on the loop thread.
    bool isLoopThread() const;
    // Aborts with the message when not on the loop thread or under the loop's lock.
    void assertLoopContext(const char* what) const ASSERT_CAPABILITY(loopContext);

    // Set once, before the daemon can go away (the host sets it at start-up). Any thread.
    void setLostHandler(LostHandler handler);

    // Waits until the daemon has handled every request sent so far (a core sync); false on
    // time-out or when the daemon is gone. Any thread but the loop's; takes the loop's lock.
    bool roundTrip(std::chrono::milliseconds timeout);

    // True once the daemon was lost. Any thread.
    bool lost() const;

    // Holds the loop's lock for its lifetime. Never on the loop thread itself, where the lock is
    // already held while the loop dispatches.
    class [[nodiscard]] SCOPED_CAPABILITY LoopLock {
      public:
        explicit LoopLock(const Session& session) ACQUIRE(session.loopContext);
        ~LoopLock() RELEASE();
        LoopLock(const LoopLock&) = delete;
        LoopLock& operator=(const LoopLock&) = delete;

      private:
        pw_thread_loop* const loop_;
    };

    struct Deleters {
        void operator()(pw_thread_loop* loop) const;
        void operator()(pw_context* context) const;
        void operator()(pw_core* core) const;
    };

    struct Key {};
    Session(Key, std::unique_ptr<pw_thread_loop, Deleters> loop,
            std::unique_ptr<pw_context, Deleters> context);

  private:
    struct CoreListener;

    // Loop thread: a core event.
    void onCoreError(std::uint32_t id, int seq, int res, const char* message);
    void onCoreDone(std::uint32_t id, int seq);
    void reportLost(const std::string& reason);

    // Fixed after connect(); destroyed in reverse order of declaration.
    std::unique_ptr<pw_thread_loop, Deleters> loop_;
    std::unique_ptr<pw_context, Deleters> context_;
    std::unique_ptr<pw_core, Deleters> core_;
    std::unique_ptr<CoreListener> coreListener_;

    int lastDoneSeq_ GUARDED_BY(loopContext) = -1;

    mutable host::Mutex lock_;
    // The handler is called without the lock.
    std::shared_ptr<LostHandler> lostHandler_ GUARDED_BY(lock_);
    bool lost_ GUARDED_BY(lock_) = false;
};

}  // namespace backends::pipewire
