#include "device/HostTime.h"

#include "host/media/HostClock.h"

namespace device {
namespace {
__extension__ typedef unsigned __int128 Wide;
}  // namespace

std::uint64_t currentHostTimeNs() {
    // The host clock is finite, non-negative and below 2^64 ns by construction.
    return hostNanoseconds(host::media::HostClock::currentTime()).value_or(0);
}

std::optional<std::uint64_t> hostNanoseconds(const host::media::Time& time) {
    if (!time.isValid() || (time.flags & host::media::Time::positiveInfinity) != 0) {
        return std::nullopt;
    }
    if ((time.flags & (host::media::Time::negativeInfinity | host::media::Time::indefinite)) != 0) {
        return 0;
    }
    // A timescale of 0 or below counts no seconds at all, whatever the value.
    if (time.timescale <= 0) {
        return std::nullopt;
    }
    if (time.value <= 0) {
        return 0;
    }
    // Exact integer arithmetic: going through seconds as a double loses nanoseconds.
    const auto scaled =
        static_cast<Wide>(time.value) * 1'000'000'000u / static_cast<Wide>(time.timescale);
    if (scaled > static_cast<Wide>(UINT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(scaled);
}

}  // namespace device
