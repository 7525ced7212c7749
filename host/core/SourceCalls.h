#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/cmio/Device.h"
#include "host/cmio/Error.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Properties.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/Task.h"

// The host side that every camera backend shares: the calls into the provider, device and stream
// sources, the changes of a stream's client list, and (ConsumeQueue.h) the per-client frames of
// an input stream. A backend translates its platform's events into these and nothing more.
namespace host::core {

// What a host call returned, and the error the source wrote into the out-slot, if it wrote one.
struct CallResult {
    bool ok = false;
    std::optional<cmio::Error> error;
};

// Whether a call hands the source an error out-slot (a real host may hand none).
enum class ErrorSlot { given, none };

// A serial lane of host calls: runs tasks one at a time, in order of posting, on a worker thread
// of its own. A backend posts every call into a source here, so that no call is made from a
// platform callback or under a backend's lock, and the calls of one stream keep their order.
// Under virtual time the lane runs no thread: the test's drains run it, like a serial queue.
class CallLane {
  public:
    explicit CallLane(std::string label);
    ~CallLane();  // stop()
    CallLane(const CallLane&) = delete;
    CallLane& operator=(const CallLane&) = delete;

    // Any thread; never blocks. After stop() the call is released at once without running.
    void post(dispatch::Task call);
    // Runs nothing more (a call already running finishes); joins the thread, or detaches it when
    // called on the lane itself. Idempotent.
    void stop();
    // True on the lane's thread while it runs one of the lane's calls.
    bool isCurrent() const;
    // Waits until every call posted before it has run or been released. Any thread but the
    // lane's; under virtual time it returns at once (the test's drain runs the lane).
    void flush();

    const std::string& label() const;

  private:
    // Fixed after construction.
    const dispatch::SerialQueueRef queue_;
};

// Calls into a provider's, a device's or a stream's source, made on the calling thread (a
// lane's or another host thread's, never under a backend's lock). An object whose source is
// gone answers false or empty, and so does a null object.

CallResult connectClient(const cmio::ProviderRef& provider, const cmio::ClientRef& client,
                         ErrorSlot slot = ErrorSlot::given);
void disconnectClient(const cmio::ProviderRef& provider, const cmio::ClientRef& client);
cmio::CMIOExtensionProviderProperties providerProperties(const cmio::ProviderRef& provider,
                                                         const cmio::PropertySet& keys);
CallResult setProviderProperties(const cmio::ProviderRef& provider,
                                 const cmio::CMIOExtensionProviderProperties& properties,
                                 ErrorSlot slot = ErrorSlot::given);
cmio::PropertySet providerAvailableProperties(const cmio::ProviderRef& provider);

cmio::CMIOExtensionDeviceProperties deviceProperties(const cmio::DeviceRef& device,
                                                     const cmio::PropertySet& keys);
CallResult setDeviceProperties(const cmio::DeviceRef& device,
                               const cmio::CMIOExtensionDeviceProperties& properties,
                               ErrorSlot slot = ErrorSlot::given);
cmio::PropertySet deviceAvailableProperties(const cmio::DeviceRef& device);

cmio::CMIOExtensionStreamProperties streamProperties(const cmio::StreamRef& stream,
                                                     const cmio::PropertySet& keys);
CallResult setStreamProperties(const cmio::StreamRef& stream,
                               const cmio::CMIOExtensionStreamProperties& properties,
                               ErrorSlot slot = ErrorSlot::given);
cmio::PropertySet streamAvailableProperties(const cmio::StreamRef& stream);
bool authorizedToStartStream(const cmio::StreamRef& stream, const cmio::ClientRef& client);
CallResult startStream(const cmio::StreamRef& stream, ErrorSlot slot = ErrorSlot::given);
CallResult stopStream(const cmio::StreamRef& stream, ErrorSlot slot = ErrorSlot::given);
std::vector<cmio::StreamFormatRef> formats(const cmio::StreamRef& stream);

// Changes a stream's client list: the before-change notice, the edit (a read-modify-write of the
// list under the stream's own lock: it must not call into the stream), the after-change notice.
// Runs on a host thread; the observers' handlers run on it too. A null stream is left alone.
void changeStreamingClients(const cmio::StreamRef& stream,
                            const std::function<void(std::vector<cmio::ClientRef>&)>& edit);

// The identifiers listed in `before` and missing from `after`: the clients that left.
std::vector<cmio::Uuid> clientsThatLeft(const std::vector<cmio::ClientRef>& before,
                                        const std::vector<cmio::ClientRef>& after);

}  // namespace host::core
