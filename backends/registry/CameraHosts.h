#pragma once

#include "backends/HostNames.h"

#include "host/Result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace backends {

// A camera host that the build can give the extension: its name, how it is installed, and the
// error line logged when it cannot be.
struct CameraHostBackend {
    const char* name;
    // Installs it as the process's camera host; why it cannot be. Main thread, before the
    // provider is made.
    host::Result<void> (*install)();
    // The error line when install fails; %{public}s is the reason.
    const char* failureFormat;
};

// The backends of this build, one for each TRAVENLY_BACKEND_* option that is on.
std::span<const CameraHostBackend> cameraHostBackends();

// The backend of that name, or none; "none" names no backend (the detached host).
const CameraHostBackend* findCameraHostBackend(std::string_view name);

}  // namespace backends
