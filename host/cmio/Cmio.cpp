/*
 * Keeps the lists of streams, devices and streaming clients behind the camera-extension objects,
 * and passes their operations to the camera host currently installed for the process. Adding a
 * device or stream goes to the host first and is recorded here only once the host accepts it.
 * Frame and consume calls go straight through, with the stream passing itself as a shared
 * reference. In the other direction, a change to a stream's client list reaches its observers as a
 * notice before and a notice after. Each object guards its list with its own lock, which is
 * released before a host or an observer is called.
 */
#include <algorithm>

#include "host/ProcessWide.h"
#include "host/cmio/CameraHost.h"
#include "host/cmio/Device.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/log/ExtensionLogger.h"

namespace host::cmio {
namespace {

// Accepts everything and serves nobody: the host of a process that installed none. It says so
// when the service starts, so that a camera published to nobody is not mistaken for a working one.
class DetachedHost final : public CameraHost {
  public:
    bool addDevice(const ProviderRef&, const DeviceRef&, Error*) override { return true; }
    bool addStream(const DeviceRef&, const StreamRef&, Error*) override { return true; }
    void startService(const ProviderRef&) override {
        log::extensionLogger().log(log::Level::error,
                                   "No camera host serves this process: the camera is published "
                                   "to nobody");
    }
    void sendSampleBuffer(const StreamRef&, const media::SampleBufferRef&, std::uint32_t,
                          std::uint64_t) override {}
    void consumeSampleBuffer(const StreamRef&, const ClientRef&,
                             ConsumeCompletion completion) override {
        completion(nullptr, 0, 0, false, std::nullopt);
    }
    void notifyScheduledOutputChanged(const StreamRef&,
                                      const CMIOExtensionScheduledOutput&) override {}
};

// The slot is allocated once and never deleted. The lambda runs inside current(), while the slot's
// non-recursive lock is held, so making the default host must not itself ask for the current host.
ProcessWide<CameraHost>& hostSlot() {
    static auto* slot = new ProcessWide<CameraHost>(
        []() -> std::shared_ptr<CameraHost> { return std::make_shared<DetachedHost>(); });
    return *slot;
}

}  // namespace

void installCameraHost(std::shared_ptr<CameraHost> host) {
    hostSlot().install(std::move(host));
}

// The returned reference keeps the host alive for the caller's whole call, even if another thread
// installs a different one meanwhile.
std::shared_ptr<CameraHost> currentCameraHost() {
    return hostSlot().current();
}

// CMIOExtensionStream

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName, Uuid streamID,
                                         StreamDirection direction, StreamClockType clockType,
                                         std::weak_ptr<CMIOExtensionStreamSource> source)
    : localizedName_(std::move(localizedName)),
      streamID_(streamID),
      direction_(direction),
      clockType_(clockType),
      source_(std::move(source)) {}

// The stream must be owned by a shared_ptr, because its host calls use shared_from_this(). The
// source is held only weakly, so whoever created it has to keep it alive.
StreamRef CMIOExtensionStream::create(std::string localizedName, Uuid streamID,
                                      StreamDirection direction, StreamClockType clockType,
                                      const std::shared_ptr<CMIOExtensionStreamSource>& source) {
    return std::make_shared<CMIOExtensionStream>(std::move(localizedName), streamID, direction,
                                                 clockType, source);
}

// Returns a copy taken under the lock; later changes to the list do not show in it.
std::vector<ClientRef> CMIOExtensionStream::streamingClients() const {
    host::MutexLock guard(lock_);
    return clients_;
}

std::unique_ptr<ClientsObservation> CMIOExtensionStream::observeStreamingClients(
    ObservingOptions options, ClientsObservation::Handler handler) {
    // Shared so that notify() can copy the pointer under the lock and still call the handler after
    // its observer entry has been removed.
    auto shared = std::make_shared<ClientsObservation::Handler>(std::move(handler));
    std::uint64_t id = 0;
    {
        host::MutexLock guard(lock_);
        // Ids only count up and are taken under the lock, so removing one observer cannot hit
        // another.
        id = nextObserverId_++;
        observers_.push_back(Observer{id, options, shared});
    }
    // Runs on the calling thread before the observation is returned, so the handler cannot rely on
    // the caller having stored it yet. The observer is already registered, so a change on another
    // thread may reach the handler at the same time or earlier.
    if (options.initial) {
        (*shared)(ChangeNotice::afterChange);
    }
    return std::make_unique<ClientsObservation>(weak_from_this(), id);
}

ClientsObservation::~ClientsObservation() {
    // The observation does not keep its stream alive; if the stream has gone, its observer list
    // went with it.
    if (auto stream = stream_.lock()) {
        stream->removeObserver(id_);
    }
}

void CMIOExtensionStream::removeObserver(std::uint64_t id) {
    host::MutexLock guard(lock_);
    std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

// Collects the handlers under the lock and calls them after releasing it, so a handler may read
// the client list or drop its own observation without deadlock. In return, a handler already
// collected is still called if its observation is destroyed meanwhile.
void CMIOExtensionStream::notify(ChangeNotice notice) {
    std::vector<std::shared_ptr<ClientsObservation::Handler>> handlers;
    {
        host::MutexLock guard(lock_);
        for (const Observer& o : observers_) {
            // With two observers of which one set prior, beforeChange reaches one handler and
            // afterChange reaches both.
            if (notice == ChangeNotice::afterChange || o.options.prior) {
                handlers.push_back(o.handler);
            }
        }
    }
    for (const auto& handler : handlers) {
        (*handler)(notice);
    }
}

void CMIOExtensionStream::willChangeStreamingClients() {
    notify(ChangeNotice::beforeChange);
}

// Sends no notice itself; a caller that wants observers told puts it between
// willChangeStreamingClients() and didChangeStreamingClients(), as setStreamingClients() does.
void CMIOExtensionStream::replaceStreamingClients(std::vector<ClientRef> clients) {
    host::MutexLock guard(lock_);
    clients_ = std::move(clients);
}

void CMIOExtensionStream::editStreamingClients(
    const std::function<void(std::vector<ClientRef>&)>& edit) {
    // The edit runs with the lock held, so that reading and changing the list is one step. It must
    // not call back into this stream's client or observer methods, which take the same
    // non-recursive lock.
    host::MutexLock guard(lock_);
    edit(clients_);
}

void CMIOExtensionStream::didChangeStreamingClients() {
    notify(ChangeNotice::afterChange);
}

// Handlers that read streamingClients() find the old list in the first notice and the new one in
// the second, provided no other thread changes it in between: the lock is not held across the
// three steps. Both notices go out even when the new list equals the old.
void CMIOExtensionStream::setStreamingClients(std::vector<ClientRef> clients) {
    willChangeStreamingClients();
    replaceStreamingClients(std::move(clients));
    didChangeStreamingClients();
}

OutputBufferLoan CMIOExtensionStream::lendOutputBuffer(std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height) {
    // The host is looked up afresh on each call, so a newly installed one takes effect from the
    // next operation.
    return currentCameraHost()->lendOutputBuffer(shared_from_this(), pixelFormat, width, height);
}

void CMIOExtensionStream::sendSampleBuffer(const media::SampleBufferRef& sample,
                                           std::uint32_t discontinuity,
                                           std::uint64_t hostTimeInNanoseconds) {
    currentCameraHost()->sendSampleBuffer(shared_from_this(), sample, discontinuity,
                                          hostTimeInNanoseconds);
}

void CMIOExtensionStream::consumeSampleBufferFromClient(const ClientRef& client,
                                                        ConsumeCompletion completion) {
    currentCameraHost()->consumeSampleBuffer(shared_from_this(), client, std::move(completion));
}

void CMIOExtensionStream::notifyScheduledOutputChanged(const CMIOExtensionScheduledOutput& output) {
    currentCameraHost()->notifyScheduledOutputChanged(shared_from_this(), output);
}

// CMIOExtensionDevice

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, Uuid deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : localizedName_(std::move(localizedName)),
      deviceID_(deviceID),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(std::move(source)) {}

DeviceRef CMIOExtensionDevice::create(std::string localizedName, Uuid deviceID,
                                      std::optional<std::string> legacyDeviceID,
                                      const std::shared_ptr<CMIOExtensionDeviceSource>& source) {
    return std::make_shared<CMIOExtensionDevice>(std::move(localizedName), deviceID,
                                                 std::move(legacyDeviceID), source);
}

bool CMIOExtensionDevice::addStream(const StreamRef& stream, Error* error) {
    if (!stream) {
        setError(error, Error{osStatusErrorDomain, -50, "No stream to add"});
        return false;
    }
    // Called without the lock, and before the stream is recorded: during this call streams() does
    // not yet contain it, and a refusal leaves the list as it was, with the error left to the host
    // to fill in.
    if (!currentCameraHost()->addStream(shared_from_this(), stream, error)) {
        return false;
    }
    host::MutexLock guard(lock_);
    streams_.push_back(stream);
    return true;
}

std::vector<StreamRef> CMIOExtensionDevice::streams() const {
    host::MutexLock guard(lock_);
    return streams_;
}

// CMIOExtensionProvider

CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             dispatch::SerialQueueRef clientQueue)
    : source_(std::move(source)), clientQueue_(std::move(clientQueue)) {}

ProviderRef CMIOExtensionProvider::create(
    const std::shared_ptr<CMIOExtensionProviderSource>& source,
    dispatch::SerialQueueRef clientQueue) {
    return std::make_shared<CMIOExtensionProvider>(source, std::move(clientQueue));
}

bool CMIOExtensionProvider::addDevice(const DeviceRef& device, Error* error) {
    if (!device) {
        setError(error, Error{osStatusErrorDomain, -50, "No device to add"});
        return false;
    }
    // Same order as for streams: a device the host refuses never appears in devices().
    if (!currentCameraHost()->addDevice(shared_from_this(), device, error)) {
        return false;
    }
    host::MutexLock guard(lock_);
    devices_.push_back(device);
    return true;
}

void CMIOExtensionProvider::startService(const ProviderRef& provider) {
    currentCameraHost()->startService(provider);
}

std::vector<DeviceRef> CMIOExtensionProvider::devices() const {
    host::MutexLock guard(lock_);
    return devices_;
}

}  // namespace host::cmio
