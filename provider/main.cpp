// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/BuildSettings.h"
#include "host/CameraHosts.h"
#include "host/log/ExtensionLogger.h"
#include "host/services/InstanceLock.h"
#include "host/services/SystemServices.h"
#include "provider/Extension.h"

int main() {
    // The session bus carries the notifications, and the journal the log, where they exist.
    host::services::installSystemServices();
    // One camera per user: a second extension would publish a second "Travenly Cam". Held until
    // the process ends.
    using host::services::InstanceLock;
    InstanceLock::Outcome outcome = InstanceLock::Outcome::failed;
    pid_t owner = 0;
    std::string lockError;
    const std::unique_ptr<InstanceLock> instance =
        InstanceLock::takeForUser(&outcome, &owner, &lockError);
    if (outcome == InstanceLock::Outcome::taken) {
        host::log::extensionLogger().log(host::log::Level::error,
                                         "Travenly Cam is already running (pid %ld)",
                                         {static_cast<std::int64_t>(owner)});
        return EXIT_FAILURE;
    }
    if (outcome == InstanceLock::Outcome::failed) {
        // Served all the same: a camera that cannot tell whether it is the only one still works.
        host::log::extensionLogger().log(host::log::Level::error,
                                         "Could not make sure Travenly Cam runs once: %{public}s",
                                         {std::string_view(lockError)});
    }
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
