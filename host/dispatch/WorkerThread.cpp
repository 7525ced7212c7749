#include "host/dispatch/WorkerThread.h"

#include <pthread.h>
#include <sys/resource.h>

namespace host::dispatch {
namespace {

// The state of the worker whose body runs on this thread, if any.
thread_local const void* runningWorker = nullptr;

int niceFor(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::userInteractive:
            return -10;
        case QualityOfService::userInitiated:
            return -5;
        case QualityOfService::utility:
            return 5;
        case QualityOfService::background:
            return 10;
        default:
            return 0;
    }
}

}  // namespace

WorkerThread::WorkerThread(std::string name, QualityOfService qos, Body body,
                           std::function<void()> wake)
    : state_(std::make_shared<State>()), wake_(std::move(wake)) {
    // The thread holds the state, so that a detached body still reads a live flag.
    thread_ = std::thread([state = state_, name = std::move(name), qos, body = std::move(body)] {
        runningWorker = state.get();
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        if (qos != QualityOfService::unspecified) {
            // Best effort: raising priority needs a capability the process may not have.
            setpriority(PRIO_PROCESS, 0, niceFor(qos));
        }
        body(state->stop);
    });
}

WorkerThread::~WorkerThread() {
    stop();
}

void WorkerThread::stop() {
    state_->stop.requested_.store(true, std::memory_order_release);
    if (wake_) {
        wake_();
    }
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool WorkerThread::isCurrent() const {
    return runningWorker == state_.get();
}

}  // namespace host::dispatch
