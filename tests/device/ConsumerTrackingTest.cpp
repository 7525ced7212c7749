/*
 * Checks how the camera counts the consumers of its output stream and what follows when that count
 * leaves or reaches zero. Starts and stops enter through the in-process host, and their effects
 * are read back from the received samples, the posted notifications and the log. The count decides
 * whether the tick timer runs and which state is announced. Work is handed to the device queue, so
 * a start, stop or post must be settled before its effect is read; startedConsumer and advance do
 * that themselves.
 */
#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;

class ConsumerTracking : public CameraTest {
  protected:
    void SetUp() override { makeCamera(); }
    const std::string& started = device::consumersStartedName();
    const std::string& stopped = device::consumersStoppedName();
};

TEST_F(ConsumerTracking, FirstConsumerStartsTheTimerAndPostsOnceLaterOnesOnlyCount) {
    const std::uint64_t t0 = harness.now();
    auto first = startedConsumer();
    // Virtual time has not moved since t0, so this one sample can only be the tick that is due at
    // the start itself.
    EXPECT_EQ(host->sentSampleCount(), 1u);  // the timer's first tick is due at once
    EXPECT_EQ(posted(), std::vector<std::string>{started});

    // A second consumer joins the running timer: no tick of its own, the same grid.
    auto second = startedConsumer();
    EXPECT_EQ(host->sentSampleCount(), 1u);
    EXPECT_EQ(posted(), std::vector<std::string>{started});

    // The count goes from 2 to 1 here, which must neither post nor stop the timer; the two further
    // ticks below depend on it.
    EXPECT_TRUE(second->stop().ok);
    settle();
    EXPECT_EQ(posted(), std::vector<std::string>{started});
    advance(2 * tickNs);
    const auto samples = first->receivedSamples();
    // One sample from the start plus two from the advance: t0, t0 + tickNs and t0 + 2 * tickNs. A
    // timer restarted by the second consumer would add a sample.
    ASSERT_EQ(samples.size(), 3u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].hostTimeNs, t0 + i * tickNs);
    }

    EXPECT_EQ(harness.log().count("Consumer stream started (count 1)"), 1u);
    EXPECT_EQ(harness.log().count("Consumer stream started (count 2)"), 1u);
    EXPECT_EQ(harness.log().count("Consumer stream stopped (count 1)"), 1u);
}

TEST_F(ConsumerTracking, LastStopCancelsTheTimerClearsForwardingAndPostsStopped) {
    // The app joins before there is a consumer, and its request is held, so answerWith decides
    // when the first frame arrives.
    joinApp();
    auto consumer = startedConsumer();
    answerWith(appSample(host::media::HostClock::currentTime()), 1);
    EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 1u);
    EXPECT_TRUE(consumer->stop().ok);
    settle();
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped}));
    EXPECT_EQ(logged().back(), "Consumer stream stopped (count 0)");

    // No tick runs after the last consumer has gone.
    const std::size_t sent = host->sentSampleCount();
    advance(10 * tickNs);
    EXPECT_EQ(host->sentSampleCount(), sent);

    // Forwarding was cleared with the last stop: the next consumer's first app frame says so.
    consumer = startedConsumer();
    answerWith(appSample(host::media::HostClock::currentTime()), 2);
    EXPECT_EQ(harness.log().count("Forwarding app frames to consumers"), 2u);
    // The last stop clears the forwarding state silently. The message about stopped app frames
    // must not appear, even though ten ticks passed without a frame.
    EXPECT_EQ(harness.log().count("App frames stopped; showing placeholder"), 0u);
}

TEST_F(ConsumerTracking, AStopAtZeroStaysAtZeroAndPostsStoppedAgain) {
    auto consumer = host->addConsumer();
    // The stream is stopped through the host because the consumer was never started. Both stops
    // find the count at 0; a count that went negative would log another number and make the next
    // start miss its 0 to 1 step.
    EXPECT_TRUE(host->stopStream(host->outputStream()).ok);
    EXPECT_TRUE(host->stopStream(host->outputStream()).ok);
    settle();
    EXPECT_EQ(harness.log().count("Consumer stream stopped (count 0)"), 2u);
    EXPECT_EQ(posted(), (std::vector<std::string>{stopped, stopped}));
}

TEST_F(ConsumerTracking, QueryStateAnswersWithTheCurrentStateEveryTime) {
    host::notify::post(device::queryStateName().c_str());
    settle();
    auto consumer = startedConsumer();
    host::notify::post(device::queryStateName().c_str());
    host::notify::post(device::queryStateName().c_str());
    settle();
    const std::string& query = device::queryStateName();
    // The harness records the queries along with the answers. Both later queries come before their
    // two answers because answering waits for the device queue, and two queries get two answers,
    // not one merged reply.
    EXPECT_EQ(posted(),
              (std::vector<std::string>{query, stopped, started, query, query, started, started}));
}

TEST_F(ConsumerTracking, StartStopStartPostsEachTransitionAndMakesANewTimer) {
    auto consumer = startedConsumer();
    EXPECT_TRUE(consumer->stop().ok);
    settle();
    advance(tickNs / 2);  // off the first timer's grid
    consumer->clearReceived();
    const std::uint64_t restart = harness.now();
    EXPECT_TRUE(consumer->start().ok);
    settle();
    advance(tickNs);
    // A new timer: its first tick at once, the next one an interval later.
    const auto samples = consumer->receivedSamples();
    // A surviving first timer would tick half an interval after the restart and make this three
    // samples.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].hostTimeNs, restart);
    EXPECT_EQ(samples[1].hostTimeNs, restart + tickNs);
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped, started}));
}

TEST_F(ConsumerTracking, StartsAndStopsFromManyHostThreadsAddUp) {
    std::vector<std::shared_ptr<backends::inprocess::Consumer>> consumers;
    std::vector<std::function<void()>> calls;
    for (int i = 0; i < 8; ++i) {
        consumers.push_back(host->addConsumer());
        // The lambda copies the shared pointer. A reference into the vector would dangle once a
        // later push_back moved the elements.
        calls.push_back([c = consumers.back()] { c->start(); });
    }
    host->runConcurrently(std::move(calls));
    settle();
    // The log carries the count after each start, so 8 appears once if no concurrent update was
    // lost. The starts are settled before the stops begin, which keeps the two phases from mixing.
    EXPECT_EQ(harness.log().count("Consumer stream started (count 8)"), 1u);
    std::vector<std::function<void()>> stops;
    for (const auto& c : consumers) {
        stops.push_back([c] { c->stop(); });
    }
    host->runConcurrently(std::move(stops));
    settle();
    EXPECT_EQ(harness.log().count("Consumer stream stopped (count 0)"), 1u);
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped}));
}

}  // namespace
