#pragma once

#include <memory>
#include <vector>

#include "host/cmio/Error.h"
#include "host/cmio/Objects.h"
#include "host/cmio/Properties.h"

namespace host::cmio {

// What the host calls on the provider's source, on host threads of its choosing.
class CMIOExtensionProviderSource {
  public:
    virtual ~CMIOExtensionProviderSource() = default;
    virtual bool connectClient(const ClientRef& client, Error* error) = 0;
    virtual void disconnectClient(const ClientRef& client) = 0;
    virtual CMIOExtensionProviderProperties providerPropertiesForProperties(
        const PropertySet& properties, Error* error) = 0;
    virtual bool setProviderProperties(const CMIOExtensionProviderProperties& properties,
                                       Error* error) = 0;
    virtual PropertySet availableProperties() = 0;
};

// What the host calls on a device's source, on host threads, possibly several at once.
class CMIOExtensionDeviceSource {
  public:
    virtual ~CMIOExtensionDeviceSource() = default;
    virtual CMIOExtensionDeviceProperties devicePropertiesForProperties(
        const PropertySet& properties, Error* error) = 0;
    virtual bool setDeviceProperties(const CMIOExtensionDeviceProperties& properties,
                                     Error* error) = 0;
    virtual PropertySet availableProperties() = 0;
};

// What the host calls on a stream's source, on host threads, possibly several at once.
class CMIOExtensionStreamSource {
  public:
    virtual ~CMIOExtensionStreamSource() = default;
    virtual CMIOExtensionStreamProperties streamPropertiesForProperties(
        const PropertySet& properties, Error* error) = 0;
    virtual bool setStreamProperties(const CMIOExtensionStreamProperties& properties,
                                     Error* error) = 0;
    virtual bool authorizedToStartStreamForClient(const ClientRef& client) = 0;
    virtual bool startStream(Error* error) = 0;
    virtual bool stopStream(Error* error) = 0;
    virtual std::vector<StreamFormatRef> formats() = 0;
    virtual PropertySet availableProperties() = 0;
};

}  // namespace host::cmio
