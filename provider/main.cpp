// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include <cstdlib>

#include "host/BuildSettings.h"
#include "host/CameraHosts.h"
#include "host/log/ExtensionLogger.h"
#include "host/services/SystemServices.h"
#include "provider/Extension.h"

int main() {
    // The session bus carries the notifications, and the journal the log, where they exist.
    host::services::installSystemServices();
    // The build names the camera host. With none, the detached host serves nobody, and says so
    // when the service starts.
    if (const host::CameraHostBackend* backend =
            host::findCameraHostBackend(host::settings::cameraHost)) {
        if (const auto error = backend->install()) {
            host::log::extensionLogger().log(host::log::Level::error, backend->failureFormat,
                                             {*error});
            return EXIT_FAILURE;
        }
    }
    provider::startExtension();
    provider::runMainLoop();
}
