// travenly-cam-card's arguments, any command line: the parser answers every one with a request
// or a reason (or --help, --version), and the card of an accepted request renders, whatever its
// time. The card is drawn small and in memory, never written to the file the arguments name.
#include <cmath>
#include <cstdlib>

#include "CardCommand.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const card::Parsed parsed = card::parseArguments(testsupport::argumentsOf(data, size));
    if (!parsed.request) {
        // No request: a reason, or --help or --version asked for.
        if (parsed.error.empty() && !parsed.help && !parsed.version) {
            std::abort();
        }
        return 0;
    }
    const card::Request& request = *parsed.request;
    if (request.out.empty() || !std::isfinite(request.seconds) || request.width < 1 ||
        request.width > 8192 || request.height < 1 || request.height > 8192) {
        std::abort();
    }
    static const auto renderer = placeholder::Placeholder::create(64, 36, placeholder::cardPalette);
    if (!renderer || !renderer->makeFrame(request.message, request.seconds)) {
        std::abort();
    }
    return 0;
}
