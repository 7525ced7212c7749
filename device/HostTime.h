#pragma once

#include <cstdint>
#include <optional>

#include "host/media/Time.h"

namespace device {

// The current host time in nanoseconds.
std::uint64_t currentHostTimeNs();

// A time value as host nanoseconds, truncated toward zero: 0 for a negative or indefinite
// time, none for an invalid one, a timescale of 0 or below, a positive infinity or one of
// 2^64 ns or more.
std::optional<std::uint64_t> hostNanoseconds(const host::media::Time& time);

}  // namespace device
