/*
 * Checks when the camera sends its own card instead of app frames, and that each card shows the
 * right message at the right moment of its animation. Tests start a consumer, which gets a first
 * sample at once, move the clock with advance and then inspect what the consumer recorded.
 * Expected cards come from a second renderer held by the fixture and are compared byte by byte.
 * The time drawn on a card counts from the start of the current showing, which outlives a
 * consumer's stop and ends when an app frame goes out.
 */
#include <cstring>

#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;
using placeholder::Message;

// Compares packed images of four bytes per pixel, so it suits BGRA but not 420v, which samePlanes
// handles. Only the visible bytes of each row count: at 1280 pixels that is 5120, and any padding
// up to bytesPerRow may differ.
bool sameImage(const host::media::PixelBuffer& a, const host::media::PixelBuffer& b) {
    if (a.pixelFormat() != b.pixelFormat() || a.width() != b.width() || a.height() != b.height()) {
        return false;
    }
    const auto rowBytes = static_cast<std::size_t>(a.width()) * 4;
    for (std::size_t y = 0; y < static_cast<std::size_t>(a.height()); ++y) {
        if (std::memcmp(a.baseAddress() + y * a.bytesPerRow(),
                        b.baseAddress() + y * b.bytesPerRow(), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

// Every plane's rows, as many bytes as the format's samples take.
bool samePlanes(const host::media::PixelBuffer& a, const host::media::PixelBuffer& b) {
    if (a.pixelFormat() != b.pixelFormat() || a.width() != b.width() || a.height() != b.height() ||
        a.planeCount() != b.planeCount()) {
        return false;
    }
    for (std::size_t i = 0; i < a.planeCount(); ++i) {
        const auto& pa = a.plane(i);
        const auto& pb = b.plane(i);
        // Plane 0 holds one luma byte per sample, while the chroma plane interleaves Cb and Cr,
        // two bytes per sample. At 1280 x 720 the chroma plane is 640 samples wide, so both planes
        // compare 1280 bytes per row.
        const std::size_t rowBytes = i == 0 ? pa.width : 2 * pa.width;
        for (std::size_t y = 0; y < pa.height; ++y) {
            if (std::memcmp(pa.data + y * pa.bytesPerRow, pb.data + y * pb.bytesPerRow, rowBytes) !=
                0) {
                return false;
            }
        }
    }
    return true;
}

class PlaceholderTimer : public CameraTest {
  protected:
    void SetUp() override { makeCamera(); }

    // The card as the renderer draws it for the message and time.
    host::media::PixelBufferRef card(Message message, double seconds) {
        return reference->makeFrame(message, seconds);
    }
    // The renderer takes seconds, so the nanoseconds are divided by 1e9. A failed ASSERT in here
    // leaves only this helper; the calling test goes on.
    void expectCard(const backends::inprocess::ReceivedSample& received, Message message,
                    std::uint64_t sinceShowingNs) {
        const auto expected = card(message, static_cast<double>(sinceShowingNs) / 1e9);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(sameImage(*received.sample->imageBuffer(), *expected));
    }
    // The frame is stamped with the current host time, so its age is zero when it is sent.
    void forwardNow(std::uint64_t sequence) {
        answerWith(appSample(host::media::HostClock::currentTime()), sequence);
    }

    // Size and palette have to match what the camera draws with, or every pixel comparison fails.
    std::unique_ptr<placeholder::Placeholder> reference =
        placeholder::Placeholder::create(1280, 720, placeholder::cardPalette);
};

TEST_F(PlaceholderTimer, WithoutAppFramesEveryTickSendsAnOpenAppCard) {
    const std::uint64_t t0 = harness.now();
    auto consumer = startedConsumer();
    advance(2 * tickNs);
    const auto samples = consumer->receivedSamples();
    // One card at the start plus one for each of the two ticks.
    ASSERT_EQ(samples.size(), 3u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = samples[i];
        EXPECT_EQ(s.hostTimeNs, t0 + i * tickNs);
        EXPECT_EQ(s.discontinuity, 0u);
        EXPECT_EQ(s.sample->duration(), host::media::Time::make(1, 30));
        EXPECT_EQ(s.sample->presentationTimeStamp().seconds(),
                  static_cast<double>(s.hostTimeNs) / 1e9);
        EXPECT_FALSE(s.sample->decodeTimeStamp().isValid());
        EXPECT_EQ(s.sample->formatDescription(), outputDescription(0));
        expectCard(s, Message::openApp, i * tickNs);  // the showing started at the first tick
    }
    EXPECT_EQ(logged(), std::vector<std::string>{"Consumer stream started (count 1)"});
}

TEST_F(PlaceholderTimer, AConnectedButSilentAppGetsTheSwitchingCard) {
    host->setConsumeAnswer(backends::inprocess::ConsumeAnswer::none);
    host->joinInput(backends::inprocess::makeClient());
    // The join has to be handled before the consumer starts, because the first card already
    // depends on whether an app is connected.
    settle();
    auto consumer = startedConsumer();
    const auto samples = consumer->receivedSamples();
    ASSERT_EQ(samples.size(), 1u);
    expectCard(samples[0], Message::switching, 0);
}

TEST_F(PlaceholderTimer, A420vConsumerGetsTheCardDrawnIn420vInItsHostsMatrix) {
    // The second consumer continues the showing that the first began.
    const std::uint64_t showingStart = harness.now();
    // The clock stands still between the rounds, so the first round's cards are 0 and 1 ticks into
    // the showing and the second round's are 1 and 2.
    for (const auto matrix :
         {host::media::YCbCrMatrix::ituR601_4, host::media::YCbCrMatrix::ituR709_2}) {
        SCOPED_TRACE(matrix == host::media::YCbCrMatrix::ituR601_4 ? "BT.601" : "BT.709");
        host->setOutputYCbCrMatrix(matrix);
        host::cmio::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(1);
        ASSERT_TRUE(host->setStreamProperties(host->outputStream(), p).ok);
        auto consumer = startedConsumer();
        advance(tickNs);
        const auto samples = consumer->receivedSamples();
        ASSERT_EQ(samples.size(), 2u);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& sample = samples[i].sample;
            EXPECT_EQ(sample->formatDescription()->codecType(), host::media::pixelformat::yuv420v);
            EXPECT_EQ(sample->duration(), host::media::Time::make(1, 30));
            EXPECT_FALSE(sample->decodeTimeStamp().isValid());
            const auto expected = reference->makeFrame420v(
                Message::openApp, static_cast<double>(samples[i].hostTimeNs - showingStart) / 1e9,
                matrix);
            ASSERT_TRUE(expected);
            EXPECT_TRUE(samePlanes(*sample->imageBuffer(), *expected));
        }
        // Stopping here lets the next round set matrix and format with no consumer running, and
        // gives it a first sample of its own.
        ASSERT_TRUE(consumer->stop().ok);
        settle();
    }
    EXPECT_EQ(harness.log().count("Dropping frames: can't make 420v samples"), 0u);
}

TEST_F(PlaceholderTimer, AppFramesStayLiveForExactly300Milliseconds) {
    struct Case {
        std::uint64_t gapNs;
        bool live;
    };
    joinApp();
    // The window's end is inclusive: a frame exactly as old as the window still holds the card
    // back, and one nanosecond more brings it on.
    for (const Case c :
         {Case{device::freshnessWindowNs, true}, Case{device::freshnessWindowNs + 1, false}}) {
        SCOPED_TRACE(c.gapNs);
        harness.log().clear();
        auto consumer = startedConsumer();  // its first tick sends a card now
        const std::uint64_t t0 = harness.now();
        // The tenth tick from now then finds the app frame exactly gapNs old.
        const std::uint64_t frameAt = t0 + 10 * tickNs - c.gapNs;
        // Ten ticks are about 333 ms, so a 300 ms gap puts the frame about 33 ms after the start.
        advance(frameAt - t0);
        forwardNow(1);
        advance(t0 + 10 * tickNs - harness.now());
        const auto samples = consumer->receivedSamples();
        // The starting card and the app frame make two; a stale frame adds the card of the tenth
        // tick.
        ASSERT_EQ(samples.size(), c.live ? 2u : 3u);
        EXPECT_EQ(harness.log().count("App frames stopped; showing placeholder"), c.live ? 0u : 1u);
        if (!c.live) {
            expectCard(samples.back(), Message::switching, 0);  // a new showing starts at t = 0
        }
        EXPECT_TRUE(consumer->stop().ok);
        settle();
        // A frame still fresh from this case would suppress the starting card that the next case
        // counts on.
        advance(1'000'000'000);  // the next case starts long after this frame
    }
}

TEST_F(PlaceholderTimer, LiveAppFramesSuppressCardsAndLaterShowingsStartAgainAtZero) {
    joinApp();
    auto consumer = startedConsumer();
    advance(5 * tickNs);  // a showing well under way
    ASSERT_EQ(consumer->receivedCount(), 6u);
    consumer->clearReceived();
    // Each frame is just one tick old when the next tick looks at it, far inside the window, so
    // the 20 samples are the 20 app frames.
    for (std::uint64_t i = 0; i < 20; ++i) {
        forwardNow(i);
        advance(tickNs);
    }
    // Only the app's frames went out, and no showing is under way.
    const auto relayed = consumer->receivedSamples();
    ASSERT_EQ(relayed.size(), 20u);
    EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 1u);
    consumer->clearReceived();
    // Silence: cards come back from t = 0, the switch logged once.
    advance(12 * tickNs);
    // The last frame stays fresh for the first of these ticks, so fewer than 12 cards arrive.
    // Their number gives the last one's age: with four cards it is 3 ticks into the showing.
    const auto cards = consumer->receivedSamples();
    ASSERT_FALSE(cards.empty());
    expectCard(cards.front(), Message::switching, 0);
    expectCard(cards.back(), Message::switching, (cards.size() - 1) * tickNs);
    EXPECT_EQ(harness.log().count("App frames stopped; showing placeholder"), 1u);
}

TEST_F(PlaceholderTimer, ConsumersComingBackWhileTheAppIsSilentContinueTheShowing) {
    const std::uint64_t t0 = harness.now();
    auto consumer = startedConsumer();
    advance(3 * tickNs);
    EXPECT_TRUE(consumer->stop().ok);
    settle();
    advance(tickNs);
    // Drops the cards of the first run, so that the single sample below is the one sent on
    // restart.
    consumer->clearReceived();
    EXPECT_TRUE(consumer->start().ok);
    settle();
    const auto samples = consumer->receivedSamples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].hostTimeNs, t0 + 4 * tickNs);
    // Three ticks with the consumer and one without: the showing's time ran on while nobody
    // watched.
    expectCard(samples[0], Message::openApp, 4 * tickNs);
}

class PlaceholderTimerWithoutCard : public CameraTest {
  protected:
    void SetUp() override {
        auto components = device::Components::standard();
        // A factory that returns null stands for a renderer that can't be created; the camera is
        // still built and has to run without cards.
        components.makePlaceholder = [](std::int64_t, std::int64_t,
                                        const std::vector<placeholder::Colour>&) {
            return std::unique_ptr<placeholder::Placeholder>{};
        };
        makeCamera(components);
    }
};

TEST_F(PlaceholderTimerWithoutCard, SilentTicksSendNothingAndRaiseNothing) {
    auto consumer = startedConsumer();
    advance(5 * tickNs);
    // The whole log is compared, so the failure is reported once at setup and not again on each
    // silent tick.
    EXPECT_EQ(consumer->receivedCount(), 0u);
    EXPECT_EQ(logged(), (std::vector<std::string>{"Could not set up the placeholder card",
                                                  "Consumer stream started (count 1)"}));
}

}  // namespace
