#pragma once

#include "backends/HostNames.h"
#include "host/Result.h"
#include "host/ThreadSafety.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/pipewire/InputNode.h"
#include "backends/pipewire/OutputNode.h"
#include "backends/pipewire/Session.h"
#include "host/cmio/CameraHost.h"
#include "host/core/SourceCalls.h"
#include "host/media/YCbCrMatrix.h"

namespace backends::pipewire {

// The camera host of a Linux desktop: the device's output stream becomes the PipeWire node
// "travenly-cam-output" that video applications read, its input stream "travenly-cam-input"
// that the companion app feeds. Every call into a source goes through one call lane of its own,
// in order, never from a PipeWire callback or under the loop's lock.
class PipeWireHost final : public cmio::CameraHost {
  public:
    struct Options {
        // Called once, on the loop thread, when the daemon goes away for good; by default the
        // line is logged at error level and the process exits non-zero, so its unit restarts it.
        Session::LostHandler onLost;
    };

    // Connects to PipeWire; why not when the daemon cannot be reached.
    static host::Result<std::shared_ptr<PipeWireHost>> create(Options options);
    ~PipeWireHost() override;

    // Start-up, on the main thread. The nodes are made when the device is added, the output
    // stream's first: the V4L2 wrapper presents the first video node it meets as /dev/video0.
    // Blocks until PipeWire lists them (bounded).
    bool addDevice(const cmio::ProviderRef& provider, const cmio::DeviceRef& device,
                   cmio::Error* error) override;
    bool addStream(const cmio::DeviceRef& device, const cmio::StreamRef& stream,
                   cmio::Error* error) override;
    // The nodes serve from the moment they are made; nothing more to start.
    void startService(const cmio::ProviderRef& provider) override;
    // Removes both nodes, then stops the lane. Not on the loop thread nor the lane's. Idempotent.
    void stopService() override;

    // Called on the device queue at frame rate; never blocks. The output node's buffers are
    // lent (see OutputNode); dropped for any other stream or once stopped.
    cmio::OutputBufferLoan lendOutputBuffer(const cmio::StreamRef& stream,
                                            std::uint32_t pixelFormat, std::int64_t width,
                                            std::int64_t height) override;
    // Called on the device queue at frame rate; never blocks (see OutputNode).
    void sendSampleBuffer(const cmio::StreamRef& stream, const media::SampleBufferRef& sample,
                          std::uint32_t discontinuity, std::uint64_t hostTimeNs) override;
    // Called on the device queue; the input node's newest frame or the request held for the
    // next one (see InputNode). Without an input node the completion is released unrun.
    void consumeSampleBuffer(const cmio::StreamRef& stream, const cmio::ClientRef& client,
                             cmio::ConsumeCompletion completion) override;
    // The input stream's consumed-buffer report: the frame was copied out at once, so PipeWire
    // has nothing to be told.
    void notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                      const cmio::CMIOExtensionScheduledOutput& output) override;

    // Browsers, Firefox and ffmpeg decode NV12 from PipeWire as BT.601 whatever a node declares;
    // the node declares it too.
    media::YCbCrMatrix outputYCbCrMatrix() const override { return media::YCbCrMatrix::ituR601_4; }

    // The nodes, once made. Any thread.
    std::shared_ptr<OutputNode> outputNode() const;
    std::shared_ptr<InputNode> inputNode() const;

    struct Key {};
    PipeWireHost(Key, Options options, std::unique_ptr<Session> session);

  private:
    bool addOutput(const cmio::StreamRef& stream, NodeIdentity identity, cmio::Error* error);
    bool addInput(const cmio::StreamRef& stream, cmio::Error* error);

    // Fixed after construction.
    const Options options_;
    std::unique_ptr<Session> session_;
    core::CallLane lane_;

    mutable host::Mutex lock_;
    // Guarded by lock_; set during start-up, cleared by stopService. Frames and consume requests
    // take a reference under the lock and use the node without it.
    std::shared_ptr<OutputNode> output_ GUARDED_BY(lock_);
    cmio::StreamRef outputStream_ GUARDED_BY(lock_);
    std::shared_ptr<InputNode> input_ GUARDED_BY(lock_);
    cmio::StreamRef inputStream_ GUARDED_BY(lock_);
    bool stopped_ GUARDED_BY(lock_) = false;
};

// Installs the PipeWire camera host as the process's camera host; why start-up cannot go on
// when PipeWire cannot be reached. Main thread, before the provider is made.
host::Result<void> installPipeWireHost();

}  // namespace backends::pipewire
