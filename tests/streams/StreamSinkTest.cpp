/*
 * Checks what a stream sink reports, which property writes it accepts, and how its epoch marks
 * requests as stale. Client changes arrive as before and after notices; settledEpoch() is empty
 * while a change is open, and the callback runs on the after notice. Stops move the epoch as well,
 * so the tests compare it with a value read at their start instead of a fixed number. One test
 * sends its change through the sink's own stream, to show that the two are connected without
 * further setup.
 */
#include <gtest/gtest.h>

#include "host/cmio/Device.h"
#include "streams/Streams.h"
#include "tests/support/Harness.h"

namespace {

using namespace host::cmio;
using Notice = ChangeNotice;

// Members are built in declaration order, and the sink takes the device, the format and a callback
// that touches the counter, so it has to stay last.
class StreamSinkTest : public ::testing::Test {
  protected:
    DeviceRef device = CMIOExtensionDevice::create("Test", Uuid::random(), std::nullopt, nullptr);
    StreamFormatRef format =
        makeStreamFormat(host::media::VideoFormatDescription::create(
                             streams::inputPixelFormat, streams::frameWidth, streams::frameHeight),
                         streams::frameDuration, streams::frameDuration, std::nullopt);
    int callbacks = 0;
    // The callback captures the fixture by raw pointer. No copy of the sink may outlive the
    // fixture and still be notified.
    std::shared_ptr<streams::StreamSink> sink = streams::StreamSink::create(
        "Input", Uuid::random(), device, format, [this] { ++callbacks; });

    // Only for a settled sink: value() throws while a change is open, so tests of that state call
    // settledEpoch() themselves.
    std::uint64_t epoch() const { return sink->settledEpoch().value(); }
};

TEST_F(StreamSinkTest, OffersOneBgraFormat) {
    const auto formats = sink->formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0]->formatDescription->codecType(), host::media::pixelformat::bgra);
    EXPECT_EQ(formats[0]->formatDescription->width(), 1280);
    EXPECT_EQ(formats[0]->formatDescription->height(), 720);
    EXPECT_EQ(formats[0]->minFrameDuration, host::media::Time::make(1, 30));
    EXPECT_EQ(formats[0]->maxFrameDuration, host::media::Time::make(1, 30));
    EXPECT_FALSE(formats[0]->validFrameDurations.has_value());
}

TEST_F(StreamSinkTest, AllSixKeysYieldTheFourValuedOnes) {
    const PropertySet all = sink->availableProperties();
    EXPECT_EQ(all.size(), 6u);
    const auto props = sink->streamPropertiesForProperties(all, nullptr);
    // The underrun count and the end-of-data flag are offered but left unset, not reported as
    // zero: 6 keys less 2 gives 4.
    EXPECT_EQ(props.size(), 4u);
    EXPECT_EQ(props.activeFormatIndex(), 0);
    EXPECT_EQ(props.frameDuration(), host::media::Time::make(1, 30));
    EXPECT_EQ(props.sinkBufferQueueSize(), 1);
    EXPECT_EQ(props.sinkBuffersRequiredForStartup(), 1);
    EXPECT_FALSE(props.has(property::streamSinkBufferUnderrunCount));
    EXPECT_FALSE(props.has(property::streamSinkEndOfData));
    EXPECT_TRUE(sink->streamPropertiesForProperties({}, nullptr).empty());
}

TEST_F(StreamSinkTest, OnlyFormatIndexZeroIsAccepted) {
    auto withIndex = [](PropertyValue v) {
        CMIOExtensionStreamProperties p;
        p.set(property::streamActiveFormatIndex, std::move(v));
        return p;
    };
    EXPECT_TRUE(sink->setStreamProperties(withIndex(std::int64_t{0}), nullptr));
    EXPECT_TRUE(sink->setStreamProperties(CMIOExtensionStreamProperties{}, nullptr));
    // 1 and -1 lie on either side of the only valid index. The text "0" has the right digit but
    // the wrong type, so it shows that values are not converted.
    for (const PropertyValue& bad :
         {PropertyValue{std::int64_t{1}}, PropertyValue{std::int64_t{-1}},
          PropertyValue{std::string("0")}}) {
        // Made anew for each value, so an error left by the previous one cannot satisfy the check.
        Error error;
        EXPECT_FALSE(sink->setStreamProperties(withIndex(bad), &error));
        EXPECT_EQ(error, streams::invalidValueError());
    }
    EXPECT_EQ(sink->streamPropertiesForProperties({property::streamActiveFormatIndex}, nullptr)
                  .activeFormatIndex(),
              0);
}

TEST_F(StreamSinkTest, OneChangeMovesTheEpochByTwoAndRunsTheCallbackAfterIt) {
    const std::uint64_t before = epoch();
    sink->noteClientsChange(Notice::beforeChange);
    EXPECT_EQ(sink->settledEpoch(), std::nullopt);
    EXPECT_EQ(callbacks, 0);
    sink->noteClientsChange(Notice::afterChange);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(epoch(), before + 2);
}

TEST_F(StreamSinkTest, OverlappingChangesSettleOnlyAfterTheLast) {
    const std::uint64_t before = epoch();
    sink->noteClientsChange(Notice::beforeChange);
    sink->noteClientsChange(Notice::beforeChange);
    sink->noteClientsChange(Notice::afterChange);
    EXPECT_EQ(sink->settledEpoch(), std::nullopt);
    // The callback runs for each after notice, even while another change is still open, so its
    // running alone does not mean that the epoch has settled.
    EXPECT_EQ(callbacks, 1);
    sink->noteClientsChange(Notice::afterChange);
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(epoch(), before + 4);
}

TEST_F(StreamSinkTest, StopMakesEarlierEpochsStaleButStartDoesNot) {
    const std::uint64_t before = epoch();
    EXPECT_TRUE(sink->startStream(nullptr));
    EXPECT_EQ(epoch(), before);
    EXPECT_TRUE(sink->stopStream(nullptr));
    // A request that noted the epoch before the stop no longer matches it, though no client
    // changed.
    EXPECT_EQ(epoch(), before + 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_TRUE(sink->authorizedToStartStreamForClient(nullptr));
}

TEST_F(StreamSinkTest, TheInputStreamsNoticesReachTheSinkFromCreationOn) {
    const StreamRef& stream = sink->stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->direction(), StreamDirection::sink);
    EXPECT_EQ(stream->source(), sink);
    const std::uint64_t before = epoch();
    // One new client list produces a full before and after pair, hence two epoch steps and one
    // callback.
    stream->setStreamingClients({std::make_shared<CMIOExtensionClient>(Uuid::random())});
    EXPECT_EQ(epoch(), before + 2);
    EXPECT_EQ(callbacks, 1);
}

// An unmatched after notice must not take the tally of open changes below zero. At -1, the next
// before notice would bring it to 0 and the sink would look settled in the middle of a change.
TEST_F(StreamSinkTest, ALoneAfterChangeNoticeDoesNotHoldConsumptionOff) {
    const std::uint64_t before = epoch();
    sink->noteClientsChange(Notice::afterChange);
    ASSERT_TRUE(sink->settledEpoch().has_value());
    EXPECT_NE(epoch(), before);  // requests made before it are still stale
    EXPECT_EQ(callbacks, 1);
    // A proper change afterwards still holds consumption while it is under way.
    sink->noteClientsChange(Notice::beforeChange);
    EXPECT_EQ(sink->settledEpoch(), std::nullopt);
    sink->noteClientsChange(Notice::afterChange);
    EXPECT_TRUE(sink->settledEpoch().has_value());
}

}  // namespace
