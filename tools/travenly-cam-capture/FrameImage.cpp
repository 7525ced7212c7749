#include "tools/travenly-cam-capture/FrameImage.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace capture {

FrameMeans measureFrame(const host::PixelBuffer& buffer) {
    FrameMeans means;
    if (buffer.pixelFormat() == host::pixelformat::bgra && buffer.planeCount() == 1) {
        const auto& plane = buffer.plane(0);
        std::array<std::uint64_t, 4> sums{};
        for (std::size_t y = 0; y < plane.height; ++y) {
            const std::uint8_t* row = plane.data + y * plane.bytesPerRow;
            for (std::size_t x = 0; x < plane.width; ++x) {
                for (std::size_t c = 0; c < 4; ++c) {
                    sums[c] += row[4 * x + c];
                }
            }
        }
        const double n = static_cast<double>(plane.width * plane.height);
        for (std::size_t c = 0; c < 4; ++c) {
            means.channels[c] = static_cast<double>(sums[c]) / n;
        }
        means.channelCount = 4;
    } else if (buffer.pixelFormat() == host::pixelformat::yuv420v && buffer.planeCount() == 2) {
        const auto& luma = buffer.plane(0);
        const auto& chroma = buffer.plane(1);
        std::uint64_t ySum = 0;
        for (std::size_t y = 0; y < luma.height; ++y) {
            const std::uint8_t* row = luma.data + y * luma.bytesPerRow;
            for (std::size_t x = 0; x < luma.width; ++x) {
                ySum += row[x];
            }
        }
        std::uint64_t cbSum = 0;
        std::uint64_t crSum = 0;
        for (std::size_t y = 0; y < chroma.height; ++y) {
            const std::uint8_t* row = chroma.data + y * chroma.bytesPerRow;
            for (std::size_t x = 0; x < chroma.width; ++x) {
                cbSum += row[2 * x];
                crSum += row[2 * x + 1];
            }
        }
        const double lumaCount = static_cast<double>(luma.width * luma.height);
        const double chromaCount = static_cast<double>(chroma.width * chroma.height);
        means.channels = {static_cast<double>(ySum) / lumaCount,
                          static_cast<double>(cbSum) / chromaCount,
                          static_cast<double>(crSum) / chromaCount, 0};
        means.channelCount = 3;
    }
    return means;
}

std::vector<std::uint8_t> frameToRgba(const host::PixelBuffer& buffer) {
    const auto width = static_cast<std::size_t>(buffer.width());
    const auto height = static_cast<std::size_t>(buffer.height());
    std::vector<std::uint8_t> rgba;
    if (buffer.pixelFormat() == host::pixelformat::bgra && buffer.planeCount() == 1) {
        rgba.resize(width * height * 4);
        const auto& plane = buffer.plane(0);
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t* row = plane.data + y * plane.bytesPerRow;
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t a = row[4 * x + 3];
                auto unpremultiply = [a](std::uint8_t v) {
                    return a == 0 ? std::uint8_t{0}
                                  : static_cast<std::uint8_t>(std::min(255, (v * 255 + a / 2) / a));
                };
                std::uint8_t* out = &rgba[(y * width + x) * 4];
                out[0] = unpremultiply(row[4 * x + 2]);
                out[1] = unpremultiply(row[4 * x + 1]);
                out[2] = unpremultiply(row[4 * x + 0]);
                out[3] = a;
            }
        }
    } else if (buffer.pixelFormat() == host::pixelformat::yuv420v && buffer.planeCount() == 2) {
        rgba.resize(width * height * 4);
        const auto& luma = buffer.plane(0);
        const auto& chroma = buffer.plane(1);
        constexpr double kr = 0.2126;
        constexpr double kb = 0.0722;
        constexpr double kg = 1 - kr - kb;
        auto clamp = [](double v) {
            return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
        };
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const double ey = (luma.data[y * luma.bytesPerRow + x] - 16) / 219.0;
                const std::uint8_t* c = chroma.data + (y / 2) * chroma.bytesPerRow + (x / 2) * 2;
                const double pb = (c[0] - 128) / 224.0;
                const double pr = (c[1] - 128) / 224.0;
                const double r = ey + 2 * (1 - kr) * pr;
                const double b = ey + 2 * (1 - kb) * pb;
                const double g = (ey - kr * r - kb * b) / kg;
                std::uint8_t* out = &rgba[(y * width + x) * 4];
                out[0] = clamp(r);
                out[1] = clamp(g);
                out[2] = clamp(b);
                out[3] = 255;
            }
        }
    }
    return rgba;
}

bool writePng(const std::string& path, std::int64_t width, std::int64_t height,
              const std::vector<std::uint8_t>& rgba) {
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         std::fclose);
    if (!file) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    const int ok = png_image_write_to_stdio(&image, file.get(), 0, rgba.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0 && std::fflush(file.get()) == 0;
}

}  // namespace capture
