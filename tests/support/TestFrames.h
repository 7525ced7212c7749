#pragma once

// Frames, references and guarded memory for the conversion tests.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "host/media/PixelBuffer.h"

namespace testsupport {

// Bytes that end right before an inaccessible page, so a read or write past the end faults
// whether or not the code that does it is instrumented.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t bytes) : bytes_(bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (bytes + page - 1) / page * page;
        mapped_ = usable_ + page;
        void* base =
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<std::uint8_t*>(base);
        if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
            std::abort();
        }
    }
    ~GuardedBytes() { munmap(base_, mapped_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::uint8_t* data() const { return base_ + (usable_ - bytes_); }
    std::size_t size() const { return bytes_; }

  private:
    std::size_t bytes_;
    std::size_t usable_ = 0;
    std::size_t mapped_ = 0;
    std::uint8_t* base_ = nullptr;
};

struct PlaneShape {
    std::size_t bytesPerRow;
    std::size_t rows;
    std::size_t width;  // in samples, as the buffer reports it
};

// A buffer whose planes lie in guarded memory of their own, each exactly stride x (rows - 1)
// plus one row long, filled with `fill`.
inline host::media::PixelBufferRef guardedBuffer(std::uint32_t format, std::int64_t width,
                                                 std::int64_t height,
                                                 const std::vector<PlaneShape>& shapes,
                                                 const std::vector<std::size_t>& rowBytes,
                                                 std::uint8_t fill = 0) {
    auto memory = std::make_shared<std::vector<std::unique_ptr<GuardedBytes>>>();
    std::vector<host::media::PixelBuffer::Plane> planes;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const PlaneShape& s = shapes[i];
        const std::size_t bytes = s.bytesPerRow * (s.rows - 1) + rowBytes[i];
        memory->push_back(std::make_unique<GuardedBytes>(bytes));
        std::memset(memory->back()->data(), fill, bytes);
        planes.push_back({memory->back()->data(), s.bytesPerRow, s.width, s.rows, bytes});
    }
    return host::media::PixelBuffer::createWithPlanes(format, width, height, std::move(planes),
                                                      memory);
}

// A guarded BGRA buffer with the given stride.
inline host::media::PixelBufferRef guardedBgra(std::int64_t width, std::int64_t height,
                                               std::size_t bytesPerRow) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    return guardedBuffer(0x42475241, width, height, {{bytesPerRow, h, w}}, {4 * w});
}

// A guarded 420v buffer with the given strides.
inline host::media::PixelBufferRef guarded420v(std::int64_t width, std::int64_t height,
                                               std::size_t lumaBytesPerRow,
                                               std::size_t chromaBytesPerRow,
                                               std::uint8_t fill = 0) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t cw = (w + 1) / 2;
    return guardedBuffer(0x34323076, width, height,
                         {{lumaBytesPerRow, h, w}, {chromaBytesPerRow, (h + 1) / 2, cw}},
                         {w, 2 * cw}, fill);
}

struct Bgr {
    std::uint8_t b, g, r;
};

// Writes pixel(x, y) into every pixel of a packed 32-bit buffer, B G R A or R G B A, with a
// varying alpha that the conversion must ignore.
inline void paint(host::media::PixelBuffer& buffer,
                  const std::function<Bgr(std::size_t, std::size_t)>& pixel) {
    const bool rgba = buffer.pixelFormat() == 0x52474241;
    const auto& plane = buffer.plane(0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(buffer.height()); ++y) {
        std::uint8_t* row = plane.data + y * plane.bytesPerRow;
        for (std::size_t x = 0; x < static_cast<std::size_t>(buffer.width()); ++x) {
            const Bgr p = pixel(x, y);
            row[4 * x + 0] = rgba ? p.r : p.b;
            row[4 * x + 1] = p.g;
            row[4 * x + 2] = rgba ? p.b : p.r;
            row[4 * x + 3] = static_cast<std::uint8_t>(x * 37 + y * 11);
        }
    }
}

inline std::function<Bgr(std::size_t, std::size_t)> solid(Bgr colour) {
    return [colour](std::size_t, std::size_t) { return colour; };
}

inline std::function<Bgr(std::size_t, std::size_t)> noise(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::size_t, std::size_t) {
        const std::uint32_t v = (*engine)();
        return Bgr{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                   static_cast<std::uint8_t>(v >> 16)};
    };
}

// Double-precision BT.709 video range on 8-bit code values, before rounding.
struct Ycc {
    double y, cb, cr;
};

// The exact video-range samples of a colour in the matrix of the luma weights kr and kb.
inline Ycc referenceYcc(double kr, double kb, double b, double g, double r) {
    const double kg = 1.0 - kr - kb;
    const double ey = (kr * r + kg * g + kb * b) / 255.0;
    const double epb = (b / 255.0 - ey) / (2.0 * (1.0 - kb));
    const double epr = (r / 255.0 - ey) / (2.0 * (1.0 - kr));
    return {16.0 + 219.0 * ey, 128.0 + 224.0 * epb, 128.0 + 224.0 * epr};
}

inline Ycc reference709(double b, double g, double r) {
    return referenceYcc(0.2126, 0.0722, b, g, r);
}

inline int rounded(double value) {
    return static_cast<int>(std::lround(value));
}

inline std::uint8_t lumaAt(const host::media::PixelBuffer& buffer, std::size_t x, std::size_t y) {
    return buffer.plane(0).data[y * buffer.plane(0).bytesPerRow + x];
}

// Cb (component 0) or Cr (1) of the 2 x 2 block holding pixel (x, y).
inline std::uint8_t chromaAt(const host::media::PixelBuffer& buffer, std::size_t x, std::size_t y,
                             std::size_t component) {
    return buffer.plane(1).data[y / 2 * buffer.plane(1).bytesPerRow + x / 2 * 2 + component];
}

// How far a 420v picture lies from the reference of a same-size BGRA source. Chroma averages the
// 2 x 2 block, a block cut by the edge repeating its last row or column.
struct Deviation {
    int maximum = 0;
    std::size_t samples = 0;
    std::size_t exact = 0;
};

inline Deviation deviationFromReference(const host::media::PixelBuffer& bgra,
                                        const host::media::PixelBuffer& out, double kr = 0.2126,
                                        double kb = 0.0722) {
    const auto w = static_cast<std::size_t>(bgra.width());
    const auto h = static_cast<std::size_t>(bgra.height());
    const auto& plane = bgra.plane(0);
    auto at = [&](std::size_t x, std::size_t y, std::size_t c) {
        return static_cast<double>(
            plane.data[std::min(y, h - 1) * plane.bytesPerRow + 4 * std::min(x, w - 1) + c]);
    };
    Deviation d;
    auto count = [&d](int got, double want) {
        const int off = std::abs(got - rounded(want));
        d.maximum = std::max(d.maximum, off);
        ++d.samples;
        d.exact += off == 0 ? 1 : 0;
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            count(lumaAt(out, x, y), referenceYcc(kr, kb, at(x, y, 0), at(x, y, 1), at(x, y, 2)).y);
        }
    }
    for (std::size_t y = 0; y < h; y += 2) {
        for (std::size_t x = 0; x < w; x += 2) {
            double sum[3] = {0, 0, 0};
            for (std::size_t c = 0; c < 3; ++c) {
                sum[c] =
                    (at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c)) / 4;
            }
            const Ycc want = referenceYcc(kr, kb, sum[0], sum[1], sum[2]);
            count(chromaAt(out, x, y, 0), want.cb);
            count(chromaAt(out, x, y, 1), want.cr);
        }
    }
    return d;
}

}  // namespace testsupport
