/*
 * Checks what a video frame is made of and passes through: pixel buffers, the pools that lend them
 * out, format descriptions, sample buffers, row copies, times, the host clock and recycled heap
 * blocks. Many tests walk a table of cases and compare with values worked out by hand. The pool
 * and recycling tests depend on order instead, because what a call returns hinges on which buffers
 * or blocks were let go before it. The virtual clock and the heap block counter are shared beyond
 * one object, so tests uninstall the former and compare the latter with an earlier reading.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "host/dispatch/VirtualTime.h"
#include "host/media/FormatDescription.h"
#include "host/media/HostClock.h"
#include "host/media/PixelBuffer.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/PixelFormat.h"
#include "host/media/ReaderCopy.h"
#include "host/media/Recycling.h"
#include "host/media/SampleBuffer.h"
#include "host/media/Time.h"

namespace host::media {
namespace {

TEST(PixelBuffer, PlanesAndStridesFitTheFormat) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::int64_t width;
        std::int64_t height;
        // The null pointer and the zero byte size in the rows are fillers: addresses are checked
        // for alignment and sizes against a lower bound, not against the table.
        std::vector<PixelBuffer::Plane> planes;  // bytesPerRow, width, height
    };
    // Strides are rounded up to 64 bytes: 33 BGRA pixels take 33 * 4 = 132 bytes, so 192. In 420v
    // a chroma sample is a byte pair for two by two pixels, so 33x17 gives 17x9 samples, and 17 *
    // 2 = 34 bytes round up to 64.
    const Case cases[] = {
        {"BGRA 1280x720", pixelformat::bgra, 1280, 720, {{nullptr, 5120, 1280, 720, 0}}},
        {"BGRA 33x17, rows padded to 64 bytes",
         pixelformat::bgra,
         33,
         17,
         {{nullptr, 192, 33, 17, 0}}},
        {"420v 1280x720",
         pixelformat::yuv420v,
         1280,
         720,
         {{nullptr, 1280, 1280, 720, 0}, {nullptr, 1280, 640, 360, 0}}},
        {"420v 33x17, odd sides round the chroma up",
         pixelformat::yuv420v,
         33,
         17,
         {{nullptr, 64, 33, 17, 0}, {nullptr, 64, 17, 9, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelBufferRef buffer = PixelBuffer::create(c.format, c.width, c.height);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->pixelFormat(), c.format);
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->height(), c.height);
        // A wrong plane count must end the test here, before the loop indexes planes by the
        // expected count.
        ASSERT_EQ(buffer->planeCount(), c.planes.size());
        for (std::size_t i = 0; i < c.planes.size(); ++i) {
            SCOPED_TRACE(i);
            const PixelBuffer::Plane& plane = buffer->plane(i);
            EXPECT_EQ(plane.bytesPerRow, c.planes[i].bytesPerRow);
            EXPECT_EQ(plane.width, c.planes[i].width);
            EXPECT_EQ(plane.height, c.planes[i].height);
            // Only a lower bound, so a plane may carry padding after its last row.
            EXPECT_GE(plane.byteSize, plane.bytesPerRow * plane.height);
            EXPECT_EQ(buffer->baseAddressOfPlane(i), plane.data);
            EXPECT_EQ(buffer->bytesPerRowOfPlane(i), plane.bytesPerRow);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane.data) % 64, 0u);
        }
        // The accessors without a plane index stand for plane 0, for two-plane formats too.
        EXPECT_EQ(buffer->baseAddress(), buffer->plane(0).data);
        EXPECT_EQ(buffer->bytesPerRow(), buffer->plane(0).bytesPerRow);
        if (c.planes.size() == 2) {
            // The chroma plane starts after the last luma row: the planes never overlap.
            EXPECT_GE(buffer->plane(1).data,
                      buffer->plane(0).data + buffer->plane(0).bytesPerRow * c.height);
        }
        // An index one past the last plane is answered with null and 0, so callers can probe
        // without knowing the plane count.
        EXPECT_EQ(buffer->baseAddressOfPlane(c.planes.size()), nullptr);
        EXPECT_EQ(buffer->bytesPerRowOfPlane(c.planes.size()), 0u);
    }
}

TEST(PixelBuffer, RefusesUnknownFormatsAndBadSizes) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::int64_t width;
        std::int64_t height;
    };
    // A width of 2^40 at 4 bytes a pixel makes a row of 2^42 bytes, which still fits in 64 bits,
    // so a check for arithmetic overflow alone would not refuse it.
    for (const Case& c :
         {Case{"unknown format", 0x61626364, 64, 64}, Case{"zero width", pixelformat::bgra, 0, 64},
          Case{"negative height", pixelformat::yuv420v, 64, -2},
          Case{"side too large", pixelformat::bgra, std::int64_t{1} << 40, 2}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixelBuffer::create(c.format, c.width, c.height), nullptr);
    }
}

TEST(PixelBuffer, SharedMemoryFdMapsTheSamePixels) {
    const PixelBufferRef buffer = PixelBuffer::create(pixelformat::yuv420v, 64, 32);
    ASSERT_NE(buffer, nullptr);
    const int fd = buffer->sharedMemoryFd();
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    const auto size = static_cast<std::size_t>(info.st_size);
    // Subtracting the plane pointers gives an offset that also holds in the second mapping, as
    // long as both planes lie in one block that starts with plane 0.
    const std::size_t chromaOffset =
        static_cast<std::size_t>(buffer->plane(1).data - buffer->plane(0).data);
    // The file has to reach the end of the last chroma row, because touching a mapped page wholly
    // past the end of its file raises SIGBUS. For 64x32 that is at least 64 * 32 + 64 * 16 = 3072
    // bytes.
    ASSERT_GE(size, chromaOffset + buffer->plane(1).bytesPerRow * buffer->plane(1).height);

    // A second mapping, as another process would make from the descriptor, sees the writes.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // The writes go through the buffer's own mapping and are read through the other one, so
    // matching bytes prove shared pages and not a copy.
    buffer->lockBaseAddress(0);
    buffer->plane(0).data[5] = 0x5a;
    buffer->plane(1).data[3] = 0xa5;
    buffer->unlockBaseAddress(0);
    const auto* bytes = static_cast<const std::uint8_t*>(mapped);
    EXPECT_EQ(bytes[5], 0x5a);
    EXPECT_EQ(bytes[chromaOffset + 3], 0xa5);
    munmap(mapped, size);
}

// Locks are counted: after two locks, one unlock leaves the buffer locked and the second frees it.
// An unlock with nothing to undo returns invalidArgument and must not push the count below zero,
// which the last two checks confirm.
TEST(PixelBuffer, LockAndUnlockPair) {
    const PixelBufferRef buffer = PixelBuffer::create(pixelformat::bgra, 8, 8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(buffer->isLocked());
    EXPECT_EQ(buffer->unlockBaseAddress(0), status::invalidArgument);
    EXPECT_EQ(buffer->lockBaseAddress(PixelBuffer::readOnly), status::ok);
    EXPECT_EQ(buffer->lockBaseAddress(0), status::ok);
    EXPECT_TRUE(buffer->isLocked());
    EXPECT_EQ(buffer->unlockBaseAddress(0), status::ok);
    EXPECT_TRUE(buffer->isLocked());
    EXPECT_EQ(buffer->unlockBaseAddress(PixelBuffer::readOnly), status::ok);
    EXPECT_FALSE(buffer->isLocked());
    EXPECT_EQ(buffer->unlockBaseAddress(0), status::invalidArgument);
    EXPECT_FALSE(buffer->isLocked());
}

TEST(PixelBuffer, WrappedPlanesKeepTheirOwnerAlive) {
    // Larger than needed: the plane describes 4 rows of 16 bytes, 64 of these 256.
    auto memory = std::make_shared<std::vector<std::uint8_t>>(16 * 4 * 4);
    const std::weak_ptr<std::vector<std::uint8_t>> watch = memory;
    PixelBufferRef buffer = PixelBuffer::createWithPlanes(
        pixelformat::bgra, 4, 4, {{memory->data(), 16, 4, 4, 64}}, std::shared_ptr<void>(memory));
    // From here the buffer holds the only strong reference, so the weak pointer tells whether it
    // really keeps the memory.
    memory.reset();
    ASSERT_NE(buffer, nullptr);
    // Wrapped memory has no descriptor behind it, and -1 says so.
    EXPECT_EQ(buffer->sharedMemoryFd(), -1);
    EXPECT_FALSE(watch.expired());
    buffer.reset();
    EXPECT_TRUE(watch.expired());
}

// Makes a 1280x720 pool, with a cap on its buffers only if one is given. ASSERT macros need a
// function returning void, so a failed creation is only recorded here and callers must check the
// result for null themselves.
PixelBufferPoolRef makePool(std::uint32_t format, std::optional<std::size_t> maximum = {}) {
    PixelBufferAttributes attributes;
    attributes.pixelFormat = format;
    attributes.width = 1280;
    attributes.height = 720;
    attributes.maximumBufferCount = maximum;
    // Starts as a failure value, so the check passes only if create writes ok.
    Status status = -1;
    auto pool = PixelBufferPool::create(attributes, &status);
    EXPECT_EQ(status, status::ok);
    return pool;
}

TEST(PixelBufferPool, RefusesAttributesThatMakeNoBuffer) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::int64_t width;
        Status status;
    };
    // Each refusal has its own status: a bad size gives invalidArgument, an unknown format
    // invalidPixelFormat.
    for (const Case& c : {Case{"zero width", pixelformat::bgra, 0, status::invalidArgument},
                          Case{"unknown format", 0x61626364, 64, status::invalidPixelFormat}}) {
        SCOPED_TRACE(c.name);
        PixelBufferAttributes attributes;
        attributes.pixelFormat = c.format;
        attributes.width = c.width;
        attributes.height = 64;
        // Starts as ok, so a create that fails without reporting it is noticed.
        Status status = status::ok;
        EXPECT_EQ(PixelBufferPool::create(attributes, &status), nullptr);
        EXPECT_EQ(status, c.status);
    }
}

TEST(PixelBufferPool, BuffersLetGoComeBackAndAWarmPoolAllocatesNoMore) {
    for (const std::uint32_t format : {pixelformat::bgra, pixelformat::yuv420v}) {
        SCOPED_TRACE(format);
        const auto pool = makePool(format);
        ASSERT_NE(pool, nullptr);
        PixelBufferRef first = pool->createPixelBuffer();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->pixelFormat(), format);
        EXPECT_EQ(first->width(), 1280);
        EXPECT_EQ(first->height(), 720);
        EXPECT_GE(first->sharedMemoryFd(), 0);
        // The address is noted before the buffer is let go, as it is the only way to recognise the
        // same pixels later.
        std::uint8_t* const firstPixels = first->baseAddress();
        first.reset();

        PixelBufferRef again = pool->createPixelBuffer();
        EXPECT_EQ(again->baseAddress(), firstPixels);  // the same buffer, not a fresh one
        again.reset();

        // Two frames in flight at a time, as a converter and a consumer hold them.
        PixelBufferRef held;
        // `next` is drawn while `held` still keeps the previous frame, and the move then lets that
        // older one go. Two buffers therefore take turns through all 50 frames: the one from above
        // and one more made on the second turn.
        for (int frame = 0; frame < 50; ++frame) {
            PixelBufferRef next = pool->createPixelBuffer();
            ASSERT_NE(next, nullptr);
            held = std::move(next);
        }
        EXPECT_EQ(pool->allocatedCount(), 2u);
    }
}

// The maximum counts all buffers the pool has made and not freed, whether lent out or waiting, so
// letting one go makes room by reuse and the count stays at 2.
TEST(PixelBufferPool, RefusesBeyondItsMaximumUntilABufferComesBack) {
    const auto pool = makePool(pixelformat::bgra, 2);
    ASSERT_NE(pool, nullptr);
    PixelBufferRef a = pool->createPixelBuffer();
    PixelBufferRef b = pool->createPixelBuffer();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Status status = status::ok;
    EXPECT_EQ(pool->createPixelBuffer(&status), nullptr);
    EXPECT_EQ(status, status::wouldExceedAllocationThreshold);
    a.reset();
    // The returned reference is a temporary, so this buffer goes back to the pool at the end of
    // the statement.
    EXPECT_NE(pool->createPixelBuffer(&status), nullptr);
    EXPECT_EQ(status, status::ok);
    EXPECT_EQ(pool->allocatedCount(), 2u);
}

TEST(PixelBufferPool, FlushLetsTheWaitingBuffersGoAndKeepsTheHeldOnes) {
    const auto pool = makePool(pixelformat::bgra, 2);
    ASSERT_NE(pool, nullptr);
    PixelBufferRef held = pool->createPixelBuffer();
    PixelBufferRef waiting = pool->createPixelBuffer();
    ASSERT_NE(held, nullptr);
    ASSERT_NE(waiting, nullptr);
    // Back in the pool but still counted, which leaves one waiting and one held buffer for the
    // flush to tell apart.
    waiting.reset();
    pool->flush();
    // The count falls from 2 to 1: the waiting buffer is freed, while the one in use is left
    // alone.
    EXPECT_EQ(pool->allocatedCount(), 1u);

    // The freed buffer no longer counts against the maximum; the held one comes back as before.
    PixelBufferRef fresh = pool->createPixelBuffer();
    ASSERT_NE(fresh, nullptr);
    std::uint8_t* const heldPixels = held->baseAddress();
    // Both buffers now wait in the pool, and the test does not rely on which is handed out first;
    // it asks only that one of the next two has the old address.
    held.reset();
    fresh.reset();
    EXPECT_EQ(pool->allocatedCount(), 2u);
    PixelBufferRef again = pool->createPixelBuffer();
    PixelBufferRef other = pool->createPixelBuffer();
    EXPECT_TRUE(again->baseAddress() == heldPixels || other->baseAddress() == heldPixels);
    // With both drawn again the cap of 2 is reached, so the flush has not loosened the limit.
    EXPECT_EQ(pool->createPixelBuffer(), nullptr);
}

// A buffer must not depend on its pool being alive, either for its memory or for its own release.
TEST(PixelBufferPool, BuffersOutliveThePool) {
    auto pool = makePool(pixelformat::yuv420v);
    ASSERT_NE(pool, nullptr);
    PixelBufferRef buffer = pool->createPixelBuffer();
    ASSERT_NE(buffer, nullptr);
    pool.reset();
    // Writes the very last byte of the second plane, so the whole block has to be mapped, not just
    // its start.
    buffer->plane(1).data[buffer->plane(1).byteSize - 1] = 7;  // still mapped
    EXPECT_EQ(buffer->plane(1).data[buffer->plane(1).byteSize - 1], 7);
    buffer.reset();  // freed, not returned to a pool that is gone (the sanitizers check)
}

TEST(FormatDescription, MatchesOnlyBuffersOfItsFormatAndSize) {
    const auto description = VideoFormatDescription::create(pixelformat::bgra, 1280, 720);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->codecType(), pixelformat::bgra);
    EXPECT_EQ(description->width(), 1280);
    EXPECT_EQ(description->height(), 720);

    struct Case {
        const char* name;
        std::uint32_t format;
        std::int64_t width;
        std::int64_t height;
        bool matches;
    };
    // Each failing row differs from the description in one property only, so each comparison is
    // proven on its own.
    for (const Case& c : {Case{"same", pixelformat::bgra, 1280, 720, true},
                          Case{"other format", pixelformat::yuv420v, 1280, 720, false},
                          Case{"other width", pixelformat::bgra, 1920, 720, false},
                          Case{"other height", pixelformat::bgra, 1280, 1080, false}}) {
        SCOPED_TRACE(c.name);
        const PixelBufferRef buffer = PixelBuffer::create(c.format, c.width, c.height);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(description->matchesImageBuffer(*buffer), c.matches);
    }
}

TEST(FormatDescription, DescribesAnImageBufferAndRefusesNone) {
    const PixelBufferRef buffer = PixelBuffer::create(pixelformat::yuv420v, 640, 360);
    Status status = -1;
    const auto description = VideoFormatDescription::createForImageBuffer(buffer.get(), &status);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(status, status::ok);
    // Compares by value with a separately built description, so two objects made in different ways
    // are equal when format and size agree.
    EXPECT_EQ(*description, VideoFormatDescription(pixelformat::yuv420v, 640, 360));
    EXPECT_TRUE(description->matchesImageBuffer(*buffer));

    // `status` still holds ok from the call above, so this also shows that a refusal overwrites
    // it.
    EXPECT_EQ(VideoFormatDescription::createForImageBuffer(nullptr, &status), nullptr);
    EXPECT_EQ(status, status::invalidArgument);
    EXPECT_EQ(VideoFormatDescription::create(pixelformat::bgra, 0, 720), nullptr);
    EXPECT_EQ(VideoFormatDescription::create(pixelformat::bgra, 1280, -1), nullptr);
}

TEST(SampleBuffer, HoldsTheImageDescriptionAndTiming) {
    const PixelBufferRef image = PixelBuffer::create(pixelformat::bgra, 1280, 720);
    const auto description = VideoFormatDescription::create(pixelformat::bgra, 1280, 720);
    // The times are 1/30 s long at 900/30 = 30 s, with no decode time, which has to come back as
    // invalid and not as zero.
    const SampleTimingInfo timing{Time::make(1, 30), Time::make(900, 30), Time::invalid()};
    Status status = -1;
    const auto sample =
        SampleBuffer::createForImageBuffer(image, true, description, timing, &status);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(status, status::ok);
    EXPECT_EQ(sample->imageBuffer(), image);
    EXPECT_EQ(sample->formatDescription(), description);
    EXPECT_EQ(sample->duration(), Time::make(1, 30));
    // Time equality looks at the representation, so this also requires that 900/30 is kept as
    // given and not reduced to 30/1.
    EXPECT_EQ(sample->presentationTimeStamp(), Time::make(900, 30));
    EXPECT_FALSE(sample->decodeTimeStamp().isValid());
}

TEST(SampleBuffer, CreationRefusesAMismatchedOrMissingPart) {
    const PixelBufferRef image = PixelBuffer::create(pixelformat::bgra, 1280, 720);
    const auto matching = VideoFormatDescription::create(pixelformat::bgra, 1280, 720);
    struct Case {
        const char* name;
        PixelBufferRef image;
        FormatDescriptionRef description;
    };
    // Each row spoils one part and keeps the other usable. A description that does not match the
    // image is refused just as a missing one is, so a sample cannot be made with a wrong format.
    const Case cases[] = {
        {"other format", image, VideoFormatDescription::create(pixelformat::yuv420v, 1280, 720)},
        {"other size", image, VideoFormatDescription::create(pixelformat::bgra, 640, 360)},
        {"no image", nullptr, matching},
        {"no description", image, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = status::ok;
        EXPECT_EQ(SampleBuffer::createForImageBuffer(c.image, true, c.description,
                                                     SampleTimingInfo{}, &status),
                  nullptr);
        EXPECT_EQ(status, status::invalidArgument);
    }
}

// The streaming copies handle the bytes before the destination's first 16- or 32-byte boundary
// and after its last whole 64 bytes apart; each must land exactly, and nothing outside the rows.
TEST(ReaderCopy, CopiesEveryRowExactlyWhateverItsAlignmentAndLength) {
    struct Case {
        std::size_t destinationOffset;
        std::size_t rowBytes;
        std::size_t rows;
    };
    // Offsets are counted from the start of the vector. With offset 7 and 1283 bytes the rows lie
    // 1331 bytes apart, which is 3 more than a multiple of 16, so the five rows start at 7, 10,
    // 13, 0 and 3 modulo 16. The cases with no bytes or no rows must leave the destination
    // untouched.
    for (const Case& c : {Case{0, 5120, 3}, Case{0, 64, 2}, Case{1, 64, 2}, Case{15, 200, 3},
                          Case{8, 15, 4}, Case{3, 1, 2}, Case{0, 65, 1}, Case{7, 1283, 5},
                          Case{0, 0, 3}, Case{0, 100, 0}, Case{31, 97, 3}, Case{17, 31, 2}}) {
        SCOPED_TRACE(testing::Message()
                     << c.destinationOffset << " + " << c.rowBytes << " x " << c.rows);
        const std::size_t fromStride = c.rowBytes + 5;  // rows not on any boundary either
        const std::size_t toStride = c.rowBytes + 48;
        // The extra byte keeps the vector from being empty when there are no rows.
        std::vector<std::uint8_t> from(fromStride * c.rows + 1);
        for (std::size_t i = 0; i < from.size(); ++i) {
            // Multiplying by 7, an odd number, gives 256 different byte values before the pattern
            // repeats, so a copy shifted by a few bytes cannot pass.
            from[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        // The 0xEE bytes before the first row, in the 48-byte or wider gaps between rows and in
        // the 64 bytes at the end show any write outside the rows, because whole vectors are
        // compared.
        std::vector<std::uint8_t> to(c.destinationOffset + toStride * c.rows + 64, 0xEE);
        std::vector<std::uint8_t> expected = to;
        for (std::size_t row = 0; row < c.rows; ++row) {
            std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(row * fromStride), c.rowBytes,
                        expected.begin() +
                            static_cast<std::ptrdiff_t>(c.destinationOffset + row * toStride));
        }
        for (const ReaderCopyVersion& version : readerCopyVersions()) {
            SCOPED_TRACE(version.name);
            // Each version gets a fresh destination, so bytes written by one cannot hide what
            // another left out.
            std::vector<std::uint8_t> copied = to;
            version.copy(copied.data() + c.destinationOffset, toStride, from.data(), fromStride,
                         c.rowBytes, c.rows);
            EXPECT_EQ(copied, expected);
        }
        // Runs last because it writes into `to`, which the loop above needs unchanged as its
        // starting content.
        copyRowsForReader(to.data() + c.destinationOffset, toStride, from.data(), fromStride,
                          c.rowBytes, c.rows);
        EXPECT_EQ(to, expected);
    }
}

TEST(Time, SecondsAndValidity) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Time time;
        bool valid;
        bool numeric;
        double seconds;  // NaN: not a number expected
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Valid is wider than numeric: infinite and indefinite times are valid yet have no number of
    // seconds to compute with. A zero timescale, which would mean a division by zero, makes an
    // invalid time.
    const Case cases[] = {
        {"1/30 s", Time::make(1, 30), true, true, 1.0 / 30},
        {"negative", Time::make(-3, 2), true, true, -1.5},
        {"nanoseconds", Time::make(1'500'000'000, 1'000'000'000), true, true, 1.5},
        {"invalid", Time::invalid(), false, false, nan},
        {"zero timescale", Time::make(5, 0), false, false, nan},
        {"positive infinity", Time::positiveInfinite(), true, false, inf},
        {"negative infinity", Time::negativeInfinite(), true, false, -inf},
        {"indefinite", Time{0, 1, Time::valid | Time::indefinite, 0}, true, false, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.isValid(), c.valid);
        EXPECT_EQ(c.time.isNumeric(), c.numeric);
        // NaN compares unequal even to itself, so it needs a test of its own.
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(c.time.seconds()));
        } else {
            EXPECT_DOUBLE_EQ(c.time.seconds(), c.seconds);
        }
    }
    EXPECT_EQ(Time::invalid(), Time{});
    EXPECT_NE(Time::make(1, 30), Time::make(2, 60));  // equal in value, not in representation
}

TEST(HostClock, ReadsTheVirtualTimeWhileInstalled) {
    // While this is installed the host clock reads from it, so the expected values can be exact:
    // 5,000,000,123 + 877 = 5,000,001,000 ns.
    const auto time = dispatch::VirtualTime::install(5'000'000'123);
    EXPECT_EQ(HostClock::nowNs(), 5'000'000'123u);
    EXPECT_EQ(HostClock::currentTime(), Time::make(5'000'000'123, 1'000'000'000));
    time->advanceBy(877);
    EXPECT_EQ(HostClock::nowNs(), 5'000'001'000u);
    // Needed before the readings below, which are meant to come from the real clock, and so that
    // later tests do not run on a halted one.
    dispatch::VirtualTime::uninstall();

    const std::uint64_t a = HostClock::nowNs();
    const std::uint64_t b = HostClock::nowNs();
    // Equal readings are allowed, since two calls in a row may fall within one tick of the clock.
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0u);
}

TEST(Recycling, AWarmFramePathTakesNoHeapBlocks) {
    const auto pool = makePool(pixelformat::bgra);
    const auto description = VideoFormatDescription::create(pixelformat::bgra, 1280, 720);
    // The sample is destroyed when the lambda returns and gives up its image, so everything is
    // back for reuse before the next frame. The ASSERT leaves only the lambda, not the test.
    auto frame = [&] {
        auto sample = SampleBuffer::createForImageBuffer(pool->createPixelBuffer(), true,
                                                         description, SampleTimingInfo{});
        ASSERT_NE(sample, nullptr);
    };
    // The first frames may take new blocks from the heap; the counter is read only after them, so
    // what follows has to run on recycled ones.
    for (int i = 0; i < 4; ++i) {
        frame();
    }
    const std::size_t warm = recyclingHeapBlocks();
    for (int i = 0; i < 200; ++i) {
        frame();
    }
    EXPECT_EQ(recyclingHeapBlocks(), warm);
    // Frames never overlap here, so a single pixel buffer serves all 204 of them.
    EXPECT_EQ(pool->allocatedCount(), 1u);
}

TEST(Recycling, ReturnedBlocksAreReusedAndLargeOnesBypass) {
    void* block = recyclingAllocate(100);
    // The size is passed again on release and has to match the allocation, as it decides which
    // class the block returns to.
    recyclingDeallocate(block, 100);
    // Read after the first block has been made, so any later rise would come from the calls below.
    const std::size_t before = recyclingHeapBlocks();
    void* reused = recyclingAllocate(128);  // the same 128-byte class
    // 100 and 128 bytes share a class, so the block just released is handed out again for the
    // larger request.
    EXPECT_EQ(reused, block);
    recyclingDeallocate(reused, 128);
    // A block of 4096 bytes is too large for the recycled classes and does not show in the
    // counter, which is why the count stays the same even though this one is not reused.
    void* large = recyclingAllocate(4096);
    recyclingDeallocate(large, 4096);
    EXPECT_EQ(recyclingHeapBlocks(), before);
}

}  // namespace
}  // namespace host::media
