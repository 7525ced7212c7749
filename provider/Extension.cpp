#include "provider/Extension.h"

#include <unistd.h>

#include <atomic>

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

void runMainLoop() {
    for (;;) {
        pause();  // all work happens on host threads and the device queue
    }
}

}  // namespace provider
