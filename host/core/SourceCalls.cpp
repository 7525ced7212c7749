/*
 * Makes the host's calls into provider, device and stream sources, and runs the serial lane meant
 * to carry them. Each wrapper gets the source through sourceOf() and gives an empty answer when
 * there is none; those that return a CallResult go through withSlot(), which pairs the returned
 * flag with any error written. The wrappers run on the calling thread and do not post to a lane
 * themselves, so ordering is up to the caller. The last functions change a stream's client list
 * between its two notices and work out who left it.
 */
#include "host/core/SourceCalls.h"

#include <algorithm>
#include <future>

#include "host/dispatch/VirtualTime.h"

namespace host::core {
namespace {

// Runs a call that takes an error out-slot, and keeps what the callee wrote into it.
template <typename Call>
CallResult withSlot(ErrorSlot slot, Call call) {
    cmio::Error error;
    CallResult result;
    result.ok = call(slot == ErrorSlot::given ? &error : nullptr);
    // An error counts as written when it differs from a default one, whatever the call returned: a
    // success can carry an error and a failure can come without one. With ErrorSlot::none the
    // local error stays untouched, so result.error stays empty.
    if (error != cmio::Error{}) {
        result.error = std::move(error);
    }
    return result;
}

// The return type follows the object's own source(), so one template serves all three kinds. For a
// stream that is a shared_ptr, which keeps the source alive during the call even if its owner lets
// go meanwhile.
template <typename Object>
auto sourceOf(const Object& object) -> decltype(object->source()) {
    return object ? object->source() : nullptr;
}

}  // namespace

// CallLane

CallLane::CallLane(std::string label)
    : queue_(dispatch::SerialQueue::create(std::move(label),
                                           dispatch::QualityOfService::userInteractive)) {}

CallLane::~CallLane() {
    // Harmless if the owner has stopped the lane already, since stop() is idempotent.
    stop();
}

void CallLane::post(dispatch::Task call) {
    queue_->async(std::move(call));
}

void CallLane::stop() {
    queue_->stop();
}

bool CallLane::isCurrent() const {
    return queue_->isCurrent();
}

void CallLane::flush() {
    // On the lane itself the wait would block the very thread that has to run the marker; under
    // virtual time no thread would run it at all.
    if (dispatch::VirtualTime::isInstalled() || isCurrent()) {
        return;
    }
    // The marker signals when it is released: after it ran, or unrun by a stopped lane.
    struct Marker {
        std::promise<void> done;
        ~Marker() { done.set_value(); }
    };
    auto marker = std::make_shared<Marker>();
    // The future must be taken first, as the next line gives the marker away.
    std::future<void> finished = marker->done.get_future();
    // The marker is moved, not copied: a reference left in this function would keep it alive
    // through the wait, which would then never end. The reset signals as soon as the call runs,
    // without depending on when the queue destroys the task.
    post([marker = std::move(marker)]() mutable { marker.reset(); });
    finished.wait();
}

const std::string& CallLane::label() const {
    return queue_->label();
}

// Provider

CallResult connectClient(const cmio::ProviderRef& provider, const cmio::ClientRef& client,
                         ErrorSlot slot) {
    const auto source = sourceOf(provider);
    if (!source) {
        // Not ok and no error, the same answer as from a source that refuses without writing one.
        return {};
    }
    // Capturing by reference is fine here because withSlot() makes the call before it returns.
    return withSlot(slot, [&](cmio::Error* error) { return source->connectClient(client, error); });
}

void disconnectClient(const cmio::ProviderRef& provider, const cmio::ClientRef& client) {
    if (const auto source = sourceOf(provider)) {
        source->disconnectClient(client);
    }
}

cmio::CMIOExtensionProviderProperties providerProperties(const cmio::ProviderRef& provider,
                                                         const cmio::PropertySet& keys) {
    const auto source = sourceOf(provider);
    // The source gets a slot to write to, but its error is dropped: the caller sees only the
    // properties returned.
    cmio::Error error;
    return source ? source->providerPropertiesForProperties(keys, &error)
                  : cmio::CMIOExtensionProviderProperties{};
}

CallResult setProviderProperties(const cmio::ProviderRef& provider,
                                 const cmio::CMIOExtensionProviderProperties& properties,
                                 ErrorSlot slot) {
    const auto source = sourceOf(provider);
    if (!source) {
        return {};
    }
    return withSlot(
        slot, [&](cmio::Error* error) { return source->setProviderProperties(properties, error); });
}

cmio::PropertySet providerAvailableProperties(const cmio::ProviderRef& provider) {
    const auto source = sourceOf(provider);
    return source ? source->availableProperties() : cmio::PropertySet{};
}

// Device

cmio::CMIOExtensionDeviceProperties deviceProperties(const cmio::DeviceRef& device,
                                                     const cmio::PropertySet& keys) {
    const auto source = sourceOf(device);
    // As for the provider, an error written here does not reach the caller.
    cmio::Error error;
    return source ? source->devicePropertiesForProperties(keys, &error)
                  : cmio::CMIOExtensionDeviceProperties{};
}

CallResult setDeviceProperties(const cmio::DeviceRef& device,
                               const cmio::CMIOExtensionDeviceProperties& properties,
                               ErrorSlot slot) {
    const auto source = sourceOf(device);
    if (!source) {
        return {};
    }
    return withSlot(
        slot, [&](cmio::Error* error) { return source->setDeviceProperties(properties, error); });
}

cmio::PropertySet deviceAvailableProperties(const cmio::DeviceRef& device) {
    const auto source = sourceOf(device);
    // An empty set can mean either that the source is gone or that it offers no properties.
    return source ? source->availableProperties() : cmio::PropertySet{};
}

// Stream

cmio::CMIOExtensionStreamProperties streamProperties(const cmio::StreamRef& stream,
                                                     const cmio::PropertySet& keys) {
    const auto source = sourceOf(stream);
    cmio::Error error;
    return source ? source->streamPropertiesForProperties(keys, &error)
                  : cmio::CMIOExtensionStreamProperties{};
}

CallResult setStreamProperties(const cmio::StreamRef& stream,
                               const cmio::CMIOExtensionStreamProperties& properties,
                               ErrorSlot slot) {
    const auto source = sourceOf(stream);
    if (!source) {
        return {};
    }
    return withSlot(
        slot, [&](cmio::Error* error) { return source->setStreamProperties(properties, error); });
}

cmio::PropertySet streamAvailableProperties(const cmio::StreamRef& stream) {
    const auto source = sourceOf(stream);
    return source ? source->availableProperties() : cmio::PropertySet{};
}

bool authorizedToStartStream(const cmio::StreamRef& stream, const cmio::ClientRef& client) {
    const auto source = sourceOf(stream);
    // Without a source nobody is authorized.
    return source && source->authorizedToStartStreamForClient(client);
}

// Passes the call on and nothing more: it neither asks authorizedToStartStream() nor touches the
// client list, so a backend has to do both itself where needed.
CallResult startStream(const cmio::StreamRef& stream, ErrorSlot slot) {
    const auto source = sourceOf(stream);
    if (!source) {
        return {};
    }
    return withSlot(slot, [&](cmio::Error* error) { return source->startStream(error); });
}

CallResult stopStream(const cmio::StreamRef& stream, ErrorSlot slot) {
    const auto source = sourceOf(stream);
    if (!source) {
        return {};
    }
    return withSlot(slot, [&](cmio::Error* error) { return source->stopStream(error); });
}

std::vector<cmio::StreamFormatRef> formats(const cmio::StreamRef& stream) {
    const auto source = sourceOf(stream);
    // A copy of the list is returned, and it is empty when the source is gone.
    return source ? source->formats() : std::vector<cmio::StreamFormatRef>{};
}

// Client lists

void changeStreamingClients(const cmio::StreamRef& stream,
                            const std::function<void(std::vector<cmio::ClientRef>&)>& edit) {
    if (!stream) {
        return;
    }
    // The stream's lock is held for the edit, not across the three steps. Two threads changing the
    // same stream may therefore interleave their notices, but neither edit is lost, since each
    // reads and writes the list under the lock.
    stream->willChangeStreamingClients();
    stream->editStreamingClients(edit);
    stream->didChangeStreamingClients();
}

std::vector<cmio::Uuid> clientsThatLeft(const std::vector<cmio::ClientRef>& before,
                                        const std::vector<cmio::ClientRef>& after) {
    std::vector<cmio::Uuid> left;
    for (const auto& client : before) {
        // Clients are matched by identifier, not by pointer, so a new object for the same client
        // counts as staying. Null entries are skipped in both lists: before {A, null, B} and after
        // {B, C} give {A}. The result keeps the order of before, and newcomers such as C are not
        // reported.
        const bool stays = std::any_of(after.begin(), after.end(), [&](const auto& c) {
            return c && client && c->clientID() == client->clientID();
        });
        if (client && !stays) {
            left.push_back(client->clientID());
        }
    }
    return left;
}

}  // namespace host::core
