#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cmio/CameraHost.h"
#include "host/core/SourceCalls.h"
#include "host/pipewire/Negotiation.h"
#include "host/pipewire/OutputNode.h"
#include "host/pipewire/Session.h"

namespace host::pipewire {

// The camera host of a Linux desktop: the device's output stream becomes the PipeWire node
// "travenly-cam-output" that video applications read. Every call into a source goes through one
// call lane of its own, never from a PipeWire callback or under the loop's lock.
class PipeWireHost final : public cmio::CameraHost {
  public:
    struct Options {
        // What the NV12 entry's bytes are encoded with.
        YCbCrMatrix ycbcrMatrix = YCbCrMatrix::bt709;
        // Called once, on the loop thread, when the daemon goes away for good; by default the
        // line is logged at error level and the process exits non-zero, so its unit restarts it.
        Session::LostHandler onLost;
    };

    // Connects to PipeWire; none, with the reason, when the daemon cannot be reached.
    static std::shared_ptr<PipeWireHost> create(Options options, std::string* error);
    ~PipeWireHost() override;

    // Start-up, on the main thread. The nodes are made when the device is added, the output
    // stream's first: the V4L2 wrapper presents the first video node it meets as /dev/video0.
    bool addDevice(const cmio::ProviderRef& provider, const cmio::DeviceRef& device,
                   cmio::Error* error) override;
    bool addStream(const cmio::DeviceRef& device, const cmio::StreamRef& stream,
                   cmio::Error* error) override;
    void startService(const cmio::ProviderRef& provider) override;

    // Called on the device queue at frame rate; never blocks (see OutputNode).
    void sendSampleBuffer(const cmio::StreamRef& stream, const SampleBufferRef& sample,
                          std::uint32_t discontinuity, std::uint64_t hostTimeNs) override;
    // Called on the device queue. Completes with no buffer while the input has no node.
    void consumeSampleBuffer(const cmio::StreamRef& stream, const cmio::ClientRef& client,
                             cmio::ConsumeCompletion completion) override;
    // The input stream's consumed-buffer report; PipeWire has nothing to be told.
    void notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                      const cmio::CMIOExtensionScheduledOutput& output) override;

    // Removes the nodes, then stops the lane. Any thread but the loop's and the lane's.
    void stopService();

    // The output node, once made. Any thread.
    std::shared_ptr<OutputNode> outputNode() const;
    Session& session() { return *session_; }

    struct Key {};
    PipeWireHost(Key, Options options, std::unique_ptr<Session> session);

  private:
    // Fixed after construction.
    const Options options_;
    std::unique_ptr<Session> session_;
    core::CallLane lane_;

    mutable std::mutex lock_;
    // Guarded by lock_; set during start-up, cleared by stopService.
    std::shared_ptr<OutputNode> output_;
    cmio::StreamRef outputStream_;
};

// Installs the PipeWire camera host as the process's camera host. The reason start-up cannot go
// on when PipeWire cannot be reached, none on success. Main thread, before the provider is made.
std::optional<std::string> installPipeWireHost();

}  // namespace host::pipewire
