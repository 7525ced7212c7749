#pragma once

#include <cstdint>
#include <memory>

#include "host/ProcessWide.h"
#include "host/cmio/Device.h"
#include "host/cmio/Error.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/media/YCbCrMatrix.h"

namespace host::cmio {

// The backend behind the camera-extension objects: the in-process host of the tests and tools,
// or a real one of the system. Chosen once by the entry point, before the provider is made.
//
// What the extension calls, and what a backend promises in return. No operation may call back
// into a source (provider, device or stream source) on the calling thread: calls into sources
// are made on the backend's own host threads (host::core::CallLane), never under a lock that
// one of these operations takes. The camera's two locks (the output stream's format lock, the
// input stream's epoch lock) are never held when the extension calls in. A backend changes a
// stream's client list on a host thread, with both notices (host::core::changeStreamingClients).
class CameraHost {
  public:
    virtual ~CameraHost() = default;

    // Called on the main thread during start-up, before startService, once per device. May
    // block for as long as publishing takes (bounded by the backend). False, with an error
    // whose localized description says why, when the device cannot be published; the extension
    // then stops the process.
    virtual bool addDevice(const ProviderRef& provider, const DeviceRef& device, Error* error) = 0;
    // Called on the main thread during start-up, once per stream, in the device's order (the
    // output stream, then the input stream); as addDevice otherwise. A backend may list clients
    // already streaming on an input stream here, with no notice.
    virtual bool addStream(const DeviceRef& device, const StreamRef& stream, Error* error) = 0;
    // Called once on the main thread after every device and stream is added. Starts the
    // backend's threads and returns at once; from then on the backend calls the sources.
    virtual void startService(const ProviderRef& provider) = 0;
    // Stops the backend: once it returns no host thread runs or will run a call into a source
    // or a completion, and held consume requests are released without being called. Called by
    // the owner of the process (a tool, a test) on a thread that is not one of the backend's,
    // before any source is destroyed; may block until the backend's threads are joined.
    // Idempotent. Operations called afterwards do nothing (sendSampleBuffer drops the sample,
    // consumeSampleBuffer releases the completion unrun).
    virtual void stopService() {}

    // Called on the device queue at frame rate, output streams only, before the frame is drawn
    // or converted. Never blocks and takes no lock that is held while pixels are written: with
    // no free buffer the frame is dropped (status dropped, counted by the backend) and the
    // device draws nothing. A lent buffer is of the format and size asked for and is memory
    // the backend sends as it is (a PipeWire buffer, a buffer of the in-process host's pools);
    // another format or size than the consumers read now is refused as dropped. The device
    // fills it on the device queue with no backend lock held, then either sends it with
    // sendSampleBuffer, after which the buffer is the backend's again and the device touches
    // it no more, or lets go of it unsent, and the backend takes it back. The device takes one
    // loan at a time; a backend may drop a second one asked for while the first is out. A
    // backend that lends nothing answers notLending, and the device sends buffers of its own,
    // which the backend copies.
    virtual OutputBufferLoan lendOutputBuffer(const StreamRef& stream, std::uint32_t pixelFormat,
                                              std::int64_t width, std::int64_t height) {
        (void)stream;
        (void)pixelFormat;
        (void)width;
        (void)height;
        return {};
    }

    // Called on the device queue at frame rate, output streams only. Never blocks for more than
    // a copy into a free buffer: with none free the frame is dropped. A sample of a buffer the
    // backend lent (a device loan, or an app frame read into output memory, below) is sent as
    // it is, with no copy; the backend knows it by the buffer's loan (PixelBuffer::loan), never
    // by its address. Any other sample is the extension's; a backend keeps it only while it
    // reads it.
    virtual void sendSampleBuffer(const StreamRef& stream, const media::SampleBufferRef& sample,
                                  std::uint32_t discontinuity, std::uint64_t hostTimeNs) = 0;
    // Called on the device queue, input streams only, up to 90 times a second. Never blocks.
    // The completion runs later on a host thread, never on the caller's thread and never under a
    // backend's lock: with the client's newest frame not yet handed out, or with none (client
    // gone, a newer request made, the stream stopped). host::core::ConsumeQueue does all of it.
    //
    // A backend may hand out an app frame already as the output's consumers read it, to spare
    // the device a copy or a conversion: in BGRA, read into a buffer it lends for output (a
    // PixelBuffer made with createLent, which the device sends as it is); in 420v of the
    // output's size, converted as the device's converter would have made it, with
    // outputYCbCrMatrix(), which the device then sends as it is. Anything else the device
    // converts or copies as any app frame.
    virtual void consumeSampleBuffer(const StreamRef& stream, const ClientRef& client,
                                     ConsumeCompletion completion) = 0;
    // Called on the device queue after each consumed buffer, input streams only. Never blocks.
    virtual void notifyScheduledOutputChanged(const StreamRef& stream,
                                              const CMIOExtensionScheduledOutput& output) = 0;

    // The matrix the host's consumers decode Y'CbCr output with, and so the one the camera
    // encodes its Y'CbCr frames in. Read once for each converter the device makes.
    virtual media::YCbCrMatrix outputYCbCrMatrix() const { return media::YCbCrMatrix::ituR709_2; }
};

// The process's camera host. Until one is installed, a host that accepts every device and
// stream and has no consumers. nullptr restores that. Any thread; the entry point installs one
// before the provider is made.
void installCameraHost(std::shared_ptr<CameraHost> host);
std::shared_ptr<CameraHost> currentCameraHost();
// A camera host installed for a scope, the one before restored after it.
using ScopedCameraHost = ScopedInstall<CameraHost, &installCameraHost, &currentCameraHost>;

}  // namespace host::cmio
