/*
 * Publishes a camera device through PipeWire: create opens the session, addDevice turns the first
 * source stream into the one output node, and sendSampleBuffer forwards that stream's frames to
 * it. The node and its stream are set and cleared together under the lock, while frames are sent
 * outside it on a copied reference. stopService, which the destructor also runs, detaches the node
 * before it stops the call lane.
 */
#include "host/pipewire/PipeWireHost.h"

#include <cstdlib>

#include "host/log/ExtensionLogger.h"

namespace host::pipewire {

namespace {

// Errors made here share the code -1, so only the description tells them apart.
cmio::Error hostError(std::string description) {
    return cmio::Error{cmio::osStatusErrorDomain, -1, std::move(description)};
}

// Runs on the loop thread, where stopService must not be called; _Exit runs no destructors or
// atexit handlers, so it is not reached from here.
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
    // Not passed on: a manufacturer that cannot be read becomes an empty string and does not stop
    // the device from being added.
    cmio::Error error;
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

std::shared_ptr<PipeWireHost> PipeWireHost::create(Options options, std::string* error) {
    std::unique_ptr<Session> session = Session::connect(error);
    if (!session) {
        return nullptr;
    }
    // onLost is copied, not moved, because options is handed on whole to the constructor
    // afterwards.
    session->setLostHandler(options.onLost ? options.onLost : Session::LostHandler(exitOnLost));
    return std::make_shared<PipeWireHost>(Key{}, std::move(options), std::move(session));
}

PipeWireHost::~PipeWireHost() {
    stopService();
}

// Only checks that there is a stream; the node is made in addDevice.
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
    identity.description = device->localizedName();
    identity.deviceID = device->deviceID().text();
    identity.model = deviceModel(device);
    identity.manufacturer = providerManufacturer(provider);

    for (const cmio::StreamRef& stream : device->streams()) {
        if (stream->direction() != cmio::StreamDirection::source) {
            continue;
        }
        {
            // The lock is released while the node is created and taken again to store it. The
            // check stays true in between because devices are added on one thread, the main one.
            std::lock_guard guard(lock_);
            if (output_) {
                continue;  // one output node: the first output stream
            }
        }
        identity.nodeName = "travenly-cam-output";
        identity.mediaName = stream->localizedName();
        std::string reason;
        auto node =
            OutputNode::create(*session_, stream, lane_, options_.ycbcrMatrix, identity, &reason);
        if (!node) {
            cmio::setError(error, hostError(reason));
            return false;
        }
        std::lock_guard guard(lock_);
        output_ = std::move(node);
        outputStream_ = stream;
    }
    // A device without a source stream also succeeds, and leaves output_ empty.
    return true;
}

void PipeWireHost::startService(const cmio::ProviderRef& provider) {
    (void)provider;  // the nodes serve from the moment they are made
}

void PipeWireHost::sendSampleBuffer(const cmio::StreamRef& stream, const SampleBufferRef& sample,
                                    std::uint32_t discontinuity, std::uint64_t hostTimeNs) {
    std::shared_ptr<OutputNode> node;
    {
        std::lock_guard guard(lock_);
        if (stream != outputStream_) {
            return;
        }
        // The copy keeps the node alive through the send even if stopService clears output_
        // meanwhile.
        node = output_;
    }
    if (node) {
        node->sendSampleBuffer(sample, discontinuity, hostTimeNs);
    }
}

void PipeWireHost::consumeSampleBuffer(const cmio::StreamRef& stream, const cmio::ClientRef& client,
                                       cmio::ConsumeCompletion completion) {
    (void)stream;
    (void)client;
    if (completion) {
        // Answers through the lane with a null buffer, instead of calling the completion directly
        // from here.
        lane_.post([completion = std::move(completion)] {
            completion(nullptr, 0, 0, false, std::nullopt);
        });
    }
}

void PipeWireHost::notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                                const cmio::CMIOExtensionScheduledOutput& output) {
    (void)stream;
    (void)output;
}

void PipeWireHost::stopService() {
    std::shared_ptr<OutputNode> output;
    {
        std::lock_guard guard(lock_);
        output = std::move(output_);
        outputStream_.reset();
    }
    // Released outside the lock, and before the lane stops, because the node was created with that
    // lane. A send under way or a caller of outputNode() can keep the node alive longer.
    output.reset();
    lane_.stop();
}

std::shared_ptr<OutputNode> PipeWireHost::outputNode() const {
    std::lock_guard guard(lock_);
    return output_;
}

std::optional<std::string> installPipeWireHost() {
    std::string error;
    // Empty options select BT.709 and the handler that exits the process when the daemon is lost.
    auto host = PipeWireHost::create({}, &error);
    if (!host) {
        return error;
    }
    cmio::installCameraHost(std::move(host));
    return std::nullopt;
}

}  // namespace host::pipewire
