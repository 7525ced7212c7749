/*
 * Turns a rational time into seconds, testing the flags before dividing because an invalid time
 * may have timescale 0 and the infinities are stored as 0 / 1.
 */
#include "host/media/Time.h"

#include <limits>

namespace host::media {

double Time::seconds() const {
    if (!isValid() || (flags & indefinite) != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if ((flags & positiveInfinity) != 0) {
        return std::numeric_limits<double>::infinity();
    }
    if ((flags & negativeInfinity) != 0) {
        return -std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(value) / static_cast<double>(timescale);
}

}  // namespace host::media
