#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;

// The camera with its converters counted: output delivery is seen through the cards and app
// frames that consumers receive, and through what the camera makes and logs.
class OutputDelivery : public CameraTest {
  protected:
    // Converters are made by `make` (the standard ones unless a test says otherwise).
    void makeCountingCamera(std::function<std::unique_ptr<conversion::FrameConverter>(
                                std::uint32_t, std::int64_t, std::int64_t)>
                                make = device::Components::standard().makeConverter) {
        auto components = device::Components::standard();
        components.makeConverter = [this, make = std::move(make)](std::uint32_t code,
                                                                  std::int64_t width,
                                                                  std::int64_t height) {
            ++convertersAsked;
            EXPECT_EQ(code, host::media::pixelformat::yuv420v);
            EXPECT_EQ(width, 1280);
            EXPECT_EQ(height, 720);
            return make(code, width, height);
        };
        makeCamera(components);
    }
    // The pixel format of the last sample the consumer received, or 0 with none.
    static std::uint32_t lastFormat(const backends::inprocess::Consumer& consumer) {
        const auto samples = consumer.receivedSamples();
        return samples.empty() ? 0 : samples.back().sample->imageBuffer()->pixelFormat();
    }
    // An image whose plane is too short for its height: no converter can take it.
    static host::media::PixelBufferRef brokenImage() {
        auto memory = std::make_shared<std::vector<std::uint8_t>>(1280 * 4 * 10);
        return host::media::PixelBuffer::createWithPlanes(
            host::media::pixelformat::bgra, 1280, 720,
            {host::media::PixelBuffer::Plane{memory->data(), 1280 * 4, 1280, 720, memory->size()}},
            memory);
    }

    int convertersAsked = 0;
};

TEST_F(OutputDelivery, BgraCardsCarryDescriptionZeroAndNeedNoConverter) {
    makeCountingCamera();
    auto consumer = startedConsumer();
    advance(tickNs);
    const auto samples = consumer->receivedSamples();
    ASSERT_EQ(samples.size(), 2u);
    for (const auto& s : samples) {
        EXPECT_EQ(s.sample->imageBuffer()->pixelFormat(), host::media::pixelformat::bgra);
        EXPECT_EQ(s.sample->formatDescription(), outputDescription(0));
        EXPECT_EQ(s.sample->duration(), host::media::Time::make(1, 30));
    }
    EXPECT_EQ(convertersAsked, 0);
    EXPECT_EQ(logged(), std::vector<std::string>{"Consumer stream started (count 1)"});
}

TEST_F(OutputDelivery, Format420vMakesOneConverterAndKeepsItAcrossSwitches) {
    makeCountingCamera();
    joinApp();
    selectFormat(1);
    auto consumer = startedConsumer();
    consumer->clearReceived();
    const auto app = appSample(host::media::HostClock::currentTime());
    answerWith(app, 1);
    ASSERT_EQ(consumer->receivedCount(), 1u);
    const auto first = consumer->receivedSamples()[0].sample;
    EXPECT_EQ(first->imageBuffer()->pixelFormat(), host::media::pixelformat::yuv420v);
    EXPECT_EQ(first->formatDescription()->codecType(), host::media::pixelformat::yuv420v);
    EXPECT_EQ(first->timing().presentationTimeStamp, app->presentationTimeStamp());
    selectFormat(0);
    answerWith(appSample(host::media::HostClock::currentTime()), 2);
    EXPECT_EQ(lastFormat(*consumer), host::media::pixelformat::bgra);
    selectFormat(1);
    answerWith(appSample(host::media::HostClock::currentTime()), 3);
    EXPECT_EQ(lastFormat(*consumer), host::media::pixelformat::yuv420v);
    EXPECT_EQ(consumer->receivedCount(), 3u);
    EXPECT_EQ(convertersAsked, 1);
}

TEST_F(OutputDelivery, A420vAppFrameOfTheDevicesSizeGoesOutAsItIsWithTheRelayTiming) {
    makeCountingCamera();
    joinApp();
    selectFormat(1);
    auto consumer = startedConsumer();
    consumer->clearReceived();
    // As the PipeWire host's input converts a frame for 420v consumers, in the host's buffer.
    const auto image =
        host::media::PixelBuffer::create(host::media::pixelformat::yuv420v, 1280, 720);
    const auto app = appSample(host::media::Time::make(7, 1), image);
    answerWith(app, 1);
    ASSERT_EQ(consumer->receivedCount(), 1u);
    const auto sent = consumer->receivedSamples()[0].sample;
    EXPECT_EQ(sent->imageBuffer(), image);  // no copy
    EXPECT_NE(sent, app);                   // a sample of its own, with the relay's timing
    EXPECT_EQ(sent->formatDescription(), outputDescription(1));
    EXPECT_EQ(sent->timing().presentationTimeStamp, app->presentationTimeStamp());
    EXPECT_EQ(sent->timing().duration, app->duration());
    EXPECT_FALSE(sent->timing().decodeTimeStamp.isValid());
    EXPECT_EQ(convertersAsked, 0);

    // Of another size it is converted as any other frame.
    answerWith(
        appSample(host::media::HostClock::currentTime(),
                  host::media::PixelBuffer::create(host::media::pixelformat::yuv420v, 640, 360)),
        2);
    ASSERT_EQ(consumer->receivedCount(), 2u);
    EXPECT_EQ(consumer->receivedSamples()[1].sample->imageBuffer()->width(), 1280);
    EXPECT_EQ(convertersAsked, 1);
}

TEST_F(OutputDelivery, AConverterThatCannotBeMadeIsTriedEveryFrameAndTheDropLoggedOnce) {
    makeCountingCamera([](std::uint32_t, std::int64_t, std::int64_t) { return nullptr; });
    joinApp();
    selectFormat(1);
    auto consumer = startedConsumer();
    consumer->clearReceived();
    harness.log().clear();
    for (std::uint64_t i = 0; i < 3; ++i) {
        answerWith(appSample(host::media::HostClock::currentTime()), i);
    }
    EXPECT_EQ(consumer->receivedCount(), 0u);
    EXPECT_EQ(convertersAsked, 3);
    EXPECT_EQ(harness.log().count("No converter to 420v"), 3u);
    EXPECT_EQ(harness.log().count("Dropping frames: can't make 420v samples"), 1u);
    for (const auto& record : harness.log().records()) {
        EXPECT_EQ(record.level, host::log::Level::error);
    }
}

TEST_F(OutputDelivery, AConversionFailureAfterSuccessesLogsTheDropOnceOnly) {
    makeCountingCamera();
    joinApp();
    selectFormat(1);
    auto consumer = startedConsumer();
    answerWith(appSample(host::media::HostClock::currentTime()), 1);
    ASSERT_EQ(lastFormat(*consumer), host::media::pixelformat::yuv420v);
    consumer->clearReceived();
    harness.log().clear();
    answerWith(appSample(host::media::HostClock::currentTime(), brokenImage()), 2);
    answerWith(appSample(host::media::HostClock::currentTime(), brokenImage()), 3);
    EXPECT_EQ(consumer->receivedCount(), 0u);
    EXPECT_EQ(logged(), std::vector<std::string>{"Dropping frames: can't make 420v samples"});
    answerWith(appSample(host::media::HostClock::currentTime()),
               4);  // a good frame goes through again
    EXPECT_EQ(consumer->receivedCount(), 1u);
    EXPECT_EQ(host->scheduledOutputCount(), 4u);
}

// The camera on a host whose lending pools hold three buffers, which the consumer keeps.
class LentOutput : public CameraTest {
  protected:
    LentOutput() : CameraTest({.hostThreads = 3, .keepHistory = true, .maximumLentBuffers = 3}) {}
};

TEST_F(LentOutput, CardsAreDrawnInTheHostsBuffersAndDroppedAndCountedWhenNoneIsFree) {
    makeCamera();
    for (const std::int64_t index : {0, 1}) {
        SCOPED_TRACE(index);
        selectFormat(index);
        auto consumer = startedConsumer();
        advance(5 * tickNs);
        const auto counts = host->lendCounts();
        // The pool's three buffers went to the consumer, which keeps them; the rest were
        // dropped without a draw, and the device queue went on ticking.
        EXPECT_EQ(consumer->receivedCount(), 3u);
        EXPECT_GE(counts.droppedNoBuffer, 3u);
        EXPECT_EQ(counts.refused, 0u);
        for (const auto& received : consumer->receivedSamples()) {
            EXPECT_EQ(
                received.sample->imageBuffer()->pixelFormat(),
                index == 0 ? host::media::pixelformat::bgra : host::media::pixelformat::yuv420v);
            EXPECT_EQ(received.sample->formatDescription(), outputDescription(index));
        }
        // Once the consumer lets go, the buffers come back and cards flow again.
        consumer->clearReceived();
        const std::size_t lent = host->lendCounts().lent;
        advance(tickNs);
        EXPECT_EQ(consumer->receivedCount(), 1u);
        EXPECT_EQ(host->lendCounts().lent, lent + 1);
        consumer->stop();
        consumer.reset();
        settle();
    }
}

TEST_F(LentOutput, AppFramesConvertedForTheConsumerAreDroppedWhenNoBufferIsFreeAndStayFresh) {
    makeCamera();
    joinApp();
    selectFormat(1);
    auto consumer = startedConsumer();
    consumer->clearReceived();
    for (std::uint64_t i = 0; i < 5; ++i) {
        answerWith(appSample(host::media::HostClock::currentTime()), i);
    }
    EXPECT_EQ(consumer->receivedCount(), 3u);
    EXPECT_GE(host->lendCounts().droppedNoBuffer, 2u);
    EXPECT_EQ(harness.log().count("Dropping frames: can't make 420v samples"), 0u);
    EXPECT_EQ(host->scheduledOutputCount(), 5u);
}

// A host that lends nothing gets cards and converted app frames in the device's own buffers.
class OwnBuffers : public CameraTest {
  protected:
    OwnBuffers()
        : CameraTest({.hostThreads = 3, .keepHistory = true, .lendOutputBuffers = false}) {}
};

TEST_F(OwnBuffers, CardsAndConvertedAppFramesStillReachTheConsumerInEachFormat) {
    makeCamera();
    joinApp();
    for (const std::int64_t index : {0, 1}) {
        SCOPED_TRACE(index);
        selectFormat(index);
        auto consumer = startedConsumer();
        advance(tickNs);
        answerWith(appSample(host::media::HostClock::currentTime(), solidFrame(1, 2, 3, 640, 360)),
                   static_cast<std::uint64_t>(index));
        // A card (unless the app's last frame is still fresh), then the app frame scaled up.
        const auto samples = consumer->receivedSamples();
        ASSERT_FALSE(samples.empty());
        for (const auto& received : samples) {
            EXPECT_EQ(received.sample->formatDescription()->codecType(),
                      outputDescription(index)->codecType());
            EXPECT_EQ(received.sample->imageBuffer()->width(), 1280);
        }
        consumer->stop();
        settle();
    }
    EXPECT_EQ(host->lendCounts().lent, 0u);
}

}  // namespace
