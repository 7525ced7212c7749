#pragma once

#include <memory>
#include <vector>

#include "host/ThreadSafety.h"
#include "host/cmio/Device.h"
#include "host/cmio/Error.h"
#include "host/cmio/Sources.h"
#include "host/dispatch/SerialQueue.h"

namespace host::cmio {

// The extension's provider: its devices, published through the camera host.
class CMIOExtensionProvider : public std::enable_shared_from_this<CMIOExtensionProvider> {
  public:
    static std::shared_ptr<CMIOExtensionProvider> create(
        const std::shared_ptr<CMIOExtensionProviderSource>& source,
        dispatch::SerialQueueRef clientQueue);

    // Asks the camera host to publish the device; false with the host's error when it refuses.
    bool addDevice(const DeviceRef& device, Error* error);

    // Starts serving the host; returns, and the caller then parks its main thread.
    static void startService(const std::shared_ptr<CMIOExtensionProvider>& provider);

    std::shared_ptr<CMIOExtensionProviderSource> source() const { return source_.lock(); }
    const dispatch::SerialQueueRef& clientQueue() const { return clientQueue_; }
    std::vector<DeviceRef> devices() const;

    CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                          dispatch::SerialQueueRef clientQueue);

  private:
    // Fixed after construction.
    const std::weak_ptr<CMIOExtensionProviderSource> source_;
    const dispatch::SerialQueueRef clientQueue_;

    mutable host::Mutex lock_;
    // Guarded by lock_.
    std::vector<DeviceRef> devices_ GUARDED_BY(lock_);
};
using ProviderRef = std::shared_ptr<CMIOExtensionProvider>;

}  // namespace host::cmio
