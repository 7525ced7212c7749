#include "backends/pipewire/Session.h"

#include <pipewire/pipewire.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/log/ExtensionLogger.h"
#include "host/log/Fatal.h"

namespace backends::pipewire {

namespace {

// LoopLocks held by this thread, for the loop-context check.
thread_local int loopLocksHeld = 0;

}  // namespace

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct Session::CoreListener {
    spa_hook hook{};
    ~CoreListener() { spa_hook_remove(&hook); }
};

void Session::Deleters::operator()(pw_thread_loop* loop) const {
    pw_thread_loop_destroy(loop);
}
void Session::Deleters::operator()(pw_context* context) const {
    pw_context_destroy(context);
}
void Session::Deleters::operator()(pw_core* core) const {
    pw_core_disconnect(core);
}

Session::Session(Key, std::unique_ptr<pw_thread_loop, Deleters> loop,
                 std::unique_ptr<pw_context, Deleters> context)
    : loop_(std::move(loop)), context_(std::move(context)) {}

host::Result<std::unique_ptr<Session>> Session::connect() {
    initialiseLibrary();

    std::unique_ptr<pw_thread_loop, Deleters> loop(
        pw_thread_loop_new("travenly-pipewire", nullptr));
    if (!loop) {
        return host::failure(std::string("Could not make the PipeWire loop: ") +
                             std::strerror(errno));
    }
    // Frame buffers are not locked in memory: PipeWire would otherwise pin every buffer of every
    // link (dozens of megabytes of video) wherever the memory lock limit allows, though nothing
    // here is audio that a page fault could make skip.
    std::unique_ptr<pw_context, Deleters> context(
        pw_context_new(pw_thread_loop_get_loop(loop.get()),
                       pw_properties_new("mem.allow-mlock", "false", nullptr), 0));
    if (!context) {
        return host::failure(std::string("Could not make the PipeWire context: ") +
                             std::strerror(errno));
    }
    auto session = std::make_unique<Session>(Key{}, std::move(loop), std::move(context));

    if (pw_thread_loop_start(session->loop()) < 0) {
        return host::failure("Could not start the PipeWire loop thread");
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void* data, std::uint32_t id, int seq) {
            static_cast<Session*>(data)->onCoreDone(id, seq);
        };
        events.error = [](void* data, std::uint32_t id, int seq, int res, const char* message) {
            static_cast<Session*>(data)->onCoreError(id, seq, res, message);
        };
        return events;
    }();

    {
        LoopLock guard(*session);
        session->core_.reset(pw_context_connect(session->context(), nullptr, 0));
        if (!session->core_) {
            // The library says "Host is down" for a socket that is not there; name each one
            // tried and its own cause instead.
            const int code = errno;
            const std::string sockets = unreachableSockets(SocketEnvironment::current());
            return host::failure(sockets.empty() ? std::string(std::strerror(code)) : sockets);
        }
        session->coreListener_ = std::make_unique<CoreListener>();
        pw_core_add_listener(session->core(), &session->coreListener_->hook, &coreEvents,
                             session.get());
    }
    // The connection is made lazily by some transports: a round trip proves the daemon answers.
    if (!session->roundTrip(std::chrono::milliseconds(2000))) {
        return host::failure("no answer within two seconds");
    }
    return session;
}

Session::~Session() {
    if (isLoopThread()) {
        log::fatal("A PipeWire session was destroyed on its own loop thread");
    }
    pw_thread_loop_stop(loop());
    coreListener_.reset();
    core_.reset();
    context_.reset();
    loop_.reset();
}

bool Session::isLoopThread() const {
    return pw_thread_loop_in_thread(loop());
}

void Session::assertDataThread() const {
    assert(pw_data_loop_in_thread(pw_context_get_data_loop(context())));
}

void Session::assertLoopContext(const char* what) const {
    if (!isLoopThread() && loopLocksHeld == 0) {
        log::fatal(std::string(what) + " called outside the PipeWire loop");
    }
}

void Session::setLostHandler(LostHandler handler) {
    auto shared = std::make_shared<LostHandler>(std::move(handler));
    host::MutexLock guard(lock_);
    lostHandler_ = std::move(shared);
}

bool Session::lost() const {
    host::MutexLock guard(lock_);
    return lost_;
}

bool Session::roundTrip(std::chrono::milliseconds timeout) {
    LoopLock guard(*this);
    if (!core_ || lost()) {
        return false;
    }
    const int seq = pw_core_sync(core(), PW_ID_CORE, 0);
    timespec deadline{};
    pw_thread_loop_get_time(loop(), &deadline,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    while (lastDoneSeq_ != seq) {
        if (lost() || pw_thread_loop_timed_wait_full(loop(), &deadline) != 0) {
            return false;
        }
    }
    return true;
}

void Session::onCoreDone(std::uint32_t id, int seq) {
    assertLoopContext("Session::onCoreDone");
    if (id == PW_ID_CORE) {
        lastDoneSeq_ = seq;
        pw_thread_loop_signal(loop(), false);
    }
}

void Session::onCoreError(std::uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    // Errors of a node's own objects reach that node's proxies; those of the core are the
    // connection's, and the connection is not coming back.
    if (id != PW_ID_CORE) {
        return;
    }
    if (res == -ENOENT) {
        // A request that crossed the object's removal (a consumer's link gone a moment before
        // the node let go of its proxy): nothing failed.
        log::extensionLogger().log(log::Level::standard,
                                   "PipeWire had already removed an object: %{public}s",
                                   {message != nullptr ? std::string_view(message)
                                                       : std::string_view(std::strerror(-res))});
        return;
    }
    if (res != -EPIPE) {
        // The daemon refused one request; the connection stays.
        log::extensionLogger().log(log::Level::error, "PipeWire error: %{public}s",
                                   {message != nullptr ? std::string_view(message)
                                                       : std::string_view(std::strerror(-res))});
        return;
    }
    reportLost("PipeWire went away");
    pw_thread_loop_signal(loop(), false);
}

void Session::reportLost(const std::string& reason) {
    std::shared_ptr<LostHandler> handler;
    {
        host::MutexLock guard(lock_);
        if (lost_) {
            return;
        }
        lost_ = true;
        handler = lostHandler_;
    }
    if (handler && *handler) {
        (*handler)(reason);
    }
}

Session::LoopLock::LoopLock(const Session& session) : loop_(session.loop()) {
    pw_thread_loop_lock(loop_);
    ++loopLocksHeld;
}

Session::LoopLock::~LoopLock() {
    --loopLocksHeld;
    pw_thread_loop_unlock(loop_);
}

}  // namespace backends::pipewire
