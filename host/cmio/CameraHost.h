#pragma once

#include <cstdint>
#include <memory>

#include "host/cmio/Device.h"
#include "host/cmio/Error.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/media/YCbCrMatrix.h"

namespace host::cmio {

// The backend behind the camera-extension objects: the in-process host of the tests and tools,
// or the real one of the system. Chosen once by the entry point, before the provider is made.
// Every operation may be called from any thread.
class CameraHost {
  public:
    virtual ~CameraHost() = default;

    virtual bool addDevice(const ProviderRef& provider, const DeviceRef& device, Error* error) = 0;
    virtual bool addStream(const DeviceRef& device, const StreamRef& stream, Error* error) = 0;
    virtual void startService(const ProviderRef& provider) = 0;

    virtual void sendSampleBuffer(const StreamRef& stream, const SampleBufferRef& sample,
                                  std::uint32_t discontinuity, std::uint64_t hostTimeNs) = 0;
    virtual void consumeSampleBuffer(const StreamRef& stream, const ClientRef& client,
                                     ConsumeCompletion completion) = 0;
    virtual void notifyScheduledOutputChanged(const StreamRef& stream,
                                              const CMIOExtensionScheduledOutput& output) = 0;

    // The matrix the host's consumers decode Y'CbCr output with, and so the one the camera
    // encodes its Y'CbCr frames in. Read once for each converter the device makes.
    virtual YCbCrMatrix outputYCbCrMatrix() const { return YCbCrMatrix::ituR709_2; }
};

// The process's camera host. Until one is installed, a host that accepts every device and
// stream and has no consumers. nullptr restores that.
void installCameraHost(std::shared_ptr<CameraHost> host);
std::shared_ptr<CameraHost> currentCameraHost();

}  // namespace host::cmio
