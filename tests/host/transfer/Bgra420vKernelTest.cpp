// The hot conversion, BGRA to 420v at one size, on each code path.
#include <gtest/gtest.h>

#include <string>

#include "host/media/PixelFormat.h"
#include "host/transfer/PixelTransferSession.h"
#include "tests/support/TestFrames.h"

namespace {

using host::transfer::CodePath;
using namespace testsupport;

// Builds a session pinned to one code path, with BT.709 unless told otherwise. The result is null
// when setCodePath refuses the path, and callers use it unchecked, so they must know beforehand
// that the path is available; the vector tests ask bgra420vKernel first.
host::transfer::PixelTransferSessionRef sessionOn(
    CodePath path, host::media::YCbCrMatrix matrix = host::media::YCbCrMatrix::ituR709_2) {
    auto session = host::transfer::PixelTransferSession::create();
    session->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix, matrix);
    if (session->setCodePath(path) != host::media::status::ok) {
        return nullptr;
    }
    return session;
}

host::media::PixelBufferRef convertOn(
    CodePath path, const host::media::PixelBuffer& source,
    host::media::YCbCrMatrix matrix = host::media::YCbCrMatrix::ituR709_2) {
    // The destination takes the source's size, so the conversion runs without scaling.
    auto out = host::media::PixelBuffer::create(host::media::pixelformat::yuv420v, source.width(),
                                                source.height());
    auto session = sessionOn(path, matrix);
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns
    // void. The buffer is therefore returned even after a failed transfer.
    EXPECT_EQ(session->transferImage(source, *out), host::media::status::ok);
    return out;
}

TEST(Bgra420vScalar, WhiteBlackAndPrimariesAreExactlyTheReference) {
    struct Case {
        const char* name;
        Bgr colour;
    };
    // Colours are listed blue, green, red, so red is {0, 0, 255}. A flat picture makes every
    // chroma average equal to the colour itself, which allows an exact comparison: grey 128 gives
    // luma 16 + 219 * 128 / 255, about 125.9, so 126 at every pixel.
    for (const Case& c :
         {Case{"white", {255, 255, 255}}, Case{"black", {0, 0, 0}}, Case{"red", {0, 0, 255}},
          Case{"green", {0, 255, 0}}, Case{"blue", {255, 0, 0}}, Case{"grey", {128, 128, 128}}}) {
        SCOPED_TRACE(c.name);
        auto source = host::media::PixelBuffer::create(host::media::pixelformat::bgra, 64, 8);
        paint(*source, solid(c.colour));
        auto out = convertOn(CodePath::scalar, *source);
        const Ycc want = reference709(c.colour.b, c.colour.g, c.colour.r);
        for (std::size_t y = 0; y < 8; ++y) {
            for (std::size_t x = 0; x < 64; ++x) {
                ASSERT_EQ(lumaAt(*out, x, y), rounded(want.y));
                ASSERT_EQ(chromaAt(*out, x, y, 0), rounded(want.cb));
                ASSERT_EQ(chromaAt(*out, x, y, 1), rounded(want.cr));
            }
        }
    }
    // These expectations are literal numbers, so they hold the kernel to video range without
    // relying on reference709. At 2x2 the whole picture shares a single chroma pair.
    auto white = host::media::PixelBuffer::create(host::media::pixelformat::bgra, 2, 2);
    paint(*white, solid({255, 255, 255}));
    auto out = convertOn(CodePath::scalar, *white);
    EXPECT_EQ(lumaAt(*out, 0, 0), 235);
    EXPECT_EQ(chromaAt(*out, 0, 0, 0), 128);
    EXPECT_EQ(chromaAt(*out, 0, 0, 1), 128);
    auto black = host::media::PixelBuffer::create(host::media::pixelformat::bgra, 2, 2);
    paint(*black, solid({0, 0, 0}));
    out = convertOn(CodePath::scalar, *black);
    EXPECT_EQ(lumaAt(*out, 0, 0), 16);
    EXPECT_EQ(chromaAt(*out, 0, 0, 0), 128);
}

TEST(Bgra420vScalar, RampsAndNoiseStayWithinOneOfTheReference) {
    struct Pattern {
        const char* name;
        std::function<Bgr(std::size_t, std::size_t)> pixel;
    };
    const Pattern patterns[] = {
        {"horizontal ramp",
         [](std::size_t x, std::size_t) {
             // The cast wraps at 256, so in the 257-wide picture the last column falls from 255
             // back to 0, a hard edge at the odd column.
             const auto v = static_cast<std::uint8_t>(x);
             return Bgr{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)};
         }},
        {"vertical ramp",
         [](std::size_t, std::size_t y) {
             // Row 85, the last of the 86-row picture, gives 85 * 3 = 255, so the ramp spans the
             // full range without wrapping.
             const auto v = static_cast<std::uint8_t>(y * 3);
             return Bgr{static_cast<std::uint8_t>(255 - v), v, v};
         }},
        {"noise", noise(7)},
    };
    struct Size {
        std::int64_t width, height;
        std::size_t padding;  // bytes per row beyond 4 x width
    };
    struct Matrix {
        const char* name;
        host::media::YCbCrMatrix matrix;
        double kr, kb;
    };
    for (const Pattern& p : patterns) {
        // The sizes cover even and odd dimensions, padded and unpadded rows, and a single pixel. A
        // width of 257 with 12 bytes of padding gives a stride of 1028 + 12 = 1040.
        for (const Size& s : {Size{256, 86, 0}, Size{257, 85, 12}, Size{33, 3, 4}, Size{1, 1, 0}}) {
            for (const Matrix& m :
                 {Matrix{"BT.709", host::media::YCbCrMatrix::ituR709_2, 0.2126, 0.0722},
                  Matrix{"BT.601", host::media::YCbCrMatrix::ituR601_4, 0.299, 0.114}}) {
                SCOPED_TRACE(std::string(p.name) + " " + std::to_string(s.width) + "x" +
                             std::to_string(s.height) + "+" + std::to_string(s.padding) + " " +
                             m.name);
                auto source = guardedBgra(s.width, s.height,
                                          4 * static_cast<std::size_t>(s.width) + s.padding);
                paint(*source, p.pixel);
                auto out = convertOn(CodePath::scalar, *source, m.matrix);
                // The kr and kb weights must belong to the matrix that the session was given, or
                // the reference describes another conversion.
                const Deviation d = deviationFromReference(*source, *out, m.kr, m.kb);
                EXPECT_LE(d.maximum, 1);
                // Off by one only where the exact value lies next to a rounding boundary.
                EXPECT_GE(static_cast<double>(d.exact), 0.99 * static_cast<double>(d.samples));
            }
        }
    }
}

class Bgra420vVectorPath : public ::testing::TestWithParam<CodePath> {};

TEST_P(Bgra420vVectorPath, MatchesScalarByteForByteAtEveryEdge) {
    // A missing kernel skips the test instead of failing it, and keeps sessionOn from returning
    // null below.
    if (!host::transfer::bgra420vKernel(GetParam())) {
        GTEST_SKIP() << "the processor lacks this code path";
    }
    for (const auto matrix :
         {host::media::YCbCrMatrix::ituR709_2, host::media::YCbCrMatrix::ituR601_4}) {
        SCOPED_TRACE(matrix == host::media::YCbCrMatrix::ituR709_2 ? "BT.709" : "BT.601");
        // Both sessions serve every size in turn, so anything a session carried over from one size
        // to the next would show up as a mismatch.
        auto vector = sessionOn(GetParam(), matrix);
        auto scalar = sessionOn(CodePath::scalar, matrix);
        // Each size gets its own noise, yet a run repeats exactly. The seed restarts for each
        // matrix, so both matrices see the same pictures.
        std::uint32_t seed = 1;
        // The widths lie on and around multiples of 32 and 64, where full vectors give way to the
        // leftover pixels. The odd heights below leave a last row with no partner for its chroma.
        for (std::int64_t width : {1, 2, 31, 32, 33, 63, 64, 65, 96, 127, 128, 191, 1280}) {
            for (std::int64_t height : {1, 2, 3, 6}) {
                for (std::size_t padding : {std::size_t{0}, std::size_t{20}}) {
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + "+" +
                                 std::to_string(padding));
                    const auto w = static_cast<std::size_t>(width);
                    auto source = guardedBgra(width, height, 4 * w + padding);
                    paint(*source, noise(seed++));
                    // Rows that start off the vectors' boundaries, and pool-like aligned
                    // buffers, give the same bytes.
                    const std::size_t cw = 2 * ((w + 1) / 2);
                    // The odd additions to the strides move the row starts off alignment: at width
                    // 32 without padding the luma stride is 33, so each row begins one byte
                    // further from a boundary. Chroma rows hold Cb and Cr pairs, so width 33 needs
                    // 2 * 17 = 34 bytes.
                    auto fromVectorUnaligned =
                        guarded420v(width, height, w + padding + 1, cw + 3, 0xA5);
                    auto fromScalar = guarded420v(width, height, w + padding + 1, cw + 3, 0xA5);
                    auto fromVectorAligned = host::media::PixelBuffer::create(
                        host::media::pixelformat::yuv420v, width, height);
                    ASSERT_EQ(vector->transferImage(*source, *fromVectorUnaligned),
                              host::media::status::ok);
                    ASSERT_EQ(vector->transferImage(*source, *fromVectorAligned),
                              host::media::status::ok);
                    ASSERT_EQ(scalar->transferImage(*source, *fromScalar), host::media::status::ok);
                    for (std::size_t plane = 0; plane < 2; ++plane) {
                        const auto& a = fromVectorUnaligned->plane(plane);
                        const auto& b = fromVectorAligned->plane(plane);
                        const auto& s = fromScalar->plane(plane);
                        // Only the picture bytes are compared, row by row, because the strides of
                        // the three buffers can differ.
                        const std::size_t rowBytes = plane == 0 ? w : cw;
                        for (std::size_t y = 0; y < s.height; ++y) {
                            ASSERT_EQ(0, std::memcmp(a.data + y * a.bytesPerRow,
                                                     s.data + y * s.bytesPerRow, rowBytes));
                            ASSERT_EQ(0, std::memcmp(b.data + y * b.bytesPerRow,
                                                     s.data + y * s.bytesPerRow, rowBytes));
                            // Nothing written between the end of a row and the next one.
                            for (std::size_t x = rowBytes; y + 1 < s.height && x < a.bytesPerRow;
                                 ++x) {
                                // 0xA5 is the fill the buffer was created with, so any other value
                                // means the kernel wrote past its row. The loop condition leaves
                                // out the last row, which has no next row after it.
                                ASSERT_EQ(a.data[y * a.bytesPerRow + x], 0xA5);
                            }
                        }
                    }
                }
            }
        }
    }
}

// The naming function treats everything other than avx2 as Avx512. Another path added to the list
// needs its own name here, since GoogleTest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Bgra420v, Bgra420vVectorPath,
                         ::testing::Values(CodePath::avx2, CodePath::avx512),
                         [](const ::testing::TestParamInfo<CodePath>& path) {
                             return path.param == CodePath::avx2 ? "Avx2" : "Avx512";
                         });

TEST(Bgra420vBestPath, IsWhatASessionRunsByDefault) {
    auto session = host::transfer::PixelTransferSession::create();
    EXPECT_EQ(session->codePath(), host::transfer::bestKernels().path);
    // AVX-512 is expected to win over AVX2 whenever both kernels exist. With neither, only the
    // comparison with bestKernels above applies.
    if (host::transfer::bgra420vKernel(CodePath::avx512)) {
        EXPECT_EQ(session->codePath(), CodePath::avx512);
    } else if (host::transfer::bgra420vKernel(CodePath::avx2)) {
        EXPECT_EQ(session->codePath(), CodePath::avx2);
    }
}

}  // namespace
