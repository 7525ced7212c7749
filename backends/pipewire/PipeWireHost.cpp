/*
 * Turns a camera device's streams into PipeWire nodes on one session and routes the frame calls to
 * them. addDevice publishes an output and an input node and remembers which stream each belongs
 * to. The frame calls compare their stream with those under lock_, copy the node's shared_ptr and
 * call the node with the lock released. stopService moves the nodes out under the same lock, so
 * later frames find no node and are dropped.
 */
#include "backends/pipewire/PipeWireHost.h"

#include <cstdlib>

#include "backends/pipewire/VideoSources.h"
#include "host/log/ExtensionLogger.h"
#include "host/media/PixelFormat.h"

namespace backends::pipewire {

namespace {

cmio::Error hostError(std::string description) {
    return cmio::Error{cmio::osStatusErrorDomain, -1, std::move(description)};
}

// Runs on the loop thread, where the output node must not be destroyed, so it leaves through
// std::_Exit, which runs no destructors or atexit handlers.
void exitOnLost(const std::string& reason) {
    log::extensionLogger().log(log::Level::error, "%{public}s; exiting", {reason});
    // Nothing to serve any more: the service manager restarts the extension.
    std::_Exit(EXIT_FAILURE);
}

std::string providerManufacturer(const cmio::ProviderRef& provider) {
    const auto source = provider ? provider->source() : nullptr;
    if (!source) {
        return {};
    }
    cmio::Error error;
    // The error goes unread: a manufacturer the answer lacks becomes an empty string and does not
    // keep the device from being added.
    return source->providerPropertiesForProperties({cmio::property::providerManufacturer}, &error)
        .manufacturer()
        .value_or("");
}

std::string deviceModel(const cmio::DeviceRef& device) {
    const auto source = device ? device->source() : nullptr;
    if (!source) {
        return {};
    }
    cmio::Error error;
    return source->devicePropertiesForProperties({cmio::property::deviceModel}, &error)
        .model()
        .value_or("");
}

}  // namespace

PipeWireHost::PipeWireHost(Key, Options options, std::unique_ptr<Session> session)
    : options_(std::move(options)), session_(std::move(session)), lane_("pipewire-calls") {}

host::Result<std::shared_ptr<PipeWireHost>> PipeWireHost::create(Options options) {
    host::Result<std::unique_ptr<Session>> session = Session::connect();
    if (!session) {
        return session.error();
    }
    (*session)->setLostHandler(options.onLost ? options.onLost : Session::LostHandler(exitOnLost));
    // options is moved only now, after onLost was read from it above.
    return std::make_shared<PipeWireHost>(Key{}, std::move(options), std::move(*session));
}

PipeWireHost::~PipeWireHost() {
    stopService();
    session_.reset();  // after the nodes: they were made on it
}

// Only checks that there is a stream: the nodes are made in addDevice, from the streams the device
// lists by then.
bool PipeWireHost::addStream(const cmio::DeviceRef& device, const cmio::StreamRef& stream,
                             cmio::Error* error) {
    (void)device;
    if (!stream) {
        cmio::setError(error, hostError("No stream"));
        return false;
    }
    return true;
}

bool PipeWireHost::addDevice(const cmio::ProviderRef& provider, const cmio::DeviceRef& device,
                             cmio::Error* error) {
    if (!device) {
        cmio::setError(error, hostError("No device"));
        return false;
    }
    NodeIdentity identity;
    identity.nodeName = kOutputNodeName;
    identity.description = device->localizedName();
    identity.deviceID = device->deviceID().text();
    identity.model = deviceModel(device);
    identity.manufacturer = providerManufacturer(provider);

    const std::vector<cmio::StreamRef> streams = device->streams();
    // The output first, whatever order the device added its streams in.
    for (const cmio::StreamDirection direction :
         {cmio::StreamDirection::source, cmio::StreamDirection::sink}) {
        // For streams listed as sink, source, the first pass skips the sink and publishes the
        // source, and the second pass does the reverse. addInput relies on this: it captures
        // output_ as it stands at that moment, so an input node made first would hold an empty
        // weak_ptr and never get an output buffer to copy into.
        for (const cmio::StreamRef& stream : streams) {
            if (stream->direction() != direction) {
                continue;
            }
            const bool added = direction == cmio::StreamDirection::source
                                   ? addOutput(stream, identity, error)
                                   : addInput(stream, error);
            if (!added) {
                // Nothing is undone here: an output node made before the input failed stays in
                // output_ until stopService.
                return false;
            }
        }
    }
    return true;
}

bool PipeWireHost::addOutput(const cmio::StreamRef& stream, NodeIdentity identity,
                             cmio::Error* error) {
    {
        // Held for the check alone: OutputNode::create waits until PipeWire has registered the
        // node, and frame calls would be stuck on lock_ for as long.
        host::MutexLock guard(lock_);
        if (output_ || stopped_) {
            return true;  // one output node: the first output stream's
        }
    }
    identity.mediaName = stream->localizedName();
    host::Result<std::unique_ptr<OutputNode>> node =
        OutputNode::create(*session_, stream, lane_, outputYCbCrMatrix(), identity);
    if (!node) {
        cmio::setError(error, hostError(node.error().message));
        return false;
    }
    host::MutexLock guard(lock_);
    // Node and stream are set under one lock, so a frame call sees both or neither.
    output_ = std::move(*node);
    outputStream_ = stream;
    return true;
}

bool PipeWireHost::addInput(const cmio::StreamRef& stream, cmio::Error* error) {
    {
        host::MutexLock guard(lock_);
        if (input_ || stopped_) {
            return true;  // one input node: the first input stream's
        }
    }
    // An app frame that the device forwards as it is goes straight into an output buffer; one
    // for NV12 consumers is converted into one as the device would convert it.
    std::weak_ptr<OutputNode> output;
    {
        host::MutexLock guard(lock_);
        // Weak, because the callbacks below are handed to the input node: a shared_ptr in them
        // would let an input node still referenced elsewhere keep the output node alive after
        // stopService has let go of it.
        output = output_;
    }
    InputNode::FrameTarget target = [output](std::uint32_t pixelFormat, std::uint32_t width,
                                             std::uint32_t height) -> media::PixelBufferRef {
        // lock() keeps the node alive for the length of the call. Once the node is gone this gives
        // no buffer and the callback below gives 0, the same answers as while nobody reads.
        const std::shared_ptr<OutputNode> node = output.lock();
        return node ? node->lendForAppFrame(pixelFormat, width, height) : nullptr;
    };
    InputNode::ConsumersFormat consumersFormat = [output]() -> std::uint32_t {
        const std::shared_ptr<OutputNode> node = output.lock();
        return node ? node->consumersPixelFormat() : 0;
    };
    std::shared_ptr<InputNode> node =
        InputNode::create(*session_, stream, lane_, std::move(target), std::move(consumersFormat),
                          outputYCbCrMatrix());
    if (!node) {
        cmio::setError(error, hostError("Could not publish the input node"));
        return false;
    }
    host::MutexLock guard(lock_);
    input_ = std::move(node);
    inputStream_ = stream;
    return true;
}

void PipeWireHost::startService(const cmio::ProviderRef& provider) {
    (void)provider;
}

cmio::OutputBufferLoan PipeWireHost::lendOutputBuffer(const cmio::StreamRef& stream,
                                                      std::uint32_t pixelFormat, std::int64_t width,
                                                      std::int64_t height) {
    std::shared_ptr<OutputNode> node;
    {
        host::MutexLock guard(lock_);
        // Before start-up and after a stop outputStream_ is empty and would match an empty stream,
        // but output_ is null then too, so the call still ends as dropped.
        if (stream == outputStream_) {
            node = output_;
        }
    }
    if (!node) {
        return {cmio::OutputBufferLoan::Status::dropped, nullptr};
    }
    return node->lendOutputBuffer(pixelFormat, width, height);
}

void PipeWireHost::sendSampleBuffer(const cmio::StreamRef& stream,
                                    const media::SampleBufferRef& sample,
                                    std::uint32_t discontinuity, std::uint64_t hostTimeNs) {
    std::shared_ptr<OutputNode> node;
    {
        host::MutexLock guard(lock_);
        if (stream != outputStream_) {
            return;
        }
        node = output_;
    }
    if (node) {
        // If stopService runs meanwhile, this reference may be the last one; the node is then
        // destroyed here on the device queue, which its destructor allows.
        node->sendSampleBuffer(sample, discontinuity, hostTimeNs);
    }
}

void PipeWireHost::consumeSampleBuffer(const cmio::StreamRef& stream, const cmio::ClientRef& client,
                                       cmio::ConsumeCompletion completion) {
    std::shared_ptr<InputNode> node;
    {
        host::MutexLock guard(lock_);
        if (stream == inputStream_) {
            node = input_;
        }
    }
    if (node) {
        node->consume(client, std::move(completion));
    }
    // Otherwise released unrun: no frame will ever come for it.
}

void PipeWireHost::notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                                const cmio::CMIOExtensionScheduledOutput& output) {
    (void)stream;
    (void)output;
}

void PipeWireHost::stopService() {
    std::shared_ptr<OutputNode> output;
    std::shared_ptr<InputNode> input;
    {
        host::MutexLock guard(lock_);
        stopped_ = true;
        // Only moved out here and destroyed after the block: the output node's destructor takes
        // the loop's lock, which must not be waited for while frame calls need lock_. A second
        // call finds null pointers, and the resets below do nothing.
        output = std::move(output_);
        input = std::move(input_);
        outputStream_.reset();
        inputStream_.reset();
    }
    // The input first: it is the one whose completions and client changes go to the lane.
    input.reset();
    output.reset();
    // Last, because the output node holds a reference to the lane and posts its starts and stops
    // there.
    lane_.stop();
}

std::shared_ptr<InputNode> PipeWireHost::inputNode() const {
    host::MutexLock guard(lock_);
    return input_;
}

std::shared_ptr<OutputNode> PipeWireHost::outputNode() const {
    host::MutexLock guard(lock_);
    return output_;
}

host::Result<void> installPipeWireHost() {
    // Empty options leave onLost unset, so create() falls back to exitOnLost and losing the daemon
    // ends the process.
    host::Result<std::shared_ptr<PipeWireHost>> made = PipeWireHost::create({});
    if (!made) {
        return made.error();
    }
    cmio::installCameraHost(std::move(*made));
    return {};
}

}  // namespace backends::pipewire
