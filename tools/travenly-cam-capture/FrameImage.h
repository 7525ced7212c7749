#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/media/PixelBuffer.h"

namespace capture {

// The means of a frame's channels over the whole picture: B, G, R, A for BGRA; Y, Cb, Cr for
// 420v (the fourth is then unused).
struct FrameMeans {
    std::array<double, 4> channels{};
    int channelCount = 0;
};
FrameMeans measureFrame(const host::media::PixelBuffer& buffer);

// The frame as 8-bit RGBA rows, top to bottom, for viewing: BGRA is un-premultiplied, 420v is
// converted back with BT.709 video range. Empty for another format.
std::vector<std::uint8_t> frameToRgba(const host::media::PixelBuffer& buffer);

// Writes 8-bit RGBA rows as a PNG file; false when the file cannot be written.
bool writePng(const std::string& path, std::int64_t width, std::int64_t height,
              const std::vector<std::uint8_t>& rgba);

}  // namespace capture
