#include "host/core/SourceCalls.h"

namespace host::core {

namespace {

template <typename Call>
CallResult withSlot(ErrorSlot slot, Call call) {
    cmio::Error error;
    CallResult result;
    result.ok = call(slot == ErrorSlot::given ? &error : nullptr);
    if (error != cmio::Error{}) {
        result.error = std::move(error);
    }
    return result;
}

}  // namespace

CallLane::CallLane(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

CallLane::~CallLane() {
    stop();
}

void CallLane::post(dispatch::Task call) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        calls_.push_back(std::move(call));
    }
    wake_.notify_one();
}

void CallLane::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        calls_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool CallLane::isCurrent() const {
    return thread_.get_id() == std::this_thread::get_id();
}

void CallLane::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !calls_.empty(); });
        if (stopping_) {
            return;
        }
        dispatch::Task call = std::move(calls_.front());
        calls_.pop_front();
        guard.unlock();
        call();
        call.reset();
        guard.lock();
    }
}

CallResult setStreamProperties(const cmio::StreamRef& stream,
                               const cmio::CMIOExtensionStreamProperties& properties,
                               ErrorSlot slot) {
    const auto source = stream ? stream->source() : nullptr;
    if (!source) {
        return {};
    }
    return withSlot(
        slot, [&](cmio::Error* error) { return source->setStreamProperties(properties, error); });
}

bool authorizedToStartStream(const cmio::StreamRef& stream, const cmio::ClientRef& client) {
    const auto source = stream ? stream->source() : nullptr;
    return source && source->authorizedToStartStreamForClient(client);
}

CallResult startStream(const cmio::StreamRef& stream) {
    const auto source = stream ? stream->source() : nullptr;
    if (!source) {
        return {};
    }
    return withSlot(ErrorSlot::given,
                    [&](cmio::Error* error) { return source->startStream(error); });
}

CallResult stopStream(const cmio::StreamRef& stream) {
    const auto source = stream ? stream->source() : nullptr;
    if (!source) {
        return {};
    }
    return withSlot(ErrorSlot::given,
                    [&](cmio::Error* error) { return source->stopStream(error); });
}

std::vector<cmio::StreamFormatRef> formats(const cmio::StreamRef& stream) {
    const auto source = stream ? stream->source() : nullptr;
    return source ? source->formats() : std::vector<cmio::StreamFormatRef>{};
}

void changeStreamingClients(const cmio::StreamRef& stream,
                            const std::function<void(std::vector<cmio::ClientRef>&)>& edit) {
    if (!stream) {
        return;
    }
    std::vector<cmio::ClientRef> clients = stream->streamingClients();
    stream->willChangeStreamingClients();
    edit(clients);
    stream->replaceStreamingClients(std::move(clients));
    stream->didChangeStreamingClients();
}

}  // namespace host::core
