/*
 * Builds the virtual camera and answers the host's questions about it. DeviceSource::create makes
 * the object and then runs assemble, which makes the device, the format descriptions, the streams
 * and the placeholder card, and registers for the state query last; the streams need both the
 * device and the descriptions. Work that arrives later goes through one serial queue and holds the
 * device source weakly, so a late event finds either a live object or nothing. A bad identifier,
 * description or stream stops the process, while a missing card is only logged.
 */
#include <cassert>

#include "device/DeviceSource.h"
#include "host/BuildSettings.h"
#include "host/cmio/CameraHost.h"
#include "host/log/ExtensionLogger.h"
#include "host/log/Fatal.h"
#include "host/media/FourCC.h"

namespace device {

using namespace host::cmio;
using host::log::Level;

namespace {

// A text that did not parse would stop the process at first use.
Uuid parseIdentifier(const char* text) {
    const auto uuid = Uuid::parse(text);
    if (!uuid) {
        host::log::fatal(std::string("Invalid identifier ") + text);
    }
    return *uuid;
}

std::string notificationName(const char* suffix) {
    return std::string(host::settings::appGroupIdentifier) + suffix;
}

constexpr std::int64_t transportTypeVirtual = 0x76697274;  // 'virt'
constexpr const char* deviceModel = "Travenly Virtual Camera";

}  // namespace

// The function-local static is parsed once, on the first call, with thread-safe initialisation,
// and the reference stays valid until the process exits.
const Uuid& deviceIdentifier() {
    static const Uuid id = parseIdentifier("311ABDDE-78F5-4BF8-9219-836A74EEFF09");
    return id;
}
const Uuid& outputStreamIdentifier() {
    static const Uuid id = parseIdentifier("D492C0AA-E117-4503-B0C9-98C1DFA347D2");
    return id;
}
const Uuid& inputStreamIdentifier() {
    static const Uuid id = parseIdentifier("DC1B290B-C88A-42F9-92DE-9D47C0DF6921");
    return id;
}

const std::string& consumersStartedName() {
    static const std::string name = notificationName(".consumers-started");
    return name;
}
const std::string& consumersStoppedName() {
    static const std::string name = notificationName(".consumers-stopped");
    return name;
}
const std::string& queryStateName() {
    static const std::string name = notificationName(".query-state");
    return name;
}

Components Components::standard() {
    return Components{
        [](std::uint32_t code, std::int64_t width, std::int64_t height) {
            // Y'CbCr output is encoded the way the installed host's consumers decode it.
            conversion::FrameConverterOptions options;
            // Read when a converter is made, not per frame: converterTo keeps the converter, so
            // its matrix stays the one the host gave then.
            options.matrix = currentCameraHost()->outputYCbCrMatrix();
            return conversion::FrameConverter::create(code, width, height, options);
        },
        [](std::int64_t width, std::int64_t height,
           const std::vector<placeholder::Colour>& palette) {
            return placeholder::Placeholder::create(width, height, palette);
        },
    };
}

DeviceSource::DeviceSource(Key, Components components)
    : components_(std::move(components)),
      queue(host::dispatch::SerialQueue::create(
          std::string(host::settings::productIdentifier) + ".camera.device",
          host::dispatch::QualityOfService::userInteractive)) {}

std::shared_ptr<DeviceSource> DeviceSource::create(const std::string& localizedName,
                                                   Components components) {
    auto source = std::make_shared<DeviceSource>(Key{}, std::move(components));
    // Kept out of the constructor because shared_from_this throws and weak_from_this is empty
    // until a shared_ptr owns the object.
    source->assemble(localizedName);
    return source;
}

void DeviceSource::assemble(const std::string& localizedName) {
    device = CMIOExtensionDevice::create(localizedName, deviceIdentifier(), std::nullopt,
                                         shared_from_this());
    makeDescriptions();
    // Runs on the thread of the host's change, and only hands the update to the queue.
    std::function<void()> sinkClientsChanged = [weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) {
            // The queued block captures the weak pointer again rather than self, so a waiting
            // update does not prolong the object's life.
            self->queue->async([weakSelf] {
                if (const auto alive = weakSelf.lock()) {
                    alive->updateSinkClient();
                }
            });
        }
    };
    makeStreams(sinkClientsChanged);

    // An empty factory is tested first because calling an empty std::function throws; it ends in
    // the same null card as a factory that fails, and assembly goes on.
    placeholder = components_.makePlaceholder
                      ? components_.makePlaceholder(streams::frameWidth, streams::frameHeight,
                                                    placeholder::cardPalette)
                      : nullptr;
    if (!placeholder) {
        host::log::extensionLogger().log(Level::error, "Could not set up the placeholder card");
    }

    // One update is queued without waiting for a change. Going through the callback keeps
    // updateSinkClient on the device queue although assembly runs elsewhere.
    sinkClientsChanged();

    // Comes after the streams exist, so a query can't reach a half-built device; the handler runs
    // on the device queue, as postConsumerState requires.
    host::notify::registerDispatch(queryStateName().c_str(), &queryToken, queue,
                                   [weakSelf = weak_from_this()](host::notify::Token) {
                                       if (const auto self = weakSelf.lock()) {
                                           self->postConsumerState();
                                       }
                                   });
}

void DeviceSource::makeDescriptions() {
    videoDescription = host::media::VideoFormatDescription::create(
        streams::inputPixelFormat, streams::frameWidth, streams::frameHeight);
    if (!videoDescription) {
        host::log::fatal("No format description for " +
                         host::media::fourCCText(streams::inputPixelFormat));
    }
    // Same order as outputPixelFormats, because makeOutputSample uses one index for both lists.
    // Skipping a code that fails would shift every later description by one, so a failure stops
    // the process instead.
    sourceDescriptions.reserve(streams::outputPixelFormats.size());
    for (const std::uint32_t code : streams::outputPixelFormats) {
        auto description = host::media::VideoFormatDescription::create(code, streams::frameWidth,
                                                                       streams::frameHeight);
        if (!description) {
            host::log::fatal("No format description for " + host::media::fourCCText(code));
        }
        sourceDescriptions.push_back(std::move(description));
    }
}

void DeviceSource::makeStreams(std::function<void()> sinkClientsChanged) {
    std::vector<StreamFormatRef> outputFormats;
    for (const auto& description : sourceDescriptions) {
        outputFormats.push_back(makeStreamFormat(description, streams::frameDuration,
                                                 streams::frameDuration, std::nullopt));
    }
    // Gets the device source weakly for its consumer events; since the device source owns the
    // stream source, a strong pointer held there would form a cycle that is never freed.
    streamSource =
        streams::StreamSource::create("Travenly Cam Output", outputStreamIdentifier(), device,
                                      std::move(outputFormats), weak_from_this(), queue);
    auto inputFormat = makeStreamFormat(videoDescription, streams::frameDuration,
                                        streams::frameDuration, std::nullopt);
    streamSink = streams::StreamSink::create("Travenly Cam Input", inputStreamIdentifier(), device,
                                             std::move(inputFormat), std::move(sinkClientsChanged));
    for (const StreamRef& stream : {streamSource->stream(), streamSink->stream()}) {
        Error error;
        if (!device->addStream(stream, &error)) {
            host::log::fatal("Failed to add streams: " + error.localizedDescription);
        }
    }
}

DeviceSource::~DeviceSource() {
    // Still -1 when no registration wrote a token, so there is nothing to cancel.
    if (queryToken != -1) {
        host::notify::cancel(queryToken);
    }
}

void DeviceSource::assertOnQueue() const {
    assert(queue->isCurrent());
}

host::dispatch::TimerSourceRef DeviceSource::startRepeatingTimer(double intervalSeconds,
                                                                 std::uint64_t leewayNs,
                                                                 void (DeviceSource::*tick)()) {
    assertOnQueue();
    auto timer = host::dispatch::TimerSource::create(queue, /*strict=*/true);
    timer->schedule(host::dispatch::TimerSource::now,
                    host::dispatch::nanosecondsFromSeconds(intervalSeconds), leewayNs);
    // The device source keeps its timers in fields, so a strong capture here would let object and
    // timer keep each other alive.
    timer->setEventHandler([weakSelf = weak_from_this(), tick] {
        if (const auto self = weakSelf.lock()) {
            ((*self).*tick)();
        }
    });
    // Last, so that no tick can fire before its handler is set.
    timer->resume();
    return timer;
}

CMIOExtensionDeviceProperties DeviceSource::devicePropertiesForProperties(
    const PropertySet& properties, Error*) {
    CMIOExtensionDeviceProperties result;
    // Just the properties asked for are filled in: a request for the model alone leaves the
    // transport type unset.
    if (properties.count(property::deviceTransportType) != 0) {
        result.setTransportType(transportTypeVirtual);
    }
    if (properties.count(property::deviceModel) != 0) {
        result.setModel(deviceModel);
    }
    return result;
}

bool DeviceSource::setDeviceProperties(const CMIOExtensionDeviceProperties&, Error*) {
    // Both properties are constants, so a write is reported as done and changes nothing.
    return true;
}

PropertySet DeviceSource::availableProperties() {
    // Keep in step with devicePropertiesForProperties, which has one branch for each entry.
    return {property::deviceTransportType, property::deviceModel};
}

}  // namespace device
