#include "host/core/SourceCalls.h"

namespace host::core {

CallLane::CallLane(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

CallLane::~CallLane() {
    stop();
}

void CallLane::post(dispatch::Task call) {
    std::lock_guard guard(lock_);
    if (stopping_) {
        return;
    }
    tasks_.push_back(std::move(call));
    wake_.notify_one();
}

void CallLane::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool CallLane::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void CallLane::run() {
    for (;;) {
        dispatch::Task task;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

CallResult setStreamProperties(const cmio::StreamRef& stream,
                               const cmio::CMIOExtensionStreamProperties& properties,
                               ErrorSlot slot) {
    const auto source = stream ? stream->source() : nullptr;
    if (!source) {
        return {};
    }
    cmio::Error error;
    CallResult result;
    result.ok =
        source->setStreamProperties(properties, slot == ErrorSlot::given ? &error : nullptr);
    if (!result.ok && slot == ErrorSlot::given) {
        result.error = error;
    }
    return result;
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
    cmio::Error error;
    CallResult result;
    result.ok = source->startStream(&error);
    if (!result.ok) {
        result.error = error;
    }
    return result;
}

CallResult stopStream(const cmio::StreamRef& stream) {
    const auto source = stream ? stream->source() : nullptr;
    if (!source) {
        return {};
    }
    cmio::Error error;
    CallResult result;
    result.ok = source->stopStream(&error);
    if (!result.ok) {
        result.error = error;
    }
    return result;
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
