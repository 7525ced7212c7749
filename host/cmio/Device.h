#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ThreadSafety.h"
#include "host/cmio/Error.h"
#include "host/cmio/Sources.h"
#include "host/cmio/Stream.h"
#include "host/cmio/Uuid.h"

namespace host::cmio {

// A published device and its streams.
class CMIOExtensionDevice : public std::enable_shared_from_this<CMIOExtensionDevice> {
  public:
    static std::shared_ptr<CMIOExtensionDevice> create(
        std::string localizedName, Uuid deviceID, std::optional<std::string> legacyDeviceID,
        const std::shared_ptr<CMIOExtensionDeviceSource>& source);

    // Asks the camera host to take the stream; false with the host's error when it refuses.
    bool addStream(const StreamRef& stream, Error* error);

    const std::string& localizedName() const { return localizedName_; }
    const Uuid& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    // The source given at creation, while it lives (the device does not keep it alive).
    std::shared_ptr<CMIOExtensionDeviceSource> source() const { return source_.lock(); }
    std::vector<StreamRef> streams() const;

    CMIOExtensionDevice(std::string localizedName, Uuid deviceID,
                        std::optional<std::string> legacyDeviceID,
                        std::weak_ptr<CMIOExtensionDeviceSource> source);

  private:
    // Fixed after construction.
    const std::string localizedName_;
    const Uuid deviceID_;
    const std::optional<std::string> legacyDeviceID_;
    const std::weak_ptr<CMIOExtensionDeviceSource> source_;

    mutable host::Mutex lock_;
    // Guarded by lock_.
    std::vector<StreamRef> streams_ GUARDED_BY(lock_);
};
using DeviceRef = std::shared_ptr<CMIOExtensionDevice>;

}  // namespace host::cmio
