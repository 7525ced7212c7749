// The input node's copy and conversion of a checked picture, without a daemon: rows taken a
// producer's stride apart from the chunk's offset, the header's time, no allocation once warm,
// and a conversion byte for byte what the device's converter makes of the copy.
#include <gtest/gtest.h>
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "backends/pipewire/BufferCheck.h"
#include "backends/pipewire/InputNode.h"
#include "conversion/FrameConverter.h"
#include "host/media/FormatDescription.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/PixelFormat.h"
#include "tests/support/CountingAllocator.h"

namespace {

// The input's format: 1280 x 720 BGRA at 30 frames a second.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
// Duration given to copied and converted samples alike, as a rational number of seconds: one over
// thirty.
const host::media::Time kFrameDuration = host::media::Time::make(1, 30);

// A producer's buffer of 1280 x 720 BGRA with padded rows, starting at an offset; each pixel
// says where it is, and the padding holds a byte no picture has.
struct ProducerBuffer {
    // A row's pixels take 1280 x 4 = 5120 bytes, so 512 bytes of padding follow them. A copy that
    // took the rows as packed would already be 128 pixels out on row 1.
    static constexpr std::uint32_t stride = 5632;
    static constexpr std::uint32_t offset = 256;

    std::vector<std::uint8_t> memory =
        std::vector<std::uint8_t>(offset + std::size_t{stride} * kHeight, 0xEE);
    // In order: offset, size, stride, flags. The size counts from the offset, so it is 5632 x 720
    // = 4,055,040 bytes and leaves out the 256 before the picture.
    spa_chunk chunk{offset, stride* kHeight, static_cast<std::int32_t>(stride), 0};
    spa_meta_header header{};
    spa_meta meta{SPA_META_Header, sizeof header, &header};
    spa_data data{};
    spa_buffer spa{};
    pw_buffer buffer{};

    // Links pw_buffer to spa_buffer, and that to the data, chunk and meta, all by pointers into
    // this same object. A copy of the struct would still point into the original, so each test
    // builds its own in place and keeps it alive while the buffer is in use.
    explicit ProducerBuffer(bool withHeader) {
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = memory.data() + offset + std::size_t{y} * stride + 4 * x;
                // x goes into the first two bytes and y into the last two, low byte first: pixel
                // (300, 600) holds 44, 1, 88, 2. The high bytes never exceed 4 and 2, so four
                // padding bytes of 0xEE can't pass for a pixel.
                p[0] = static_cast<std::uint8_t>(x);
                p[1] = static_cast<std::uint8_t>(x >> 8);
                p[2] = static_cast<std::uint8_t>(y);
                p[3] = static_cast<std::uint8_t>(y >> 8);
            }
        }
        data.type = SPA_DATA_MemPtr;
        // The whole allocation, 256 + 4,055,040 = 4,055,296 bytes: the chunk ends exactly where
        // the memory does.
        data.maxsize = static_cast<std::uint32_t>(memory.size());
        data.data = memory.data();
        data.chunk = &chunk;
        // The meta pointer is set either way; a count of 0 is what hides the header from a reader.
        spa.n_metas = withHeader ? 1 : 0;
        spa.metas = &meta;
        spa.n_datas = 1;
        spa.datas = &data;
        buffer.buffer = &spa;
    }
};

TEST(InputCopy, RowsComeFromTheProducersStrideAndTheHeaderGivesTheTime) {
    for (const bool withHeader : {true, false}) {
        SCOPED_TRACE(withHeader ? "with a header" : "without a header");
        ProducerBuffer producer(withHeader);
        // Set in both rounds, so without a header the time must come out invalid although the
        // struct holds one.
        producer.header.pts = 123'456'789;
        // The checked rows are what copyPicture reads by, so the check comes first, and the
        // assertion guards the dereference below.
        const auto rows = backends::pipewire::checkBuffer(
            backends::pipewire::claimOf(&producer.buffer), kWidth, kHeight);
        ASSERT_TRUE(rows);
        const auto description = host::media::VideoFormatDescription::create(
            host::media::pixelformat::bgra, kWidth, kHeight);
        const auto sample = backends::pipewire::copyPicture(
            &producer.buffer, *rows,
            host::media::PixelBuffer::create(host::media::pixelformat::bgra, kWidth, kHeight),
            description, kFrameDuration);
        ASSERT_TRUE(sample);
        const auto& image = sample->imageBuffer();
        // One flag for all 921,600 pixels instead of an expectation for each; both loops stop at
        // the first pixel that differs.
        bool exact = true;
        for (std::uint32_t y = 0; y < kHeight && exact; ++y) {
            // The image has its own row length, which need not be the producer's 5632 nor a packed
            // 5120.
            const std::uint8_t* row = image->baseAddress() + y * image->bytesPerRow();
            for (std::uint32_t x = 0; x < kWidth && exact; ++x) {
                const std::uint8_t* p = row + 4 * x;
                exact = p[0] == static_cast<std::uint8_t>(x) &&
                        p[1] == static_cast<std::uint8_t>(x >> 8) &&
                        p[2] == static_cast<std::uint8_t>(y) &&
                        p[3] == static_cast<std::uint8_t>(y >> 8);
            }
        }
        EXPECT_TRUE(exact);
        EXPECT_EQ(sample->duration(), host::media::Time::make(1, 30));
        if (withHeader) {
            EXPECT_EQ(sample->presentationTimeStamp(),
                      host::media::Time::make(123'456'789, 1'000'000'000));
        } else {
            EXPECT_FALSE(sample->presentationTimeStamp().isValid());
        }
    }
}

TEST(InputCopy, AWarmCopyAllocatesNothing) {
    ProducerBuffer producer(true);
    const auto rows = backends::pipewire::checkBuffer(backends::pipewire::claimOf(&producer.buffer),
                                                      kWidth, kHeight);
    ASSERT_TRUE(rows);
    const auto description = host::media::VideoFormatDescription::create(
        host::media::pixelformat::bgra, kWidth, kHeight);
    // Images come from a pool here, since creating a new one for each frame would itself allocate.
    const auto pool = host::media::PixelBufferPool::create(host::media::PixelBufferAttributes{
        host::media::pixelformat::bgra, kWidth, kHeight, true, std::nullopt});
    ASSERT_TRUE(pool);
    // Lets first-use allocations happen before the count is taken. Each sample is a temporary that
    // dies within its statement, so its image can go back to the pool before the next round asks
    // for one.
    for (int warm = 0; warm < 3; ++warm) {
        ASSERT_TRUE(backends::pipewire::copyPicture(
            &producer.buffer, *rows, pool->createPixelBuffer(), description, kFrameDuration));
    }
    // The counter takes in everything the loop does, the pool's work as well as the copy's, so
    // nothing that allocates may be added between the two readings.
    const std::size_t before = testsupport::heapAllocations();
    for (int frame = 0; frame < 30; ++frame) {
        ASSERT_TRUE(backends::pipewire::copyPicture(
            &producer.buffer, *rows, pool->createPixelBuffer(), description, kFrameDuration));
    }
    EXPECT_EQ(testsupport::heapAllocations(), before);
}

// For NV12 consumers the input converts the picture itself: what reaches them must be what the
// device's converter, with the same matrix, would have made of the copy.
TEST(InputCopy, AConversionIsWhatTheDevicesConverterMakesOfTheCopy) {
    namespace pf = host::media::pixelformat;
    ProducerBuffer producer(true);
    producer.header.pts = 42'000'000;
    const auto rows = backends::pipewire::checkBuffer(backends::pipewire::claimOf(&producer.buffer),
                                                      kWidth, kHeight);
    ASSERT_TRUE(rows);
    const auto bgra = host::media::VideoFormatDescription::create(pf::bgra, kWidth, kHeight);
    const auto nv12 = host::media::VideoFormatDescription::create(pf::yuv420v, kWidth, kHeight);
    // Made once for both matrices: the matrix matters only to the conversion, and this copy is the
    // reference converter's input.
    const auto copy = backends::pipewire::copyPicture(
        &producer.buffer, *rows, host::media::PixelBuffer::create(pf::bgra, kWidth, kHeight), bgra,
        kFrameDuration);
    ASSERT_TRUE(copy);
    // With two matrices, a conversion that ignored the session's setting could not match both
    // references.
    for (const auto matrix :
         {host::media::YCbCrMatrix::ituR601_4, host::media::YCbCrMatrix::ituR709_2}) {
        SCOPED_TRACE(matrix == host::media::YCbCrMatrix::ituR601_4 ? "BT.601" : "BT.709");
        conversion::FrameConverterOptions options;
        options.matrix = matrix;
        const auto converter =
            conversion::FrameConverter::create(pf::yuv420v, kWidth, kHeight, options);
        ASSERT_TRUE(converter);
        const auto expected = converter->makeSampleBuffer(copy->imageBuffer(), copy->timing());
        ASSERT_TRUE(expected);
        // convertPicture takes no matrix of its own; the session carries it, so the property has
        // to be set before the call.
        const auto session = host::transfer::PixelTransferSession::create();
        ASSERT_EQ(
            session->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix, matrix),
            host::media::status::ok);
        const auto sample = backends::pipewire::convertPicture(
            &producer.buffer, *rows, host::media::PixelBuffer::create(pf::yuv420v, kWidth, kHeight),
            nv12, *session, kFrameDuration);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->presentationTimeStamp(),
                  host::media::Time::make(42'000'000, 1'000'000'000));
        EXPECT_EQ(sample->duration(), host::media::Time::make(1, 30));
        const auto& got = *sample->imageBuffer();
        const auto& want = *expected->imageBuffer();
        ASSERT_EQ(got.planeCount(), 2u);
        for (std::size_t p = 0; p < 2; ++p) {
            SCOPED_TRACE(p == 0 ? "luma" : "chroma");
            // NV12 chroma has half the rows, 360, but each holds 640 pairs of Cb and Cr, again
            // 1280 bytes. That is why kWidth is the length compared in both planes.
            const std::size_t rowsOfPlane = p == 0 ? kHeight : kHeight / 2;
            std::size_t differing = 0;
            for (std::size_t y = 0; y < rowsOfPlane; ++y) {
                // Adds one for each row that differs. Only the picture's bytes are compared, with
                // each image stepping by its own row length, so padding plays no part.
                differing +=
                    std::memcmp(got.baseAddressOfPlane(p) + y * got.bytesPerRowOfPlane(p),
                                want.baseAddressOfPlane(p) + y * want.bytesPerRowOfPlane(p),
                                kWidth) != 0;
            }
            EXPECT_EQ(differing, 0u) << "rows differ";
        }
        // Only into an NV12 image of the picture's size.
        for (const auto& wrong : {host::media::PixelBuffer::create(pf::bgra, kWidth, kHeight),
                                  host::media::PixelBuffer::create(pf::yuv420v, 640, 360)}) {
            // Each image is wrong in one way: the first in format alone, the second in size alone.
            // The same buffer, rows and session have just converted, so only the image can be the
            // cause of the refusal.
            EXPECT_FALSE(backends::pipewire::convertPicture(&producer.buffer, *rows, wrong, nv12,
                                                            *session, kFrameDuration));
        }
    }
}

// Buffer, rows and description all agree on 1280 x 720; only the image is smaller. It needs
// 921,600 bytes for its pixels where the picture has 3,686,400, so a copy sized by the description
// would run past its end. The result must be no sample, not a cropped or scaled one.
TEST(InputCopy, AnImageOfAnotherSizeIsNotCopiedInto) {
    ProducerBuffer producer(false);
    const auto rows = backends::pipewire::checkBuffer(backends::pipewire::claimOf(&producer.buffer),
                                                      kWidth, kHeight);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(backends::pipewire::copyPicture(
        &producer.buffer, *rows,
        host::media::PixelBuffer::create(host::media::pixelformat::bgra, 640, 360),
        host::media::VideoFormatDescription::create(host::media::pixelformat::bgra, kWidth,
                                                    kHeight),
        kFrameDuration));
}

}  // namespace
