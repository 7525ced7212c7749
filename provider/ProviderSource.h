#pragma once

#include <memory>

#include "device/DeviceSource.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Sources.h"
#include "host/dispatch/SerialQueue.h"

namespace provider {

// The source of the extension's provider: builds the one device and answers the host's
// provider-level calls. Host calls read only constants and may run on any thread at once.
class ProviderSource final : public host::cmio::CMIOExtensionProviderSource,
                             public std::enable_shared_from_this<ProviderSource> {
  public:
    // Builds the provider and the device "Travenly Cam" and adds the device to the provider;
    // stops the process when the host refuses the device.
    static std::shared_ptr<ProviderSource> create(
        host::dispatch::SerialQueueRef clientQueue,
        device::Components components = device::Components::standard());
    ProviderSource() = delete;

    bool connectClient(const host::cmio::ClientRef& client, host::cmio::Error* error) override;
    void disconnectClient(const host::cmio::ClientRef& client) override;
    host::cmio::CMIOExtensionProviderProperties providerPropertiesForProperties(
        const host::cmio::PropertySet& properties, host::cmio::Error* error) override;
    bool setProviderProperties(const host::cmio::CMIOExtensionProviderProperties& properties,
                               host::cmio::Error* error) override;
    host::cmio::PropertySet availableProperties() override;

    ProviderSource(const ProviderSource&) = delete;
    ProviderSource& operator=(const ProviderSource&) = delete;
    // Use create(); public for make_shared only.
    struct Key {};
    explicit ProviderSource(Key) {}

    // Fixed once construction ends.
    host::cmio::ProviderRef provider;
    std::shared_ptr<device::DeviceSource> deviceSource;
};

// The provider's name and manufacturer.
inline constexpr const char* providerName = "Travenly Cam";
inline constexpr const char* providerManufacturer = "Morvex";

}  // namespace provider
