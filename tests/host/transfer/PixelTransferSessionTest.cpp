// The pixel-transfer session: what it refuses, and the conversions off the hot path.
#include "host/transfer/PixelTransferSession.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "host/media/PixelFormat.h"
#include "host/transfer/PlaneCheck.h"
#include "tests/support/TestFrames.h"

namespace {

using namespace testsupport;
namespace pf = host::media::pixelformat;

// A session with the BT.709 matrix set, to match reference709. Without the property a session
// converts with BT.601, as DestinationMatrixChoosesTheLumaOfRed shows.
host::transfer::PixelTransferSessionRef session709() {
    auto session = host::transfer::PixelTransferSession::create();
    session->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix,
                         host::media::YCbCrMatrix::ituR709_2);
    return session;
}

// Every plane byte of a buffer, row by row, for before-and-after comparisons.
std::vector<std::uint8_t> bytesOf(const host::media::PixelBuffer& buffer) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < buffer.planeCount(); ++i) {
        const auto& p = buffer.plane(i);
        if (p.data != nullptr) {
            // Copies byteSize bytes rather than the visible width, so a write into the padding
            // between rows also changes the result. Planes without data contribute nothing.
            bytes.insert(bytes.end(), p.data, p.data + p.byteSize);
        }
    }
    return bytes;
}

// A constant Y'CbCr picture in a planar or packed Y'CbCr format.
void paintYcc(host::media::PixelBuffer& buffer, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
    const auto& p0 = buffer.plane(0);
    // The plane count alone selects the layout: two planes mean luma plus interleaved chroma, and
    // anything else is painted as packed 4:2:2. Callers must therefore not pass a BGRA or RGBA
    // buffer.
    if (buffer.planeCount() == 2) {
        const auto& p1 = buffer.plane(1);
        for (std::size_t row = 0; row < p0.height; ++row) {
            std::memset(p0.data + row * p0.bytesPerRow, y,
                        static_cast<std::size_t>(buffer.width()));
        }
        for (std::size_t row = 0; row < p1.height; ++row) {
            // The width of the chroma plane counts Cb and Cr pairs, not bytes, hence the step of
            // two bytes per sample.
            for (std::size_t x = 0; x < p1.width; ++x) {
                p1.data[row * p1.bytesPerRow + 2 * x] = cb;
                p1.data[row * p1.bytesPerRow + 2 * x + 1] = cr;
            }
        }
        return;
    }
    const bool uyvy = buffer.pixelFormat() == pf::uyvy;
    // Four bytes carry two pixels that share one chroma pair. For Y' 100, Cb 90 and Cr 200 this is
    // 90, 100, 200, 100 in uyvy and 100, 90, 100, 200 otherwise.
    const std::uint8_t quad[4] = {uyvy ? cb : y, uyvy ? y : cb, uyvy ? cr : y, uyvy ? y : cr};
    for (std::size_t row = 0; row < static_cast<std::size_t>(buffer.height()); ++row) {
        // An odd width rounds up to a whole pair, so 63 pixels take 32 groups, and the row must
        // have room for 128 bytes.
        for (std::size_t x = 0; x < (static_cast<std::size_t>(buffer.width()) + 1) / 2; ++x) {
            std::memcpy(p0.data + row * p0.bytesPerRow + 4 * x, quad, 4);
        }
    }
}

// Checks the columns from x0 up to but not including x1, on every row. The tolerance of 1.5 is
// measured against the unrounded reference. A failed ASSERT leaves only this helper, and the
// calling test carries on.
void expectEvery420vSample(const host::media::PixelBuffer& out, std::size_t x0, std::size_t x1,
                           const Ycc& want) {
    for (std::size_t y = 0; y < static_cast<std::size_t>(out.height()); ++y) {
        for (std::size_t x = x0; x < x1; ++x) {
            ASSERT_NEAR(lumaAt(out, x, y), want.y, 1.5) << x << "," << y;
            ASSERT_NEAR(chromaAt(out, x, y, 0), want.cb, 1.5) << x << "," << y;
            ASSERT_NEAR(chromaAt(out, x, y, 1), want.cr, 1.5) << x << "," << y;
        }
    }
}

TEST(PixelTransferSession, RefusesPlanesThatDisagreeWithFormatAndSizeBeforeTouchingAPixel) {
    struct Case {
        const char* name;
        // Cases hold functions rather than buffers, so each buffer is built only when its case
        // runs and no case sees another's pixels.
        std::function<host::media::PixelBufferRef()> source;
        std::function<host::media::PixelBufferRef()> destination;
        host::media::Status status;
    };
    // In the shapes below a plane is given as stride, rows and samples per row, and the second
    // list holds the length of each plane's last row. 64 BGRA pixels need 256 bytes, so {256, 4,
    // 64} with {256} fits exactly.
    auto goodSource = [] { return guardedBgra(64, 4, 256); };
    auto goodDestination = [] { return guarded420v(64, 4, 64, 64, 0xA5); };
    const Case cases[] = {
        {"source one byte short of its last row",
         [] {
             // The stride is large enough, but the last row ends at byte 255 of 256, so only a
             // check of the plane's total length can catch it.
             return guardedBuffer(pf::bgra, 64, 4, {{256, 4, 64}}, {255});
         },
         goodDestination, host::media::status::invalidArgument},
        {"source stride smaller than its row",
         [] {
             // Here the plane is judged by its stride: 252 bytes cannot hold 64 pixels of 4 bytes,
             // and rows would overlap.
             return guardedBuffer(pf::bgra, 64, 4, {{252, 4, 64}}, {256});
         },
         goodDestination, host::media::status::invalidArgument},
        {"packed source with two planes",
         [] {
             return guardedBuffer(pf::bgra, 64, 4, {{256, 4, 64}, {256, 4, 64}}, {256, 256});
         },
         goodDestination, host::media::status::invalidArgument},
        {"planar source with one plane",
         [] {
             return guardedBuffer(pf::yuv420v, 64, 4, {{64, 4, 64}}, {64});
         },
         goodDestination, host::media::status::invalidArgument},
        {"planar source whose chroma lacks a row",
         [] {
             // Four luma rows need two chroma rows, and this plane has one.
             return guardedBuffer(pf::yuv420v, 64, 4, {{64, 4, 64}, {64, 1, 32}}, {64, 64});
         },
         goodDestination, host::media::status::invalidArgument},
        {"odd-width 4:2:2 source cut at its last pixel",
         [] {
             // 63 * 2 = 126 bytes looks sufficient, but 4:2:2 stores pixels in pairs, so an odd
             // width needs the bytes of 64 pixels, 128.
             return guardedBuffer(pf::uyvy, 63, 4, {{126, 4, 63}}, {126});
         },
         goodDestination, host::media::status::invalidArgument},
        {"source with null pixels",
         [] {
             // The plane is described consistently, 256 * 4 = 1024 bytes, so the null pointer is
             // the only reason to refuse it.
             return host::media::PixelBuffer::createWithPlanes(
                 pf::bgra, 64, 4, {{nullptr, 256, 64, 4, 1024}}, nullptr);
         },
         goodDestination, host::media::status::invalidArgument},
        {"source without pixels",
         [] {
             return guardedBuffer(pf::bgra, 0, 4, {{256, 4, 0}}, {256});
         },
         goodDestination, host::media::status::invalidArgument},
        {"source of an unknown format",
         [] {
             // An unknown format has a status of its own, distinct from the one for planes that do
             // not fit.
             return guardedBuffer(0x41424344, 64, 4, {{256, 4, 64}}, {256});
         },
         goodDestination, host::media::status::invalidPixelFormat},
        {"destination luma stride smaller than its row", goodSource,
         [] { return guarded420v(64, 4, 60, 64, 0xA5); }, host::media::status::invalidArgument},
        {"destination chroma one byte short", goodSource,
         [] {
             // The luma plane is complete and only the second plane falls short, so the check has
             // to cover every plane of the destination.
             return guardedBuffer(pf::yuv420v, 64, 4, {{64, 4, 64}, {64, 2, 32}}, {64, 63}, 0xA5);
         },
         host::media::status::invalidArgument},
        {"BGRA destination of another size one row short", goodSource,
         [] {
             // The size differs from the source's, so this covers the scaling route: 8 rows are
             // declared and the plane holds 7.
             return guardedBuffer(pf::bgra, 32, 8, {{128, 7, 32}}, {128}, 0xA5);
         },
         host::media::status::invalidArgument},
    };
    auto session = session709();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = c.source();
        auto destination = c.destination();
        // The snapshot is compared after the call, so a refusal that came after some pixels had
        // been written would fail even with the right status.
        const std::vector<std::uint8_t> before = bytesOf(*destination);
        EXPECT_EQ(session->transferImage(*source, *destination), c.status);
        EXPECT_EQ(bytesOf(*destination), before);
    }
    auto both = goodSource();
    // The buffer is valid in either role; using it as source and destination of the same call is
    // what gets refused.
    EXPECT_EQ(session->transferImage(*both, *both), host::media::status::invalidArgument);
    // Refusals leave the session usable.
    auto destination = goodDestination();
    EXPECT_EQ(session->transferImage(*goodSource(), *destination), host::media::status::ok);
}

// The scaler's offsets are int: a plane whose rows span more than INT_MAX bytes is refused before
// a pixel of it is touched (the pixels here are never there).
TEST(PixelTransferSession, RefusesAPlaneLargerThanTheScalerCanAddress) {
    // One real byte gives the planes a non-null address while their claimed sizes are far larger.
    // The checks must work on the numbers alone, because reading at those sizes would run outside
    // the array.
    static std::uint8_t nowhere[1];
    const auto plane = [](std::size_t stride, std::size_t height) {
        return host::media::PixelBuffer::createWithPlanes(
            pf::bgra, 1 << 15, static_cast<std::int64_t>(height),
            {{nowhere, stride, 1 << 15, height, stride * height}}, nullptr);
    };
    // 32768 × 16384 BGRA: 2^31 bytes, one more than an int counts.
    auto huge = plane(std::size_t{4} << 15, 1 << 14);
    EXPECT_FALSE(host::transfer::planesFit(*huge));
    auto destination = guarded420v(64, 4, 64, 64, 0xA5);
    EXPECT_EQ(session709()->transferImage(*huge, *destination),
              host::media::status::invalidArgument);
    // The last row ends exactly at INT_MAX, or one byte past it.
    for (const auto& [stride, fits] : {std::pair{std::size_t{INT_MAX} - (4u << 15), true},
                                       std::pair{std::size_t{INT_MAX} - (4u << 15) + 1, false}}) {
        SCOPED_TRACE(stride);
        // The limit applies to the span from the first row's start to the last row's end, not to
        // stride times height. Two rows span the stride plus 32768 * 4 = 131072 bytes, so a stride
        // of 2147352575 ends exactly at INT_MAX and one more byte is too many. Only planesFit is
        // asked, since no pixels exist to convert.
        auto twoRows = plane(stride, 2);
        EXPECT_EQ(host::transfer::planesFit(*twoRows), fits);
    }
}

TEST(PixelTransferSession, ReadsAndWritesOnlyInsideTightlyPackedPlanesOnEveryPath) {
    // Each plane ends right before a page that faults, strides are odd, sizes are odd.
    struct Case {
        const char* name;
        host::media::PixelBufferRef source;
        host::media::PixelBufferRef destination;
    };
    // Odd sizes round up for shared chroma: 63 pixels of 4:2:2 take 128 bytes, and 35 rows of
    // 4:2:0 have 18 chroma rows of 64 bytes.
    const Case cases[] = {
        {"BGRA to 420v, one size", guardedBgra(63, 35, 63 * 4 + 8), guarded420v(63, 35, 63, 64)},
        {"BGRA to 420v, scaled", guardedBgra(63, 35, 63 * 4 + 4), guarded420v(129, 71, 131, 130)},
        {"RGBA to BGRA", guardedBuffer(pf::rgba, 33, 9, {{136, 9, 33}}, {132}),
         guardedBuffer(pf::bgra, 33, 9, {{132, 9, 33}}, {132})},
        {"420v to BGRA, scaled", guarded420v(63, 35, 65, 66),
         guardedBuffer(pf::bgra, 127, 69, {{508, 69, 127}}, {508})},
        {"2vuy to 420v", guardedBuffer(pf::uyvy, 63, 35, {{130, 35, 63}}, {128}),
         guarded420v(63, 35, 63, 64)},
        {"yuvs to 420f", guardedBuffer(pf::yuyv, 63, 35, {{128, 35, 63}}, {128}),
         guardedBuffer(pf::yuv420f, 63, 35, {{63, 35, 63}, {64, 18, 32}}, {63, 64})},
    };
    auto session = session709();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No pixel values are compared. An access beyond the end of a plane faults and ends the
        // process, so getting through every case is itself the result.
        EXPECT_EQ(session->transferImage(*c.source, *c.destination), host::media::status::ok);
    }
}

// A buffer of the format and size whose every plane is exactly as long as its rows need,
// stride equal to the row, and ends right before a page that faults.
host::media::PixelBufferRef tightBuffer(std::uint32_t format, std::int64_t width,
                                        std::int64_t height) {
    // The extents are dereferenced without a check, so the format and size must be ones that
    // planeExtents accepts.
    const auto extents = host::transfer::planeExtents(format, width, height);
    std::vector<PlaneShape> shapes;
    std::vector<std::size_t> rowBytes;
    for (std::size_t i = 0; i < extents->count; ++i) {
        const auto& plane = extents->planes[i];
        // Turns row bytes into samples: a 1281-wide BGRA row of 5124 bytes has 1281, and the
        // 1282-byte chroma row of a 1281-wide 420v picture has 641 pairs. A luma row has one
        // sample per byte.
        const std::size_t samples = format == pf::bgra || format == pf::rgba ? plane.rowBytes / 4
                                    : i == 1                                 ? plane.rowBytes / 2
                                                                             : plane.rowBytes;
        shapes.push_back({plane.rowBytes, plane.rows, samples});
        rowBytes.push_back(plane.rowBytes);
    }
    return guardedBuffer(format, width, height, shapes, rowBytes, 0x80);
}

TEST(PixelTransferSession, ScaledSourcesThatEndAtTheirLastRowAreReadOnlyInsideTheirPlanes) {
    struct Case {
        std::uint32_t format;
        std::int64_t width, height;
    };
    // None of these is 1280x720, so every transfer below has to scale. The single-pixel and
    // single-column sources have no neighbours for a filter to read, and widths such as 1281 and
    // 1283 nearly match the destination, which brings the reads right up to the end of a row.
    const Case sources[] = {
        {pf::bgra, 1, 1},      {pf::bgra, 3, 2},          {pf::bgra, 1, 720},
        {pf::bgra, 1281, 720}, {pf::bgra, 1283, 720},     {pf::bgra, 1281, 721},
        {pf::rgba, 1281, 720}, {pf::uyvy, 1282, 720},     {pf::yuyv, 1283, 719},
        {pf::yuv420v, 1, 1},   {pf::yuv420v, 1281, 721},  {pf::yuv420f, 3, 5},
        {pf::bgra, 640, 360},  {pf::yuv420v, 1920, 1080},
    };
    auto session = session709();
    for (const std::uint32_t target : {pf::yuv420v, pf::bgra}) {
        for (const Case& c : sources) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " of " +
                         std::to_string(c.format) + " to " + std::to_string(target));
            auto source = tightBuffer(c.format, c.width, c.height);
            // The destination is just as tight as the source, so writes past its end fault as
            // well.
            auto destination = tightBuffer(target, 1280, 720);
            EXPECT_EQ(session->transferImage(*source, *destination), host::media::status::ok);
        }
    }
}

TEST(PixelTransferSession, ScalesASourceOfAnotherSizeToTheDestination) {
    // Left half red, right half blue, at half the destination's size.
    auto source = host::media::PixelBuffer::create(pf::bgra, 640, 360);
    paint(*source, [](std::size_t x, std::size_t) {
        return x < 320 ? Bgr{0, 0, 255} : Bgr{255, 0, 0};
    });
    auto out = host::media::PixelBuffer::create(pf::yuv420v, 1280, 720);
    ASSERT_EQ(session709()->transferImage(*source, *out), host::media::status::ok);
    // The colour edge at source column 320 lands on column 640 of the output. Filtering mixes red
    // and blue around it, so the eight columns on either side, 632 to 647, are left unchecked.
    expectEvery420vSample(*out, 0, 632, reference709(0, 0, 255));
    expectEvery420vSample(*out, 648, 1280, reference709(255, 0, 0));
}

TEST(PixelTransferSession, EverySourceFormatReaches420vAtTheReference) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::function<void(host::media::PixelBuffer&)> paint;
        Ycc want;
    };
    const Ycc orange = reference709(0, 128, 255);
    const Case cases[] = {
        {"BGRA", pf::bgra,
         [](host::media::PixelBuffer& b) {
             paint(b, solid({0, 128, 255}));
         },
         orange},
        {"RGBA", pf::rgba,
         [](host::media::PixelBuffer& b) {
             paint(b, solid({0, 128, 255}));
         },
         orange},
        {"420v",
         pf::yuv420v,
         [](host::media::PixelBuffer& b) { paintYcc(b, 100, 90, 200); },
         {100, 90, 200}},
        // Full range 255 / 128 is white.
        {"420f",
         pf::yuv420f,
         [](host::media::PixelBuffer& b) { paintYcc(b, 255, 128, 128); },
         {235, 128, 128}},
        {"2vuy",
         pf::uyvy,
         [](host::media::PixelBuffer& b) { paintYcc(b, 100, 90, 200); },
         {100, 90, 200}},
        {"yuvs",
         pf::yuyv,
         [](host::media::PixelBuffer& b) { paintYcc(b, 100, 90, 200); },
         {100, 90, 200}},
    };
    auto session = session709();
    for (const Case& c : cases) {
        // The output is 64 wide, so 64 takes the unscaled route and 48 forces horizontal scaling.
        // Every picture is one flat colour, which interpolation leaves unchanged, so both widths
        // share one expected value.
        for (std::int64_t width : {64, 48}) {
            SCOPED_TRACE(std::string(c.name) + (width == 64 ? " one size" : " scaled"));
            auto source = host::media::PixelBuffer::create(c.format, width, 8);
            c.paint(*source);
            auto out = host::media::PixelBuffer::create(pf::yuv420v, 64, 8);
            ASSERT_EQ(session->transferImage(*source, *out), host::media::status::ok);
            expectEvery420vSample(*out, 0, 64, c.want);
        }
    }
}

TEST(PixelTransferSession, Converts420vToBgraWithTheBt709Matrix) {
    struct Case {
        const char* name;
        Bgr colour;
    };
    auto session = session709();
    for (const Case& c : {Case{"white", {255, 255, 255}}, Case{"black", {0, 0, 0}},
                          Case{"red", {0, 0, 255}}, Case{"teal", {128, 128, 0}}}) {
        SCOPED_TRACE(c.name);
        // The source is made by encoding the colour with the reference and rounding, so the test
        // checks that decoding returns to the original colour.
        const Ycc ycc = reference709(c.colour.b, c.colour.g, c.colour.r);
        auto source = host::media::PixelBuffer::create(pf::yuv420v, 32, 4);
        paintYcc(*source, static_cast<std::uint8_t>(rounded(ycc.y)),
                 static_cast<std::uint8_t>(rounded(ycc.cb)),
                 static_cast<std::uint8_t>(rounded(ycc.cr)));
        auto out = host::media::PixelBuffer::create(pf::bgra, 32, 4);
        ASSERT_EQ(session->transferImage(*source, *out), host::media::status::ok);
        // Samples the pixel at row 1, column 5: one stride down, then 5 * 4 bytes along.
        const std::uint8_t* p = out->plane(0).data + out->plane(0).bytesPerRow + 4 * 5;
        // Rounding the source loses up to half a step in Y' and in Cb. In blue that is 0.5 * 255 /
        // 219, about 0.58, plus 0.5 * 1.8556 * 255 / 224, about 1.06, so an error near 1.6 comes
        // from the input alone and the tolerance of 2 covers it.
        EXPECT_NEAR(p[0], c.colour.b, 2);
        EXPECT_NEAR(p[1], c.colour.g, 2);
        EXPECT_NEAR(p[2], c.colour.r, 2);
    }
}

TEST(PixelTransferSession, DestinationMatrixChoosesTheLumaOfRed) {
    auto source = host::media::PixelBuffer::create(pf::bgra, 32, 4);
    paint(*source, solid({0, 0, 255}));
    auto out = host::media::PixelBuffer::create(pf::yuv420v, 32, 4);

    // No matrix is set on this session, so the result shows the default.
    auto untagged = host::transfer::PixelTransferSession::create();
    ASSERT_EQ(untagged->transferImage(*source, *out), host::media::status::ok);
    EXPECT_NEAR(lumaAt(*out, 3, 1), 16 + 219 * 0.299, 1);  // BT.601

    ASSERT_EQ(session709()->transferImage(*source, *out), host::media::status::ok);
    // Red tells the matrices apart clearly: BT.601 gives 16 + 219 * 0.299, about 81.5, and BT.709
    // gives 16 + 219 * 0.2126, about 62.6, which rounds to 63. The same output buffer is reused,
    // so the second transfer must overwrite the first.
    EXPECT_EQ(lumaAt(*out, 3, 1), rounded(reference709(0, 0, 255).y));
}

TEST(PixelTransferSession, InvalidatedSessionRefusesEveryCall) {
    auto session = session709();
    auto source = host::media::PixelBuffer::create(pf::bgra, 32, 4);
    auto out = host::media::PixelBuffer::create(pf::yuv420v, 32, 4);
    // The buffers and the property value below are all valid, so the refusals can come only from
    // the invalidated session. Its status belongs to the transfer namespace, not to the media one
    // used for bad buffers.
    session->invalidate();
    EXPECT_EQ(session->transferImage(*source, *out), host::transfer::status::invalidSession);
    EXPECT_EQ(session->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix,
                                   host::media::YCbCrMatrix::ituR709_2),
              host::transfer::status::invalidSession);
}

}  // namespace
