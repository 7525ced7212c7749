#include "tests/device/CameraFixture.h"

namespace {

using namespace testsupport;
using backends::inprocess::ConsumeAnswer;
using backends::inprocess::makeClient;

class SinkConsumption : public CameraTest {
  protected:
    // Frames come back only when the test completes the requests.
    void holdRequests() { host->setConsumeAnswer(ConsumeAnswer::hold); }

    // The client the camera asks for frames: the one of the requests the next consume tick
    // makes, or none when it makes none. Answers nothing.
    host::cmio::ClientRef askedClient() {
        const std::size_t before = host->pendingRequests().size();
        advance(consumeNs);
        const auto pending = host->pendingRequests();
        if (pending.size() == before) {
            return nullptr;
        }
        return pending.back().client;
    }
    // Completes every held request with a fresh app frame; returns how many there were.
    std::size_t completeAll() {
        const auto pending = host->pendingRequests();
        for (const auto& request : pending) {
            host->completeRequest(request.id, appSample(host::media::HostClock::currentTime()));
        }
        settle();
        return pending.size();
    }
    std::size_t forwarded() { return host->scheduledOutputCount(); }

    // A request outstanding across the event brings a frame that is dropped; requests made
    // after it are good again.
    void expectEventMakesRequestsStale(const std::function<void()>& event) {
        holdRequests();
        makeCamera();
        const auto app = makeClient();
        host->joinInput(app);
        settle();
        ASSERT_EQ(host->pendingRequests().size(), 1u);
        const auto stale = host->pendingRequests().front();
        event();
        settle();
        EXPECT_EQ(harness.log().count("App connected to sink"), 1u);  // still the same client
        host->completeRequest(stale.id, appSample(host::media::HostClock::currentTime()));
        settle();
        EXPECT_EQ(forwarded(), 0u);
        advance(consumeNs);
        EXPECT_GE(completeAll(), 1u);
        EXPECT_GE(forwarded(), 1u);
    }
};

TEST_F(SinkConsumption, StartUpWithoutAnAppLogsNothingAndRunsNoTimer) {
    makeCamera();
    EXPECT_EQ(askedClient(), nullptr);
    EXPECT_TRUE(logged().empty());
    advance(10 * consumeNs);
    EXPECT_EQ(host->consumeRequestCount(), 0u);
}

TEST_F(SinkConsumption, AnAppAlreadyStreamingAtStartUpIsAdoptedAndAskedAtOnce) {
    holdRequests();
    const auto app = makeClient();
    host->setClientsAtStart({app});
    const std::uint64_t t0 = harness.now();
    makeCamera();
    EXPECT_EQ(harness.log().count("App connected to sink"), 1u);
    ASSERT_EQ(host->pendingRequests().size(), 1u);
    EXPECT_EQ(host->pendingRequests()[0].client, app);
    advance(2 * consumeNs);
    const auto pending = host->pendingRequests();
    ASSERT_EQ(pending.size(), 3u);  // one per tick, whether or not answered
    for (std::size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(pending[i].requestedAtNs, t0 + i * consumeNs);
        EXPECT_EQ(pending[i].client, app);
    }
}

TEST_F(SinkConsumption, AnAppThatJoinsAndLeavesIsAdoptedThenLetGo) {
    holdRequests();
    makeCamera();
    const auto app = makeClient();
    host->joinInput(app);
    settle();
    ASSERT_EQ(host->pendingRequests().size(), 1u);
    EXPECT_EQ(host->pendingRequests()[0].client, app);

    host->leaveInput(app->clientID());
    settle();
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"App connected to sink", "App disconnected from sink"}));
    // The frame of the request made before the app left is dropped.
    EXPECT_EQ(completeAll(), 1u);
    EXPECT_EQ(forwarded(), 0u);
    advance(5 * consumeNs);
    EXPECT_EQ(host->consumeRequestCount(), 1u);  // the consume timer has stopped
    // The dropped frame left no trace: a consumer gets the not-connected card at once.
    EXPECT_EQ(startedConsumer()->receivedCount(), 1u);
}

TEST_F(SinkConsumption, TheAdoptedClientIsKeptWhileListedEvenBehindAnother) {
    holdRequests();
    makeCamera();
    const auto a = makeClient();
    const auto b = makeClient();
    host->joinInput(a);
    settle();
    host->setInputClients({b, a});
    settle();
    advance(3 * consumeNs);
    for (const auto& request : host->pendingRequests()) {
        EXPECT_EQ(request.client, a);
    }
    EXPECT_EQ(completeAll(), host->consumeRequestCount());

    // A leaves: B is adopted with only the connected line, and A's requests are dropped.
    advance(consumeNs);
    const std::size_t forwardedBefore = forwarded();
    const auto pendingFromA = host->pendingRequests();
    ASSERT_FALSE(pendingFromA.empty());
    harness.log().clear();
    host->setInputClients({b});
    settle();
    EXPECT_EQ(logged(), std::vector<std::string>{"App connected to sink"});
    EXPECT_EQ(host->pendingRequests().back().client, b);
    for (const auto& request : pendingFromA) {
        host->completeRequest(request.id, appSample(host::media::HostClock::currentTime()));
    }
    settle();
    EXPECT_EQ(forwarded(), forwardedBefore);
}

TEST_F(SinkConsumption, FramesOfAnUnchangedClientAreForwardedInCompletionOrder) {
    holdRequests();
    makeCamera();
    host->joinInput(makeClient());
    settle();
    advance(2 * consumeNs);
    auto pending = host->pendingRequests();
    ASSERT_EQ(pending.size(), 3u);
    // Out of order, one of them without a buffer and one with an error: only buffers count.
    host->completeRequest(pending[2].id, appSample(host::media::Time::make(1, 1)), 30);
    host->completeRequest(pending[1].id, nullptr, 20, host::cmio::Error{"x", 1, "failed"});
    host->completeRequest(pending[0].id, appSample(host::media::Time::make(2, 1)), 10);
    settle();
    const auto reports = host->scheduledOutputs();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].sequenceNumber, 30u);
    EXPECT_EQ(reports[1].sequenceNumber, 10u);
    EXPECT_EQ(harness.log().count("App disconnected from sink"), 0u);
    advance(consumeNs);
    EXPECT_EQ(host->pendingRequests().size(), 1u);  // consumption goes on
}

TEST_F(SinkConsumption, AClientListChangeMakesOutstandingRequestsStaleEvenForTheSameClient) {
    expectEventMakesRequestsStale([this] { host->setInputClients(host->inputClients()); });
}

TEST_F(SinkConsumption, AStopOfTheInputStreamMakesOutstandingRequestsStale) {
    expectEventMakesRequestsStale([this] { EXPECT_TRUE(host->stopInputStream().ok); });
}

TEST_F(SinkConsumption, ATickDuringAChangeMakesNoRequestAndNoUpdate) {
    holdRequests();
    makeCamera();
    const auto app = makeClient();
    host->joinInput(app);
    settle();
    const std::size_t requests = host->consumeRequestCount();
    host->willChangeInputClients();
    host->replaceInputClients({});
    advance(3 * consumeNs);
    EXPECT_EQ(host->consumeRequestCount(), requests);
    EXPECT_EQ(harness.log().count("App disconnected from sink"), 0u);  // the update waits
    host->didChangeInputClients();
    settle();
    EXPECT_EQ(harness.log().count("App disconnected from sink"), 1u);
    EXPECT_EQ(askedClient(), nullptr);
}

TEST_F(SinkConsumption, AReplacementObjectWithTheSameIdentifierIsAdoptedAfresh) {
    holdRequests();
    makeCamera();
    const auto app = makeClient();
    host->joinInput(app);
    settle();
    advance(consumeNs / 2);  // off the first timer's grid
    const std::uint64_t replacedAt = harness.now();
    const auto replacement = makeClient(app->clientID());
    host->replaceInputClient(replacement);
    settle();
    // A new generation: the old object's request brings nothing, the new one is asked at once
    // by a new timer.
    const auto pending = host->pendingRequests();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1].client, replacement);
    EXPECT_EQ(pending[1].requestedAtNs, replacedAt);
    host->completeRequest(pending[0].id, appSample(host::media::HostClock::currentTime()), 1);
    settle();
    EXPECT_EQ(forwarded(), 0u);
    EXPECT_EQ(askedClient(), replacement);
    EXPECT_EQ(host->pendingRequests().back().requestedAtNs, replacedAt + consumeNs);
    EXPECT_EQ(harness.log().count("App connected to sink"), 2u);
    EXPECT_EQ(harness.log().count("App disconnected from sink"), 0u);
}

TEST_F(SinkConsumption, ALoneAfterChangeNoticeDoesNotStopConsumption) {
    holdRequests();
    makeCamera();
    host->joinInput(makeClient());
    settle();
    host->didChangeInputClients();
    settle();
    const std::size_t before = host->consumeRequestCount();
    advance(2 * consumeNs);
    EXPECT_EQ(host->consumeRequestCount(), before + 2);
    EXPECT_GE(completeAll(), 2u);
    EXPECT_GE(forwarded(), 2u);
}

}  // namespace
