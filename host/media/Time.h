#pragma once

#include <cstdint>

namespace host::media {

// A rational time: value / timescale seconds, with validity and infinity in its flags.
struct Time {
    enum Flags : std::uint32_t {
        valid = 1u << 0,
        hasBeenRounded = 1u << 1,
        positiveInfinity = 1u << 2,
        negativeInfinity = 1u << 3,
        indefinite = 1u << 4,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static constexpr Time make(std::int64_t value, std::int32_t timescale) {
        return Time{value, timescale, timescale > 0 ? valid : 0u, 0};
    }
    static constexpr Time invalid() { return Time{}; }
    static constexpr Time positiveInfinite() { return Time{0, 1, valid | positiveInfinity, 0}; }
    static constexpr Time negativeInfinite() { return Time{0, 1, valid | negativeInfinity, 0}; }

    constexpr bool isValid() const { return (flags & valid) != 0; }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (positiveInfinity | negativeInfinity | indefinite)) == 0;
    }

    // Seconds as a double: NaN when invalid or indefinite, ±infinity for the infinities.
    double seconds() const;

    friend constexpr bool operator==(const Time&, const Time&) = default;
};

// Duration, presentation time stamp and decode time stamp of one sample, in this order.
struct SampleTimingInfo {
    Time duration = Time::invalid();
    Time presentationTimeStamp = Time::invalid();
    Time decodeTimeStamp = Time::invalid();

    friend constexpr bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

}  // namespace host::media
