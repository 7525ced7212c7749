/*
 * Checks a stream source's format choice, its property reads and writes, and how it passes starts
 * and stops to the device's queue. An index write shows in the next read, whereas starts and stops
 * are only queued, so tests drain the harness before they look at the event counts. The fixture
 * owns the event receiver, which lets one test drop it and see how the source behaves alone. The
 * threaded test guards the index against data races.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "host/cmio/Device.h"
#include "host/dispatch/SerialQueue.h"
#include "streams/Streams.h"
#include "tests/support/Harness.h"

namespace {

using namespace host::cmio;

// A device source's consumer events, counted.
class CountingEvents final : public streams::ConsumerEvents {
  public:
    explicit CountingEvents(host::dispatch::SerialQueueRef queue) : queue_(std::move(queue)) {}
    void consumerStarted() override {
        // Fails if the source calls the receiver directly on the caller's thread instead of
        // through the queue.
        EXPECT_TRUE(queue_->isCurrent());
        ++started;
    }
    void consumerStopped() override {
        EXPECT_TRUE(queue_->isCurrent());
        ++stopped;
    }

    // The test's thread only: it drains the queue.
    int started = 0;
    int stopped = 0;

  private:
    const host::dispatch::SerialQueueRef queue_;
};

// A format's position in this list is the index that hosts select, so the order matters: 0 is BGRA
// and 1 is 420v. Size and frame duration are the same for both, so a switch changes the pixel
// format alone.
std::vector<StreamFormatRef> outputFormats() {
    std::vector<StreamFormatRef> formats;
    for (std::uint32_t code : streams::outputPixelFormats) {
        formats.push_back(makeStreamFormat(host::media::VideoFormatDescription::create(
                                               code, streams::frameWidth, streams::frameHeight),
                                           streams::frameDuration, streams::frameDuration,
                                           std::nullopt));
    }
    return formats;
}

class StreamSourceTest : public ::testing::Test {
  protected:
    // Declared first so that it is in place before the queue is created and outlives everything
    // that uses it.
    testsupport::Harness harness;
    host::dispatch::SerialQueueRef queue = host::dispatch::SerialQueue::create(
        "test.device", host::dispatch::QualityOfService::userInteractive);
    // The fixture's only strong reference to the receiver; resetting it destroys the object.
    std::shared_ptr<CountingEvents> events = std::make_shared<CountingEvents>(queue);
    DeviceRef device = CMIOExtensionDevice::create("Test", Uuid::random(), std::nullopt, nullptr);
    std::shared_ptr<streams::StreamSource> source = streams::StreamSource::create(
        "Output", Uuid::random(), device, outputFormats(), events, queue);

    CMIOExtensionStreamProperties read() {
        return source->streamPropertiesForProperties(
            {property::streamActiveFormatIndex, property::streamFrameDuration}, nullptr);
    }
    // Takes any property value, not just an integer, so that tests can also pass the wrong types.
    static CMIOExtensionStreamProperties withIndex(PropertyValue value) {
        CMIOExtensionStreamProperties p;
        p.set(property::streamActiveFormatIndex, std::move(value));
        return p;
    }
};

TEST_F(StreamSourceTest, FreshSourceReportsBgraAndOneThirtiethOfASecond) {
    const auto props = read();
    EXPECT_EQ(props.activeFormatIndex(), 0);
    EXPECT_EQ(props.frameDuration(), host::media::Time::make(1, 30));
    EXPECT_EQ(props.size(), 2u);
    ASSERT_EQ(source->formats().size(), 2u);
    EXPECT_EQ(source->formats()[0]->formatDescription->codecType(), host::media::pixelformat::bgra);
    EXPECT_EQ(source->formats()[1]->formatDescription->codecType(),
              host::media::pixelformat::yuv420v);
    EXPECT_EQ(source->availableProperties(),
              (PropertySet{property::streamActiveFormatIndex, property::streamFrameDuration}));
}

TEST_F(StreamSourceTest, SettingAnotherIndexLogsItsFormatOnceAndSticks) {
    Error error;
    EXPECT_TRUE(source->setStreamProperties(withIndex(std::int64_t{1}), &error));
    EXPECT_EQ(read().activeFormatIndex(), 1);
    // Writing the index already in force succeeds but logs nothing, which is why the whole log
    // still holds a single line.
    EXPECT_TRUE(source->setStreamProperties(withIndex(std::int64_t{1}), &error));
    EXPECT_EQ(harness.log().messages(), std::vector<std::string>{"Source format: 420v"});
    EXPECT_EQ(error, Error{});
    EXPECT_TRUE(source->setStreamProperties(withIndex(std::int64_t{0}), nullptr));
    EXPECT_EQ(harness.log().count("Source format: BGRA"), 1u);
}

TEST_F(StreamSourceTest, RejectedValuesGiveTheInvalidValueErrorAndChangeNothing) {
    // Starts from 1 because 0 is the default: a rejected write that reset the index would
    // otherwise go unnoticed.
    ASSERT_TRUE(source->setStreamProperties(withIndex(std::int64_t{1}), nullptr));
    // Drops the line logged by the accepted write, so the final check sees only what the rejected
    // ones log.
    harness.log().clear();
    struct Case {
        const char* name;
        PropertyValue value;
    };
    // 2 is one past the last index. The minimum has all its low 32 bits clear, so narrowing it
    // before the range check would turn it into a valid 0. The text "1" and the double 1.0 would
    // pass if values were converted.
    for (const Case& c :
         {Case{"2", std::int64_t{2}}, Case{"-1", std::int64_t{-1}},
          Case{"min", std::numeric_limits<std::int64_t>::min()}, Case{"text", std::string("1")},
          Case{"double", 1.0}, Case{"time", host::media::Time::make(1, 1)}}) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(source->setStreamProperties(withIndex(c.value), &error));
        EXPECT_EQ(error.domain, "NSOSStatusErrorDomain");
        EXPECT_EQ(error.code, 0x6e6f7065);
        // The failing path must also cope with a caller that wants no error details.
        EXPECT_FALSE(source->setStreamProperties(withIndex(c.value), nullptr));
        EXPECT_EQ(read().activeFormatIndex(), 1);
    }
    EXPECT_TRUE(harness.log().records().empty());
}

TEST_F(StreamSourceTest, PropertiesWithoutAnIndexAreAcceptedAndIgnored) {
    CMIOExtensionStreamProperties durationOnly;
    durationOnly.setFrameDuration(host::media::Time::make(1, 60));
    EXPECT_TRUE(source->setStreamProperties(durationOnly, nullptr));
    EXPECT_TRUE(source->setStreamProperties(CMIOExtensionStreamProperties{}, nullptr));
    // The write of 1/60 reported success, yet the duration stays at 1/30: success here does not
    // mean that the value was applied.
    EXPECT_EQ(read().frameDuration(), host::media::Time::make(1, 30));
    EXPECT_EQ(read().activeFormatIndex(), 0);
}

TEST_F(StreamSourceTest, ReadsOfNoOrUnknownKeysSetNothing) {
    EXPECT_TRUE(source->streamPropertiesForProperties({}, nullptr).empty());
    EXPECT_TRUE(
        source->streamPropertiesForProperties({property::deviceModel, "Other"}, nullptr).empty());
}

TEST_F(StreamSourceTest, StartsAndStopsReachTheDeviceQueueInOrderAfterReturning) {
    EXPECT_TRUE(source->authorizedToStartStreamForClient(
        std::make_shared<CMIOExtensionClient>(Uuid::random())));
    EXPECT_TRUE(source->startStream(nullptr));
    // A second start without a stop between is passed on too, not merged with the first, so the
    // receiver has to do its own counting.
    EXPECT_TRUE(source->startStream(nullptr));
    EXPECT_TRUE(source->stopStream(nullptr));
    EXPECT_EQ(events->started, 0);  // handed over, not run on the caller's thread
    harness.drain();
    EXPECT_EQ(events->started, 2);
    EXPECT_EQ(events->stopped, 1);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test sits in its own nested condition because a preprocessor without __has_feature
// could not parse the call, even behind a defined() check on the same line.
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

// Only ThreadSanitizer can catch an unguarded index here: the two values a host may write differ
// in one bit, so a torn read could show nothing in another tree.
TEST_F(StreamSourceTest, ActiveIndexWritesAndReadsFromManyThreadsAreGuarded) {
    if (!underThreadSanitizer) {
        GTEST_SKIP() << "a race on the index shows only under ThreadSanitizer";
    }
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all four exist; otherwise an early one could finish its 500
            // rounds before the next begins, and nothing would overlap.
            while (!go) {
            }
            for (int i = 0; i < 500; ++i) {
                // Neighbouring threads write opposite values: in round 0, threads 0 and 2 write 0
                // while 1 and 3 write 1.
                source->setStreamProperties(withIndex(std::int64_t{(i + t) % 2}), nullptr);
                const auto index = source->activeFormatIndex();
                // Either value is right, since another thread may have written between this
                // thread's write and its read.
                EXPECT_TRUE(index == 0 || index == 1);
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST_F(StreamSourceTest, MakesTheOutputStreamItServes) {
    const StreamRef& stream = source->stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->localizedName(), "Output");
    EXPECT_EQ(stream->direction(), StreamDirection::source);
    EXPECT_EQ(stream->clockType(), StreamClockType::hostTime);
    EXPECT_EQ(stream->source(), source);
}

TEST_F(StreamSourceTest, StartsAndStopsAfterTheDeviceSourceHasGoneAreIgnoredQuietly) {
    events.reset();  // the source holds the device source weakly: it is gone now
    harness.log().clear();
    // Filled in beforehand so that any write to it would show. A failed start leaves it alone, so
    // callers must go by the return value and not by the error.
    Error error{"untouched", 1, {}};
    EXPECT_TRUE(source->stopStream(&error));  // a stop is done either way
    EXPECT_FALSE(source->startStream(&error));
    EXPECT_EQ(error.domain, "untouched");
    // Runs whatever the two calls might have queued, so that a late log line would be caught as
    // well.
    harness.drain();
    EXPECT_TRUE(harness.log().messages().empty());
}

}  // namespace
