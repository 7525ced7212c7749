// What the companion app sends cannot crash the camera or starve its consumers: frames that are
// broken, of another kind than the input stream's, or too large to convert in time.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <utility>

#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;
using backends::inprocess::makeClient;
namespace pf = host::media::pixelformat;

// Address space that faults on any access: the planes of a frame that must not be read.
class UnreadableMemory {
  public:
    explicit UnreadableMemory(std::size_t bytes) : bytes_(bytes) {
        base_ =
            mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~UnreadableMemory() {
        if (base_ != MAP_FAILED) {
            munmap(base_, bytes_);
        }
    }
    UnreadableMemory(const UnreadableMemory&) = delete;
    UnreadableMemory& operator=(const UnreadableMemory&) = delete;
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(base_); }

  private:
    std::size_t bytes_;
    void* base_ = MAP_FAILED;
};

// A packed 32-bit frame described as width x height whose memory holds only `rows` rows.
host::media::PixelBufferRef shortFrame(std::uint32_t format, std::int64_t width,
                                       std::int64_t height, std::size_t rows) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    auto memory = std::make_shared<std::vector<std::uint8_t>>(stride * rows, 0x40);
    return host::media::PixelBuffer::createWithPlanes(
        format, width, height,
        {{memory->data(), stride, static_cast<std::size_t>(width), rows, memory->size()}}, memory);
}

// A BGRA frame of the size whose planes cannot be read at all.
host::media::PixelBufferRef unreadableFrame(std::int64_t width, std::int64_t height) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const std::size_t bytes = stride * static_cast<std::size_t>(height);
    auto memory = std::make_shared<UnreadableMemory>(bytes);
    return host::media::PixelBuffer::createWithPlanes(
        pf::bgra, width, height,
        {{memory->data(), stride, static_cast<std::size_t>(width), static_cast<std::size_t>(height),
          bytes}},
        memory);
}

// The app's frames carry this presentation time, so that what consumers receive of them is
// told apart from the card by its host time.
constexpr std::uint64_t appTimeNs = 777'000'000'000;

// A sample of the image as another process may hand it over: the description is whatever it
// says (the image's own when none is given), checked by nobody.
host::media::SampleBufferRef bareSample(host::media::PixelBufferRef image,
                                        host::media::FormatDescriptionRef description) {
    return std::make_shared<host::media::SampleBuffer>(
        std::move(image), std::move(description),
        host::media::SampleTimingInfo{host::media::Time::make(1, 30),
                                      host::media::Time::make(777, 1),
                                      host::media::Time::invalid()});
}
host::media::SampleBufferRef sampleOf(host::media::PixelBufferRef image,
                                      host::media::FormatDescriptionRef description = nullptr) {
    if (!description && image) {
        description = host::media::VideoFormatDescription::create(
            image->pixelFormat(), static_cast<std::int32_t>(image->width()),
            static_cast<std::int32_t>(image->height()));
    }
    return bareSample(std::move(image), std::move(description));
}

// What the consumer received of the app's frames.
std::vector<backends::inprocess::ReceivedSample> appFrames(
    const backends::inprocess::Consumer& consumer) {
    std::vector<backends::inprocess::ReceivedSample> frames;
    for (const auto& r : consumer.receivedSamples()) {
        if (r.hostTimeNs == appTimeNs) {
            frames.push_back(r);
        }
    }
    return frames;
}

class HostileApp : public CameraTest {
  protected:
    void SetUp() override {
        makeCamera();
        consumer = startedConsumer();
        host->joinInput(app);
        settle();
        harness.log().clear();
    }
    void selectFormat(std::int64_t index) { ASSERT_TRUE(consumer->setActiveFormatIndex(index).ok); }
    // The app sends one frame; one consume tick later the camera has handled it.
    void send(const host::media::SampleBufferRef& sample) {
        host->queueFrame(app->clientID(), sample);
        advance(consumeNs);
    }

    const host::cmio::ClientRef app = makeClient();
    std::shared_ptr<backends::inprocess::Consumer> consumer;
};

TEST_F(HostileApp, FramesThatCannotBeConvertedLeaveTheCardOnInBothFormats) {
    for (const std::int64_t format : {1, 0}) {
        SCOPED_TRACE(format == 0 ? "BGRA" : "420v");
        selectFormat(format);
        consumer->clearReceived();
        // Three seconds of 1280 x 720 frames whose memory holds 700 rows.
        const std::uint64_t start = harness.now();
        for (int i = 0; i < 90; ++i) {
            host->queueFrame(app->clientID(), sampleOf(shortFrame(pf::bgra, 1280, 720, 700)));
            advance(tickNs);
        }
        // Not one tick without a frame: every one of them is the card.
        const auto received = consumer->receivedSamples();
        EXPECT_GE(received.size(), 89u);
        EXPECT_TRUE(appFrames(*consumer).empty());
        ASSERT_FALSE(received.empty());
        EXPECT_LE(received.front().receivedAtNs - start, tickNs);
        for (const auto& r : received) {
            EXPECT_EQ(r.sample->imageBuffer()->pixelFormat(),
                      streams::outputPixelFormats[static_cast<std::size_t>(format)]);
        }
        EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 0u);
    }
    // The drop is logged once in the camera's life.
    EXPECT_EQ(harness.log().count("Dropping frames: can't make 420v samples"), 1u);
}

TEST_F(HostileApp, ACardShownForRefusedFramesGivesWayToTheFirstGoodOne) {
    selectFormat(1);
    for (int i = 0; i < 30; ++i) {
        send(sampleOf(shortFrame(pf::bgra, 1280, 720, 700)));
    }
    EXPECT_TRUE(appFrames(*consumer).empty());
    send(sampleOf(solidFrame(1, 2, 3)));
    EXPECT_EQ(appFrames(*consumer).size(), 1u);
    EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 1u);
    // Fresh now: the card stays away.
    consumer->clearReceived();
    advance(tickNs);
    EXPECT_EQ(consumer->receivedCount(), 0u);
}

TEST_F(HostileApp, InBgraOnlyWhatTheStreamAdvertisesTravelsAsItCame) {
    const auto good = solidFrame(0x10, 0x80, 0xF0);
    struct Case {
        const char* name;
        host::media::SampleBufferRef sample;
        bool passesAsItCame;
        bool delivered;
    };
    const Case cases[] = {
        {"BGRA 1280 x 720", sampleOf(good), true, true},
        {"RGBA 640 x 480", sampleOf(host::media::PixelBuffer::create(pf::rgba, 640, 480)), false,
         true},
        {"BGRA 1281 x 720", sampleOf(solidFrame(0x10, 0x80, 0xF0, 1281, 720)), false, true},
        {"420v 1280 x 720", sampleOf(host::media::PixelBuffer::create(pf::yuv420v, 1280, 720)),
         false, true},
        {"a description of another size",
         sampleOf(good, host::media::VideoFormatDescription::create(pf::bgra, 640, 480)), false,
         true},
        {"a description of another format",
         sampleOf(good, host::media::VideoFormatDescription::create(pf::yuv420v, 1280, 720)), false,
         true},
        {"memory for 700 of 720 rows", sampleOf(shortFrame(pf::bgra, 1280, 720, 700)), false,
         false},
        {"no description", bareSample(good, nullptr), false, true},
        {"no image", sampleOf(nullptr), false, false},
        {"one plane too many",
         sampleOf(host::media::PixelBuffer::createWithPlanes(
             pf::bgra, 1280, 720, {good->plane(0), good->plane(0)}, good)),
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consumer->clearReceived();
        send(c.sample);
        const auto received = appFrames(*consumer);
        ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) {
            continue;
        }
        const auto& sent = received[0].sample;
        EXPECT_EQ(sent == c.sample, c.passesAsItCame);
        const auto& image = *sent->imageBuffer();
        EXPECT_EQ(image.pixelFormat(), pf::bgra);
        EXPECT_EQ(image.width(), 1280);
        EXPECT_EQ(image.height(), 720);
        EXPECT_EQ(*sent->formatDescription(),
                  host::media::VideoFormatDescription(pf::bgra, 1280, 720));
    }
    EXPECT_EQ(harness.log().count("Dropping frames: can't make BGRA samples"), 1u);
}

TEST_F(HostileApp, FramesLargerThan4KAreRefusedBeforeAnyPixelIsReadAndLoggedOncePerChange) {
    selectFormat(1);
    harness.log().clear();
    const auto tooWide = sampleOf(unreadableFrame(3841, 2160));
    const auto tooTall = sampleOf(unreadableFrame(3840, 2161));
    const auto huge = sampleOf(unreadableFrame(16384, 16384));
    consumer->clearReceived();
    for (const auto& sample : {tooWide, tooWide, tooTall, tooTall, huge, tooWide}) {
        send(sample);
    }
    EXPECT_TRUE(appFrames(*consumer).empty());
    send(sampleOf(host::media::PixelBuffer::create(pf::bgra, 3840, 2160)));  // the largest there is
    ASSERT_EQ(appFrames(*consumer).size(), 1u);
    send(tooWide);
    EXPECT_EQ(appFrames(*consumer).size(), 1u);
    const std::vector<std::string> expected{
        "Refusing app frames of 3841 x 2160: larger than 3840 x 2160",
        "Refusing app frames of 3840 x 2161: larger than 3840 x 2160",
        "Refusing app frames of 16384 x 16384: larger than 3840 x 2160",
        "Refusing app frames of 3841 x 2160: larger than 3840 x 2160",
        "Forwarding app frames to consumers",
        "Refusing app frames of 3841 x 2160: larger than 3840 x 2160",
    };
    EXPECT_EQ(logged(), expected);
    for (const auto& record : harness.log().records()) {
        if (record.message.starts_with("Refusing")) {
            EXPECT_EQ(record.level, host::log::Level::error);
        }
    }
    // The refused frames leave the card on.
    consumer->clearReceived();
    advance(500'000'000);
    EXPECT_GE(consumer->receivedCount(), 3u);
    EXPECT_TRUE(appFrames(*consumer).empty());
}

}  // namespace
