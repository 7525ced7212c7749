/*
 * Hands out one heap-allocated logger that is never destroyed, so its reference stays valid during
 * static destruction.
 */
#include "host/log/ExtensionLogger.h"

#include "host/BuildSettings.h"

namespace host::log {

const Logger& extensionLogger() {
    static const Logger* logger = new Logger(settings::productIdentifier, "Extension");
    return *logger;
}

}  // namespace host::log
