#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "conversion/FourCC.h"
#include "host/log/ExtensionLogger.h"
#include "host/log/Fatal.h"
#include "streams/Streams.h"

namespace streams {

using namespace host::cmio;

Error invalidValueError() {
    return Error{osStatusErrorDomain, invalidValueCode, {}};
}

namespace {

std::string describe(const std::shared_ptr<CMIOExtensionDeviceSource>& source) {
    if (!source) {
        return "nil";
    }
    const auto& object = *source;
    const char* mangled = typeid(object).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace

StreamSource::StreamSource(DeviceRef device, std::vector<StreamFormatRef> formats)
    : device_(std::move(device)), formats_(std::move(formats)) {}

CMIOExtensionStreamProperties StreamSource::streamPropertiesForProperties(
    const PropertySet& properties, Error*) {
    CMIOExtensionStreamProperties result;
    if (properties.count(property::streamActiveFormatIndex) != 0) {
        result.setActiveFormatIndex(activeFormatIndex());
    }
    if (properties.count(property::streamFrameDuration) != 0) {
        result.setFrameDuration(frameDuration);
    }
    return result;
}

bool StreamSource::setStreamProperties(const CMIOExtensionStreamProperties& properties,
                                       Error* error) {
    if (!properties.has(property::streamActiveFormatIndex)) {
        return true;
    }
    // A value that is not an integer is as unusable as one out of range.
    const std::optional<std::int64_t> given = properties.activeFormatIndex();
    if (!given || static_cast<std::uint64_t>(*given) >= formats_.size()) {
        setError(error, invalidValueError());
        return false;
    }
    const std::int64_t index = *given;
    if (index != activeFormatIndex()) {
        const std::string text =
            conversion::fourCCText(outputPixelFormats[static_cast<std::size_t>(index)]);
        host::log::extensionLogger().log(host::log::Level::standard, "Source format: %{public}s",
                                         {text});
    }
    std::lock_guard guard(lock_);
    activeIndex_ = index;
    return true;
}

bool StreamSource::authorizedToStartStreamForClient(const ClientRef&) {
    return true;
}

bool StreamSource::submit(void (ConsumerEvents::*event)()) {
    const auto source = device_->source();
    if (!source) {
        // The device source has gone: the camera is at the end of its life, and a host thread
        // that still holds this stream has nothing left to tell.
        return false;
    }
    auto events = std::dynamic_pointer_cast<ConsumerEvents>(source);
    if (!events) {
        host::fatal("Unexpected device source " + describe(source));
    }
    const host::dispatch::SerialQueueRef& queue = events->deviceQueue();
    queue->async([events = std::move(events), event] { ((*events).*event)(); });
    return true;
}

bool StreamSource::startStream(Error*) {
    // A start that reaches no device source starts nothing.
    return submit(&ConsumerEvents::consumerStarted);
}

bool StreamSource::stopStream(Error*) {
    // A stop is done whether or not the device source still exists.
    submit(&ConsumerEvents::consumerStopped);
    return true;
}

std::vector<StreamFormatRef> StreamSource::formats() {
    return formats_;
}

PropertySet StreamSource::availableProperties() {
    return {property::streamActiveFormatIndex, property::streamFrameDuration};
}

std::int64_t StreamSource::activeFormatIndex() const {
    std::lock_guard guard(lock_);
    return activeIndex_;
}

}  // namespace streams
