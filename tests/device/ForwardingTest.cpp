/*
 * Follows an app frame from the answered consume request to the consumers. The joined app's
 * requests are held, and answering one makes the camera take the frame, send it on and report it
 * as scheduled output. In BGRA the sample passes through unchanged; in 420v a converter makes a
 * new one with the same timing. Two clocks meet here: samples go out at their presentation time
 * where that is usable, while reports carry the receive time. Placeholder samples reach the same
 * consumers, so tests clear what was received before they forward.
 */
#include <limits>

#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;

// The companion app is connected; each forwarded frame is its answer to a consume request.
class Forwarding : public CameraTest {
  protected:
    // The camera must exist before the app joins its input stream. Clearing the log last leaves
    // out the joining messages, so tests can compare the whole log.
    void SetUp() override {
        makeCamera();
        joinApp();
        harness.log().clear();
    }
    // A fatal assertion inside answerWith returns from that helper alone; the test body continues,
    // so the tests check the number of samples or reports before indexing.
    void forward(const host::media::SampleBufferRef& sample, std::uint64_t sequence) {
        answerWith(sample, sequence);
    }
};

TEST_F(Forwarding, WithoutConsumersOnlyTheArrivalAndTheReportHappen) {
    const std::uint64_t now = harness.now();
    forward(appSample(host::media::Time::make(5, 1)), 7);
    EXPECT_EQ(host->sentSampleCount(), 0u);
    EXPECT_TRUE(logged().empty());
    const auto reports = host->scheduledOutputs();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stream, host->inputStream());
    EXPECT_EQ(reports[0].sequenceNumber, 7u);
    // The frame is stamped 5 s, yet the report has the time of arrival. This also shows that a
    // request was already open, since waiting for a consume tick would have moved the clock.
    EXPECT_EQ(reports[0].hostTimeNs, now);
    // The arrival counts: a consumer that starts within the freshness window gets no card.
    advance(device::freshnessWindowNs);
    EXPECT_EQ(startedConsumer()->receivedCount(), 0u);
}

TEST_F(Forwarding, InBgraTheAppsOwnSampleGoesOutWithItsPresentationTime) {
    auto consumer = startedConsumer();
    consumer->clearReceived();
    harness.log().clear();
    const auto sample = appSample(host::media::Time::make(5, 1));
    // Moves the clock off the moment the consumer started, so a report stamped with that earlier
    // time would not pass.
    advance(1000);
    const std::uint64_t now = harness.now();
    forward(sample, 1);
    forward(appSample(host::media::Time::make(6, 1)), 2);
    const auto received = consumer->receivedSamples();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].sample, sample);  // the very object: no copy, no new sample
    EXPECT_EQ(received[0].discontinuity, 0u);
    EXPECT_EQ(received[0].hostTimeNs, 5'000'000'000u);
    // Two frames give one message: it marks the change to forwarding, not each frame.
    EXPECT_EQ(logged(), std::vector<std::string>{"Forwarding app frames to consumers"});
    const auto reports = host->scheduledOutputs();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].hostTimeNs, now);  // the receive time, not the presentation time
}

TEST_F(Forwarding, TheSendTimeIsThePresentationTimeOnTheHostClockOrTheReceiveTime) {
    auto consumer = startedConsumer();
    constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
    // An empty optional stands for the receive time, which is not known until the frame has been
    // taken.
    constexpr std::optional<std::uint64_t> receiveTime;
    constexpr std::uint32_t valid = host::media::Time::valid;
    struct Case {
        const char* name;
        host::media::Time presentation;
        std::optional<std::uint64_t> expected;
    };
    // Times before zero clamp to 0, and times too large for 64 bits fall back to the receive time:
    // the maximum value in whole seconds is about 9.2e27 ns, against a limit near 1.8e19. Over a
    // timescale of 1e9 the same value is its own count of nanoseconds and fits. One third of a
    // second gives 333333333. Dividing -5 by -30 would give a plausible 1/6 s, but a timescale of
    // 0 or below is rejected whatever the sign of the value.
    const Case cases[] = {
        {"invalid", host::media::Time::invalid(), receiveTime},
        {"negative", host::media::Time::make(-1, 1), 0},
        {"negative infinity", host::media::Time::negativeInfinite(), 0},
        {"positive infinity", host::media::Time::positiveInfinite(), receiveTime},
        {"beyond 2^64 ns", host::media::Time::make(maxValue, 1), receiveTime},
        {"nanoseconds", host::media::Time::make(1'234'567'891, 1'000'000'000), 1'234'567'891},
        {"a third of a second", host::media::Time::make(1, 3), 333'333'333},
        {"the largest that fits", host::media::Time::make(maxValue, 1'000'000'000),
         static_cast<std::uint64_t>(maxValue)},
        // A valid time over a timescale of 0 or below is no number of seconds.
        {"timescale 0", host::media::Time{5, 0, valid, 0}, receiveTime},
        {"negative timescale", host::media::Time{5, -1, valid, 0}, receiveTime},
        {"negative over a negative timescale", host::media::Time{-5, -30, valid, 0}, receiveTime},
        {"lowest timescale",
         host::media::Time{maxValue, std::numeric_limits<std::int32_t>::min(), valid, 0},
         receiveTime},
    };
    // Both formats run the full table because BGRA sends the app's sample and 420v a converted
    // one, and the send time must not depend on which.
    for (const std::int64_t format : {0, 1}) {
        selectFormat(format);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (format == 0 ? " in BGRA" : " in 420v"));
            // Drops the previous round's sample, or the card from the start, so the one sample
            // expected below belongs to this case.
            consumer->clearReceived();
            forward(appSample(c.presentation), 1);
            const auto received = consumer->receivedSamples();
            ASSERT_EQ(received.size(), 1u);
            // The report carries the receive time.
            EXPECT_EQ(received[0].hostTimeNs,
                      c.expected.value_or(host->scheduledOutputs().back().hostTimeNs));
        }
    }
}

TEST_F(Forwarding, In420vTheConvertedSampleKeepsTheAppsTiming) {
    auto consumer = startedConsumer();
    selectFormat(1);
    consumer->clearReceived();
    const auto sample = appSample(host::media::Time::make(7, 2));
    forward(sample, 3);
    const auto received = consumer->receivedSamples();
    ASSERT_EQ(received.size(), 1u);
    const auto& sent = received[0].sample;
    // Conversion needs a new sample, unlike BGRA, where the same object goes out. The checks that
    // follow show the timing was carried over: 7/2 s becomes 3500000000 ns.
    EXPECT_NE(sent, sample);
    EXPECT_EQ(sent->imageBuffer()->pixelFormat(), host::media::pixelformat::yuv420v);
    EXPECT_EQ(sent->formatDescription()->codecType(), host::media::pixelformat::yuv420v);
    EXPECT_EQ(sent->duration(), sample->duration());
    EXPECT_EQ(sent->presentationTimeStamp(), sample->presentationTimeStamp());
    EXPECT_FALSE(sent->decodeTimeStamp().isValid());
    EXPECT_EQ(received[0].hostTimeNs, 3'500'000'000u);
}

// The 420v bytes follow the matrix the installed host answers, read when the converter is made.
TEST(ForwardingMatrix, A420vConsumerReceivesTheHostsMatrix) {
    // R 200, G 60, B 120 at video range: the two matrices differ by 12 levels of luma.
    struct Case {
        const char* name;
        // Empty leaves the host's own answer in place, which must give the same bytes as an
        // explicit BT.709.
        std::optional<host::media::YCbCrMatrix> answer;
        double kr;
        double kb;
    };
    const Case cases[] = {
        {"the default answer", std::nullopt, 0.2126, 0.0722},
        {"BT.709", host::media::YCbCrMatrix::ituR709_2, 0.2126, 0.0722},
        {"BT.601", host::media::YCbCrMatrix::ituR601_4, 0.299, 0.114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own world, since the matrix must be set before the camera is
        // created. The declaration order gives the teardown order: consumer, camera, installation
        // and host go before the harness.
        testsupport::Harness harness;
        const auto host = backends::inprocess::InProcessHost::create();
        const auto installation = host->install();
        if (c.answer) {
            host->setOutputYCbCrMatrix(*c.answer);
        }
        // Must precede the join, or the camera's first request would not be left open for the test
        // to answer.
        host->setConsumeAnswer(backends::inprocess::ConsumeAnswer::hold);
        const auto camera = device::DeviceSource::create("Travenly Cam");
        host->joinInput(backends::inprocess::makeClient());
        host->settle();
        auto consumer = host->addConsumer();
        host::cmio::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(1);
        ASSERT_TRUE(host->setStreamProperties(host->outputStream(), p).ok);
        ASSERT_TRUE(consumer->start().ok);
        host->settle();
        consumer->clearReceived();
        // The app answers the camera's request with its frame.
        const auto pending = host->pendingRequests();
        ASSERT_FALSE(pending.empty());
        // solidFrame takes blue, green, red, so 120, 60, 200 is the colour with R 200, G 60 and B
        // 120.
        host->completeRequest(pending.front().id,
                              appSample(host::media::Time::make(1, 1), solidFrame(120, 60, 200)),
                              1);
        host->settle();
        const auto received = consumer->receivedSamples();
        ASSERT_EQ(received.size(), 1u);
        const auto& image = received[0].sample->imageBuffer();
        ASSERT_EQ(image->pixelFormat(), host::media::pixelformat::yuv420v);

        // Worked for BT.709: y = 42.52 + 42.91 + 8.66 = 94.10, so luma is 16 + 219 * 94.10 / 255 =
        // 96.8, with cb near 140.3 and cr near 187.1. BT.601 gives y = 108.7 and luma 109.4, far
        // outside the tolerance of 1.
        const double y = c.kr * 200 + (1 - c.kr - c.kb) * 60 + c.kb * 120;
        const double luma = 16 + 219 * y / 255;
        const double cb = 128 + 224 * (120 - y) / (2 * (1 - c.kb)) / 255;
        const double cr = 128 + 224 * (200 - y) / (2 * (1 - c.kr)) / 255;
        const auto& lumaPlane = image->plane(0);
        const auto& chromaPlane = image->plane(1);
        // First, middle and last rows, so a conversion that stops early or loses its place between
        // rows is caught. Offsets use bytesPerRow because a row may be longer than its pixels.
        for (const std::size_t row : {std::size_t{0}, std::size_t{359}, std::size_t{719}}) {
            EXPECT_NEAR(lumaPlane.data[row * lumaPlane.bytesPerRow + 640], luma, 1.0);
        }
        // Chroma has half the rows and stores Cb and Cr in turn, so bytes 640 and 641 of row 180
        // are pair 320, which covers the luma around column 640 of row 360.
        EXPECT_NEAR(chromaPlane.data[180 * chromaPlane.bytesPerRow + 640], cb, 1.0);
        EXPECT_NEAR(chromaPlane.data[180 * chromaPlane.bytesPerRow + 641], cr, 1.0);
        // Lets outstanding work finish before the locals are destroyed, as CameraTest does in its
        // TearDown.
        host->settle();
    }
}

class ForwardingWithoutConverter : public CameraTest {
  protected:
    void SetUp() override {
        auto components = device::Components::standard();
        // A null converter stands for one that could not be made. The factory is replaced before
        // makeCamera because the components are handed over at creation.
        components.makeConverter = [](std::uint32_t, std::int64_t, std::int64_t) {
            return std::unique_ptr<conversion::FrameConverter>{};
        };
        makeCamera(components);
        joinApp();
    }
};

TEST_F(ForwardingWithoutConverter, A420vFailureSendsNothingAndSetsNoFlagButStillReports) {
    auto consumer = startedConsumer();
    // BGRA needs no conversion, so the missing converter matters only once 420v is selected.
    selectFormat(1);
    consumer->clearReceived();
    harness.log().clear();
    answerWith(appSample(host::media::Time::make(1, 1)), 9);
    EXPECT_EQ(consumer->receivedCount(), 0u);
    // The forwarding message comes with the first frame actually sent, so its absence shows that a
    // failed conversion does not count as forwarding.
    EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 0u);
    ASSERT_EQ(host->scheduledOutputCount(), 1u);
    // The app still gets its report for frame 9, although no consumer received it.
    EXPECT_EQ(host->scheduledOutputs()[0].sequenceNumber, 9u);
    EXPECT_EQ(harness.log().count("No converter to 420v"), 1u);
}

}  // namespace
