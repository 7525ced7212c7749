// The table of camera hosts the entry point picks from.
#include <gtest/gtest.h>

#include <string_view>

#include "backends/registry/CameraHosts.h"
#include "host/BuildSettings.h"

namespace backends {
namespace {

TEST(CameraHosts, EveryBackendOfTheBuildIsFoundByItsNameAndNoneNamesNone) {
    EXPECT_EQ(findCameraHostBackend("none"), nullptr);
    EXPECT_EQ(findCameraHostBackend(""), nullptr);
    for (const CameraHostBackend& backend : cameraHostBackends()) {
        SCOPED_TRACE(backend.name);
        EXPECT_EQ(findCameraHostBackend(backend.name), &backend);
        EXPECT_NE(backend.install, nullptr);
        EXPECT_NE(std::string_view(backend.failureFormat).find("%{public}s"),
                  std::string_view::npos);
    }
    // The build's choice is one of them, or none.
    const std::string_view chosen = settings::cameraHost;
    EXPECT_TRUE(chosen == "none" || findCameraHostBackend(chosen) != nullptr) << chosen;
}

}  // namespace
}  // namespace backends
