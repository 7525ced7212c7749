#pragma once

#include "backends/HostNames.h"

#include <cstdint>
#include <optional>

struct spa_dict;

namespace backends::pipewire {

// A PipeWire object id in the property, as the registry gives it; none when it is missing or
// not a 32-bit decimal number. Pure; any thread.
std::optional<std::uint32_t> idProperty(const spa_dict* props, const char* key);

// The object.serial in the properties; 0 when it is missing or not a number. Pure; any thread.
std::uint64_t serialProperty(const spa_dict* props);

}  // namespace backends::pipewire
