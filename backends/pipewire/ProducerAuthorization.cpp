/*
 * Decides from a PipeWire client's properties whether it may feed the camera. The properties are
 * first copied into credentials, which are then checked in order: user, access, sandboxed app. The
 * first check that settles the matter gives the verdict, which can be turned into text.
 */
#include "backends/pipewire/ProducerAuthorization.h"

#include <spa/utils/dict.h>

#include <cstdint>
#include <limits>

namespace backends::pipewire {
namespace {

// An absent key gives nullopt, a present but empty value an empty string. authorizeProducer
// depends on the difference: only absent access counts as unrestricted.
std::optional<std::string> lookup(const spa_dict* properties, const char* key) {
    if (properties == nullptr) {
        return std::nullopt;
    }
    const char* value = spa_dict_lookup(properties, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

ProducerCredentials credentialsFromProperties(const spa_dict* properties) {
    // Filled by position, and the values share one type, so a swapped pair would still compile.
    return ProducerCredentials{
        lookup(properties, "pipewire.sec.uid"),
        lookup(properties, "pipewire.sec.pid"),
        lookup(properties, "pipewire.access"),
        lookup(properties, "pipewire.access.portal.app_id"),
    };
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // Eighteen digits stay below the int64 limit of about 9.2e18, so the loop cannot overflow.
    // Signs and spaces are refused, so "-1" gives nullopt.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

ProducerVerdict authorizeProducer(const ProducerCredentials& credentials, uid_t ownUid,
                                  std::string_view productIdentifier) {
    const std::optional<std::int64_t> uid =
        credentials.uid ? parseDecimal(*credentials.uid) : std::nullopt;
    // Without the range check, 4294968296 (2^32 + 1000) would be cut to 1000 by the cast below and
    // pass for that user.
    if (!uid || *uid > std::numeric_limits<uid_t>::max()) {
        return ProducerVerdict::noUser;
    }
    if (static_cast<uid_t>(*uid) != ownUid) {
        return ProducerVerdict::otherUser;
    }
    // No access module, or one that left the client unrestricted: an ordinary process of ours.
    if (!credentials.access || *credentials.access == "unrestricted" ||
        *credentials.access == "allowed") {
        return ProducerVerdict::authorized;
    }
    // Needs its own branch before the app check, or a rejected client with the matching app id
    // would be authorized.
    if (*credentials.access == "rejected") {
        return ProducerVerdict::rejectedByServer;
    }
    // flatpak, restricted, portal or a forced check: only the companion app itself may feed us.
    if (!credentials.portalAppId || productIdentifier.empty() ||
        *credentials.portalAppId != productIdentifier) {
        // An empty productIdentifier matches no client, not even one whose app id is empty too.
        return ProducerVerdict::sandboxedWithoutApp;
    }
    return ProducerVerdict::authorized;
}

std::string_view verdictText(ProducerVerdict verdict) {
    switch (verdict) {
        case ProducerVerdict::authorized:
            return "authorized";
        case ProducerVerdict::noUser:
            return "the server gives no user for it";
        case ProducerVerdict::otherUser:
            return "it runs as another user";
        case ProducerVerdict::rejectedByServer:
            return "the server rejected its access";
        case ProducerVerdict::sandboxedWithoutApp:
            return "it is sandboxed and not the companion app";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace backends::pipewire
