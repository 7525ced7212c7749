#include "provider/Extension.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/cmio/CameraHost.h"
#include "host/log/ExtensionLogger.h"

namespace provider {
namespace {

// Set once by startExtension, before the service starts; never cleared.
std::shared_ptr<ProviderSource>& processProviderSource() {
    static auto* reference = new std::shared_ptr<ProviderSource>;
    return *reference;
}

}  // namespace

std::shared_ptr<ProviderSource> startExtension() {
    auto& reference = processProviderSource();
    reference = ProviderSource::create(nullptr);
    host::cmio::CMIOExtensionProvider::startService(reference->provider);
    return reference;
}

std::shared_ptr<ProviderSource> extensionProviderSource() {
    return processProviderSource();
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void holdStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopSignal() {
    // All work happens on host threads and the device queue; this thread only waits.
    const sigset_t set = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) {
            return signal;
        }
    }
}

void stopExtension(int signal) {
    host::log::extensionLogger().log(host::log::Level::standard,
                                     "Travenly Cam extension stopping (%{public}s)",
                                     {std::string_view(signal == SIGINT ? "SIGINT" : "SIGTERM")});
    if (const std::shared_ptr<host::cmio::CameraHost> host = host::cmio::currentCameraHost()) {
        host->stopService();
    }
    // The device queue and the host threads still run: the process ends here rather than
    // through static destructors that would pull their objects from under them.
    std::fflush(nullptr);
    _exit(EXIT_SUCCESS);
}

}  // namespace provider
