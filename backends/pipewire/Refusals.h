#pragma once

#include "backends/HostNames.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the input node tells a producer that it was refused. The node takes down a refused
// producer's link, but the session manager links the producer again, and from its side the
// link just comes and goes. So the node also names the producer nodes it refused lately, and
// why, in one property of its own, which any producer can read from the node's info.
// No PipeWire in it: the camera writes the property and the feed reads it.
namespace backends::pipewire {

// The input node's property: "SERIAL=REASON" items, newest last, separated by ';'.
inline constexpr const char* kRefusedProducersKey = "travenly-cam.refused-producers";

// The refusals kept: a few producers refused one after another are all still named.
inline constexpr std::size_t kRefusalsKept = 8;

// The value with the producer node's refusal added last, dropping the oldest past the ones
// kept. Whatever of the reason could not be read back (';', '=', control characters) is left
// out.
std::string withRefusal(std::string_view value, std::uint64_t serial, std::string_view reason);

// Why the node refused the producer node with this serial, when the value says; none when it
// does not. The value comes from another process: anything is taken, nothing trusted but its
// form, and the reason is cut to a line's length.
std::optional<std::string> refusalOf(std::string_view value, std::uint64_t serial);

}  // namespace backends::pipewire
