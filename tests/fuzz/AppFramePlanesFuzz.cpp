// The planes an app frame claims, against the plane check and the conversion behind it: any
// format code, size, plane count, strides and byte sizes, each plane's memory ending right
// before an inaccessible page. Whatever the planes say, no byte outside them is touched, and a
// frame that the check refuses is never converted.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "conversion/FrameConverter.h"
#include "host/media/PixelFormat.h"
#include "host/transfer/PixelTransferSession.h"
#include "host/transfer/PlaneCheck.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/support/TestFrames.h"

namespace {

namespace pf = host::media::pixelformat;
using testsupport::FuzzInput;
using testsupport::GuardedBytes;

constexpr std::uint32_t kFormats[] = {pf::bgra,    pf::rgba, pf::yuv420v,
                                      pf::yuv420f, pf::uyvy, pf::yuyv};
// Memory per plane stays within this, so that every input is quick.
constexpr std::size_t kMaximumPlaneBytes = std::size_t{1} << 23;

std::uint32_t formatOf(FuzzInput& in) {
    const auto choice = in.read<std::uint8_t>();
    return choice < 240 ? kFormats[choice % 6] : in.read<std::uint32_t>();
}

// A side: mostly one a frame could have, sometimes any 64-bit value.
std::int64_t sideOf(FuzzInput& in) {
    const auto raw = in.read<std::uint16_t>();
    return raw == 0xFFFF ? in.read<std::int64_t>() : static_cast<std::int64_t>(raw) - 2;
}

// Bytes of memory that end at a guard page, and the planes described in them.
struct Planes {
    std::vector<std::unique_ptr<GuardedBytes>> memory;
    std::vector<host::media::PixelBuffer::Plane> planes;
};

// The rest of the input, repeated, as the pixels.
void fill(GuardedBytes& bytes, const FuzzInput& in) {
    if (in.restSize() == 0) {
        std::memset(bytes.data(), 0x5A, bytes.size());
        return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += in.restSize()) {
        std::memcpy(bytes.data() + at, in.rest(), std::min(in.restSize(), bytes.size() - at));
    }
}

// Planes as the input describes them: near what the format and size need, or anything.
Planes planesOf(FuzzInput& in, std::uint32_t format, std::int64_t width, std::int64_t height) {
    const std::optional<host::transfer::PlaneExtents> extents =
        host::transfer::planeExtents(format, width, height);
    Planes made;
    const std::size_t count = in.read<std::uint8_t>() % 4;
    for (std::size_t i = 0; i < count; ++i) {
        const auto mode = in.read<std::uint8_t>();
        std::size_t stride = 0;
        std::size_t rows = 1;
        std::size_t bytes = 0;
        if (extents && i < extents->count && mode % 4 != 3) {
            const host::transfer::PlaneExtent& need = extents->planes[i];
            rows = need.rows;
            stride = need.rowBytes;
            bytes = need.rowBytes * need.rows;
            if (mode % 4 != 0) {
                // A stride and a size a little off what they should be.
                stride += static_cast<std::size_t>(in.read<std::int8_t>());
                bytes += static_cast<std::size_t>(in.read<std::int16_t>());
                if (mode % 4 == 2 && rows > 0) {
                    bytes = stride * (rows - 1) + need.rowBytes - in.read<std::uint8_t>() % 4;
                }
            }
        } else {
            stride = in.read<std::uint32_t>();
            bytes = in.read<std::uint32_t>();
        }
        if (bytes > kMaximumPlaneBytes) {
            bytes = kMaximumPlaneBytes;
        }
        made.memory.push_back(std::make_unique<GuardedBytes>(bytes));
        fill(*made.memory.back(), in);
        const bool null = (mode & 0x80) != 0;
        made.planes.push_back({null ? nullptr : made.memory.back()->data(), stride,
                               static_cast<std::size_t>(width > 0 ? width : 0), rows, bytes});
    }
    return made;
}

host::media::PixelBufferRef bufferOf(std::uint32_t format, std::int64_t width, std::int64_t height,
                                     Planes planes) {
    auto memory =
        std::make_shared<std::vector<std::unique_ptr<GuardedBytes>>>(std::move(planes.memory));
    return host::media::PixelBuffer::createWithPlanes(format, width, height,
                                                      std::move(planes.planes), memory);
}

// A destination of the format and size whose planes end exactly at their last row.
host::media::PixelBufferRef tightDestination(std::uint32_t format, std::int64_t width,
                                             std::int64_t height) {
    const auto extents = host::transfer::planeExtents(format, width, height);
    Planes made;
    for (std::size_t i = 0; i < extents->count; ++i) {
        const host::transfer::PlaneExtent& need = extents->planes[i];
        made.memory.push_back(std::make_unique<GuardedBytes>(need.rowBytes * need.rows));
        made.planes.push_back({made.memory.back()->data(), need.rowBytes,
                               static_cast<std::size_t>(width), need.rows,
                               need.rowBytes * need.rows});
    }
    return bufferOf(format, width, height, std::move(made));
}

// The device's converters, made once: building a pool per input would hide the conversion.
conversion::FrameConverter& converter(std::uint32_t format) {
    static const auto to420v = conversion::FrameConverter::create(pf::yuv420v, 1280, 720);
    static const auto toBgra = conversion::FrameConverter::create(pf::bgra, 1280, 720);
    return format == pf::bgra ? *toBgra : *to420v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint32_t format = formatOf(in);
    const std::int64_t width = sideOf(in);
    const std::int64_t height = sideOf(in);
    const auto target = in.read<std::uint8_t>();
    std::uint32_t destinationFormat = pf::yuv420v;
    std::int64_t destinationWidth = 1280;
    std::int64_t destinationHeight = 720;
    // A quarter of the inputs go to the device's converters, the rest to small destinations,
    // which are quicker to try.
    const bool toDevice = target % 8 < 2;
    if (!toDevice) {
        destinationFormat = kFormats[in.read<std::uint8_t>() % 6];
        destinationWidth = 1 + in.read<std::uint16_t>() % 320;
        destinationHeight = 1 + in.read<std::uint16_t>() % 320;
    }
    const host::media::PixelBufferRef source =
        bufferOf(format, width, height, planesOf(in, format, width, height));
    const bool fits = host::transfer::planesFit(*source);
    if (toDevice) {
        const std::uint32_t code = target % 8 == 0 ? pf::yuv420v : pf::bgra;
        const host::media::SampleTimingInfo timing{host::media::Time::make(1, 30),
                                                   host::media::Time::make(1, 1),
                                                   host::media::Time::invalid()};
        const host::media::SampleBufferRef sample =
            converter(code).makeSampleBuffer(source, timing);
        if (sample && (!fits || sample->imageBuffer()->pixelFormat() != code ||
                       sample->imageBuffer()->width() != 1280)) {
            std::abort();
        }
        return 0;
    }
    static const host::transfer::PixelTransferSessionRef session = [] {
        auto made = host::transfer::PixelTransferSession::create();
        made->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix,
                          host::media::YCbCrMatrix::ituR709_2);
        return made;
    }();
    const host::media::PixelBufferRef destination =
        tightDestination(destinationFormat, destinationWidth, destinationHeight);
    if (session->transferImage(*source, *destination) == host::media::status::ok && !fits) {
        std::abort();
    }
    return 0;
}
