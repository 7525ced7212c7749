// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include <cstdlib>

#include "host/linux/SystemServices.h"
#include "host/log/ExtensionLogger.h"
#include "provider/Extension.h"
#if TRAVENLY_BACKEND_PIPEWIRE
#include "host/pipewire/PipeWireHost.h"
#endif

int main() {
    // The session bus carries the notifications, and the journal the log, where they exist.
    host::services::installSystemServices();
#if TRAVENLY_BACKEND_PIPEWIRE
    // The camera lives in the user's PipeWire; without it there is nobody to serve.
    if (const auto error = host::pipewire::installPipeWireHost()) {
        host::log::extensionLogger().log(host::log::Level::error,
                                         "Could not reach PipeWire: %{public}s", {*error});
        return EXIT_FAILURE;
    }
#endif
    provider::startExtension();
    provider::runMainLoop();
}
