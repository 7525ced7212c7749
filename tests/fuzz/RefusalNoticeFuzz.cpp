// The input node's refused-producers property, any value: a producer reads from it at most a
// line of printable text for its own serial, and what the node writes reads back.
#include <cstdlib>
#include <string>
#include <string_view>

#include "backends/pipewire/Refusals.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testsupport::FuzzInput input(data, size);
    const auto serial = input.read<std::uint64_t>();
    const std::string value(reinterpret_cast<const char*>(input.rest()), input.restSize());
    if (const auto reason = backends::pipewire::refusalOf(value, serial)) {
        if (reason->size() > 200) {
            std::abort();
        }
        for (const char c : *reason) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                std::abort();
            }
        }
    }
    // Written after whatever was there, the newest refusal is the one read.
    const std::string written = backends::pipewire::withRefusal(value, serial, "refused");
    if (backends::pipewire::refusalOf(written, serial) != std::optional<std::string>("refused")) {
        std::abort();
    }
    return 0;
}
