#pragma once

#include <memory>

#include "provider/ProviderSource.h"

namespace provider {

// Start-up of the extension on the installed camera host: builds the one provider source,
// keeps it in the process-wide reference and starts the host service. Runs on the main thread.
std::shared_ptr<ProviderSource> startExtension();

// The process-wide reference that keeps the provider source and everything under it alive.
std::shared_ptr<ProviderSource> extensionProviderSource();

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread made after it leaves
// them to waitForStopSignal. Main thread, first thing, before any other thread exists.
void holdStopSignals();

// Parks the calling (main) thread until SIGTERM or SIGINT arrives; the signal's number.
int waitForStopSignal();

// Takes the camera off the camera host (its nodes go at once, so consumers see it leave), logs
// the stop line and ends the process with status 0. Main thread, after waitForStopSignal.
[[noreturn]] void stopExtension(int signal);

}  // namespace provider
