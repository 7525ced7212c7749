#include "tests/device/CameraFixture.h"

namespace {

using namespace camera_test;

class ConsumerTracking : public CameraTest {
  protected:
    void SetUp() override { makeCamera(); }
    const std::string& started = device::consumersStartedName();
    const std::string& stopped = device::consumersStoppedName();
};

TEST_F(ConsumerTracking, FirstConsumerStartsTheTimerAndPostsOnceLaterOnesOnlyCount) {
    auto first = startedConsumer();
    EXPECT_EQ(camera->consumerCount, 1);
    ASSERT_TRUE(camera->placeholderTimer);
    const auto timer = camera->placeholderTimer;
    EXPECT_TRUE(timer->isStrict());
    EXPECT_EQ(timer->intervalNs(), tickNs);
    EXPECT_EQ(timer->leewayNs(), 2'000'000u);
    EXPECT_EQ(posted(), std::vector<std::string>{started});

    auto second = startedConsumer();
    EXPECT_EQ(camera->consumerCount, 2);
    EXPECT_EQ(camera->placeholderTimer, timer);
    EXPECT_EQ(posted(), std::vector<std::string>{started});

    EXPECT_TRUE(second->stop().ok);
    settle();
    EXPECT_EQ(camera->consumerCount, 1);
    EXPECT_EQ(camera->placeholderTimer, timer);
    EXPECT_FALSE(timer->isCancelled());
    EXPECT_EQ(posted(), std::vector<std::string>{started});

    EXPECT_EQ(harness.log().count("Consumer stream started (count 1)"), 1u);
    EXPECT_EQ(harness.log().count("Consumer stream started (count 2)"), 1u);
    EXPECT_EQ(harness.log().count("Consumer stream stopped (count 1)"), 1u);
}

TEST_F(ConsumerTracking, LastStopCancelsTheTimerClearsForwardingAndPostsStopped) {
    auto consumer = startedConsumer();
    const auto timer = camera->placeholderTimer;
    onQueue([this] { camera->forwardingSinkFrames = true; });
    EXPECT_TRUE(consumer->stop().ok);
    settle();
    EXPECT_EQ(camera->consumerCount, 0);
    EXPECT_EQ(camera->placeholderTimer, nullptr);
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_FALSE(camera->forwardingSinkFrames);
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped}));
    EXPECT_EQ(logged().back(), "Consumer stream stopped (count 0)");

    // No tick runs after the last consumer has gone.
    const std::size_t sent = host->sentSampleCount();
    advance(10 * tickNs);
    EXPECT_EQ(host->sentSampleCount(), sent);
}

TEST_F(ConsumerTracking, AStopAtZeroStaysAtZeroAndPostsStoppedAgain) {
    auto consumer = host->addConsumer();
    EXPECT_TRUE(host->stopStream(host->outputStream()).ok);
    EXPECT_TRUE(host->stopStream(host->outputStream()).ok);
    settle();
    EXPECT_EQ(camera->consumerCount, 0);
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
    EXPECT_EQ(posted(),
              (std::vector<std::string>{query, stopped, started, query, query, started, started}));
}

TEST_F(ConsumerTracking, StartStopStartPostsEachTransitionAndMakesANewTimer) {
    auto consumer = startedConsumer();
    const auto firstTimer = camera->placeholderTimer;
    EXPECT_TRUE(consumer->stop().ok);
    settle();
    EXPECT_TRUE(consumer->start().ok);
    settle();
    ASSERT_TRUE(camera->placeholderTimer);
    EXPECT_NE(camera->placeholderTimer, firstTimer);
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped, started}));
}

TEST_F(ConsumerTracking, StartsAndStopsFromManyHostThreadsAddUp) {
    std::vector<std::shared_ptr<host::inprocess::Consumer>> consumers;
    std::vector<std::function<void()>> calls;
    for (int i = 0; i < 8; ++i) {
        consumers.push_back(host->addConsumer());
        calls.push_back([c = consumers.back()] { c->start(); });
    }
    host->runConcurrently(std::move(calls));
    settle();
    EXPECT_EQ(camera->consumerCount, 8);
    std::vector<std::function<void()>> stops;
    for (const auto& c : consumers) {
        stops.push_back([c] { c->stop(); });
    }
    host->runConcurrently(std::move(stops));
    settle();
    EXPECT_EQ(camera->consumerCount, 0);
    EXPECT_EQ(posted(), (std::vector<std::string>{started, stopped}));
}

}  // namespace
