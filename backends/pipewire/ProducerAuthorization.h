#pragma once

#include "backends/HostNames.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct spa_dict;

namespace backends::pipewire {

// What the PipeWire server itself says about a producer's connection: the user it runs as
// (from the socket's peer credentials), the access module's verdict and, for a sandboxed
// client, the application id the access module or the portal gave it. Each is none when the
// client object does not carry it.
struct ProducerCredentials {
    std::optional<std::string> uid;          // pipewire.sec.uid
    std::optional<std::string> pid;          // pipewire.sec.pid
    std::optional<std::string> access;       // pipewire.access
    std::optional<std::string> portalAppId;  // pipewire.access.portal.app_id
};

// Picks the server-set keys out of a client object's properties and nothing else: whatever a
// client says about itself (its name, binary, own "app id") decides nothing.
ProducerCredentials credentialsFromProperties(const spa_dict* properties);

enum class ProducerVerdict {
    authorized,
    noUser,               // no readable pipewire.sec.uid
    otherUser,            // runs as another user than the extension
    rejectedByServer,     // the access module rejected it
    sandboxedWithoutApp,  // sandboxed, and not the companion app
};

// Whether frames from this producer may reach the camera. Pure; any thread.
// The user must be ours; a client the access module marks as anything but unrestricted (or
// explicitly allowed) is sandboxed and must carry the product identifier as its app id.
ProducerVerdict authorizeProducer(const ProducerCredentials& credentials, uid_t ownUid,
                                  std::string_view productIdentifier);

// The reason given in the refusal's log line.
std::string_view verdictText(ProducerVerdict verdict);

// A strict decimal parse (digits only, no sign or spaces); none when it does not fit.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace backends::pipewire
