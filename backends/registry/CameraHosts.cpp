#include "backends/registry/CameraHosts.h"

#include <array>

#if TRAVENLY_BACKEND_PIPEWIRE
#include "backends/pipewire/PipeWireHost.h"
#endif

namespace backends {
namespace {

// A new backend adds its entry here, behind its own build option.
constexpr auto kBackends = std::to_array<CameraHostBackend>({
#if TRAVENLY_BACKEND_PIPEWIRE
    {"pipewire", &pipewire::installPipeWireHost, "Could not reach PipeWire: %{public}s"},
#endif
        // Keeps the table well-formed when no backend is built; never matched by name.
        {"", nullptr, ""},
});

}  // namespace

std::span<const CameraHostBackend> cameraHostBackends() {
    return std::span(kBackends).first(kBackends.size() - 1);
}

const CameraHostBackend* findCameraHostBackend(std::string_view name) {
    for (const CameraHostBackend& backend : cameraHostBackends()) {
        if (name == backend.name) {
            return &backend;
        }
    }
    return nullptr;
}

}  // namespace backends
