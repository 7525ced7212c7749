/*
 * Wires the provider, its one device and the host together, then answers the host's provider-level
 * calls from constants. Nothing here changes after create, so the later calls need no lock. Client
 * connections and property writes are accepted and have no effect.
 */
#include "provider/ProviderSource.h"

#include "host/log/ExtensionLogger.h"
#include "host/log/Fatal.h"

namespace provider {

using namespace host::cmio;

std::shared_ptr<ProviderSource> ProviderSource::create(host::dispatch::SerialQueueRef clientQueue,
                                                       device::Components components) {
    // The source has to exist before the provider, which takes it as an argument; addDevice then
    // needs both the provider and the device.
    auto source = std::make_shared<ProviderSource>(Key{});
    source->provider = CMIOExtensionProvider::create(source, std::move(clientQueue));
    source->deviceSource = device::DeviceSource::create(providerName, std::move(components));
    Error error;
    if (!source->provider->addDevice(source->deviceSource->hostDevice(), &error)) {
        host::log::fatal("Failed to add device: " + error.localizedDescription);
    }
    host::log::extensionLogger().log(host::log::Level::standard, "Travenly Cam extension started");
    return source;
}

bool ProviderSource::connectClient(const ClientRef&, Error*) {
    return true;
}

void ProviderSource::disconnectClient(const ClientRef&) {}

CMIOExtensionProviderProperties ProviderSource::providerPropertiesForProperties(
    const PropertySet& properties, Error*) {
    CMIOExtensionProviderProperties result;
    // Only what the host asked for is set: a request for the name alone leaves the manufacturer
    // unset.
    if (properties.count(property::providerName) != 0) {
        result.setName(providerName);
    }
    if (properties.count(property::providerManufacturer) != 0) {
        result.setManufacturer(providerManufacturer);
    }
    return result;
}

bool ProviderSource::setProviderProperties(const CMIOExtensionProviderProperties&, Error*) {
    return true;
}

PropertySet ProviderSource::availableProperties() {
    return {property::providerName, property::providerManufacturer};
}

}  // namespace provider
