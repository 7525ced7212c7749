/*
 * Counts the output stream's consumers and lets that count drive the placeholder timer: the first
 * to start creates it, the last to stop cancels it. Both edges also post a started or stopped
 * notification, which the query handler registered in assembly can repeat on request. Everything
 * here runs on the device queue.
 */
#include "device/DeviceSource.h"
#include "host/log/ExtensionLogger.h"

namespace device {

using host::log::Level;

void DeviceSource::consumerStarted() {
    assertOnQueue();
    ++consumerCount;
    host::log::extensionLogger().log(Level::standard, "Consumer stream started (count %ld)",
                                     {consumerCount});
    if (consumerCount == 1) {
        startPlaceholderTimer();
        postConsumerState();
    }
}

void DeviceSource::consumerStopped() {
    assertOnQueue();
    // Held at 0, so an unmatched stop can't leave -1 and make the next start miss the count of 1
    // that starts the timer.
    consumerCount = consumerCount > 0 ? consumerCount - 1 : 0;
    host::log::extensionLogger().log(Level::standard, "Consumer stream stopped (count %ld)",
                                     {consumerCount});
    if (consumerCount == 0) {
        if (placeholderTimer) {
            placeholderTimer->cancel();
        }
        placeholderTimer = nullptr;
        forwardingSinkFrames = false;
        postConsumerState();
    }
}

void DeviceSource::postConsumerState() {
    assertOnQueue();
    const std::string& name = consumerCount > 0 ? consumersStartedName() : consumersStoppedName();
    host::notify::post(name.c_str());
}

}  // namespace device
