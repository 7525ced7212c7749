#pragma once

#include <memory>

#include "provider/ProviderSource.h"

namespace provider {

// Start-up of the extension on the installed camera host: builds the one provider source,
// keeps it in the process-wide reference and starts the host service. Runs on the main thread.
std::shared_ptr<ProviderSource> startExtension();

// The process-wide reference that keeps the provider source and everything under it alive.
std::shared_ptr<ProviderSource> extensionProviderSource();

// Parks the calling (main) thread for good.
[[noreturn]] void runMainLoop();

}  // namespace provider
