#pragma once

#include <array>
#include <cstdint>

#include "host/media/PixelFormat.h"
#include "host/media/Time.h"

namespace streams {

// The device works at one size and one frame rate.
inline constexpr std::int32_t frameWidth = 1280;
inline constexpr std::int32_t frameHeight = 720;
// 1/30 s: the minimum and maximum frame duration of every format.
inline constexpr host::media::Time frameDuration = host::media::Time::make(1, 30);

// The output formats' pixel-format codes in format-index order. Index i always means entry i
// here, description i of the device and stream format i of the output stream.
inline constexpr std::array<std::uint32_t, 2> outputPixelFormats{host::media::pixelformat::bgra,
                                                                 host::media::pixelformat::yuv420v};

// The input stream's one format.
inline constexpr std::uint32_t inputPixelFormat = host::media::pixelformat::bgra;

}  // namespace streams
