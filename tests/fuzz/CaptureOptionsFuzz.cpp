// travenly-cam-capture's options, any command line: the parser answers every one with options
// or a message, and the options it accepts hold only times a run can reach.
#include <cmath>
#include <cstdlib>

#include "tests/fuzz/FuzzInput.h"
#include "tools/travenly-cam-capture/CaptureOptions.h"

namespace {

// Both ends count as reachable: 0 and 3600 pass, while -1, 3600.5, NaN and either infinity fail.
bool isRunTime(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= 3600;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = capture::parseOptions(testsupport::argumentsOf(data, size));
    if (!parsed) {
        if (parsed.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    const auto& options = parsed.value();
    if (options.help || options.version) {
        return 0;  // nothing else is read
    }
    bool sound = !options.outDir.empty() && isRunTime(options.seconds) && options.seconds > 0 &&
                 options.consumers >= 0 && options.consumers <= 64 &&
                 (options.format == 0x42475241 || options.format == 0x34323076) &&
                 options.appColor <= 0xFFFFFF;
    sound = sound && (!options.appJoin || isRunTime(*options.appJoin));
    sound = sound && (!options.appLeave || isRunTime(*options.appLeave));
    sound = sound && (!options.appSend ||
                      (isRunTime(options.appSend->first) && isRunTime(options.appSend->second) &&
                       options.appSend->first <= options.appSend->second));
    for (const auto& snapshot : options.snapshots) {
        sound = sound && isRunTime(snapshot.seconds);
    }
    if (!sound) {
        std::abort();
    }
    return 0;
}
