#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "host/media/PixelBuffer.h"

namespace host::transfer {

// What the pixels of one plane occupy: bytes of each row and the number of rows.
struct PlaneExtent {
    std::size_t rowBytes = 0;
    std::size_t rows = 0;
};

struct PlaneExtents {
    std::array<PlaneExtent, 2> planes{};
    std::size_t count = 0;
};

// The planes a picture of the format and size occupies; none for a format the transfer does
// not convert or a size that is not positive or too large.
std::optional<PlaneExtents> planeExtents(std::uint32_t pixelFormat, std::int64_t width,
                                         std::int64_t height);

// Whether the transfer can read (or write) every pixel of the buffer without leaving the memory
// its planes describe: a format it knows, a size within bounds, the format's plane count, and
// each plane non-null with a stride at least its row and bytes enough for all its rows, and no
// plane's rows spanning more bytes than an int can count (the scaler's offsets are int).
bool planesFit(const media::PixelBuffer& buffer);

}  // namespace host::transfer
