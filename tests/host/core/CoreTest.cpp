/*
 * Exercises the machinery between a camera host and its clients: the queue that pairs pushed
 * frames with client requests, the lane that runs the answers, the worker thread, and the helpers
 * that call into sources. Requests and frames meet per client in the queue, and completions are
 * then posted to the lane. The queue tests drive that lane by virtual time, so nothing is answered
 * until it is drained, while the lane and worker tests use real threads. Stopping is covered
 * throughout: completions are released unrun, and a worker may even stop itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/cmio/Stream.h"
#include "host/core/ConsumeQueue.h"
#include "host/core/SourceCalls.h"
#include "host/dispatch/VirtualTime.h"
#include "host/dispatch/WorkerThread.h"
#include "host/media/PixelBuffer.h"
#include "host/media/SampleBuffer.h"

namespace host::core {
namespace {

using namespace host::cmio;
using ::testing::ElementsAre;

// Each call makes a client with a fresh random identifier, and the queue keeps its frames, held
// requests and sequence numbers by that identifier.
ClientRef client() {
    return std::make_shared<const CMIOExtensionClient>(Uuid::random());
}

// Each call builds a new buffer, so the tests can tell frames apart by comparing references,
// although their contents and timing are the same.
media::SampleBufferRef sample() {
    return media::SampleBuffer::createForImageBuffer(
        media::PixelBuffer::create(media::pixelformat::bgra, 16, 16), true,
        media::VideoFormatDescription::create(media::pixelformat::bgra, 16, 16),
        media::SampleTimingInfo{media::Time::make(1, 30), media::Time::make(0, 30),
                                media::Time::invalid()});
}

// The consume queue in virtual time: its completions run only when the test drains the lane, so
// each step's answers are exact.
class ConsumeQueueTest : public ::testing::Test {
  protected:
    struct Answer {
        int request;
        media::SampleBufferRef sample;
        std::uint64_t sequence;
    };

    // Builds a completion that records which request it belongs to, so that the order of the
    // answers can be checked. It also insists on running on the lane, which makes it unfit for a
    // queue that answers on the pushing thread.
    ConsumeCompletion completion(int request) {
        return [this, request](media::SampleBufferRef s, std::uint64_t sequence, std::uint32_t,
                               bool, std::optional<Error>) {
            EXPECT_TRUE(lane->isCurrent());
            answers.push_back(Answer{request, std::move(s), sequence});
        };
    }
    std::vector<Answer> drained() {
        time->runUntilIdle();
        // The exchange leaves the list empty, so each call returns just the answers that arrived
        // since the last one.
        return std::exchange(answers, {});
    }

    // The order of these members matters. Virtual time is installed before the lane is created, so
    // that the lane runs on it, and the queue comes after the lane it refers to, so it is
    // destroyed first.
    std::shared_ptr<dispatch::VirtualTime> time = dispatch::VirtualTime::install();
    std::unique_ptr<CallLane> lane = std::make_unique<CallLane>("test.lane");
    ConsumeQueue queue{*lane};
    std::vector<Answer> answers;  // the test's thread only: it drains the lane

    ~ConsumeQueueTest() override {
        // The lane is stopped while virtual time is still installed. The members are destroyed
        // only after this body has finished.
        lane->stop();
        dispatch::VirtualTime::uninstall();
    }
};

TEST_F(ConsumeQueueTest, ARequestGetsTheNewestFrameAtOnceWithPerClientSequenceNumbers) {
    const ClientRef app = client();
    const ClientRef other = client();
    const media::SampleBufferRef old = sample();
    const media::SampleBufferRef newest = sample();
    // Two frames are pushed before any request. Just the newest is kept for the client, so request
    // 1 gets the second frame and the first is never handed out.
    queue.push(app->clientID(), old);
    queue.push(app->clientID(), newest);
    queue.push(other->clientID(), sample());
    queue.request(app, completion(1));
    queue.request(other, completion(2));
    EXPECT_TRUE(answers.empty());  // never on the caller's thread
    const auto got = drained();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sample, newest);
    EXPECT_EQ(got[0].sequence, 0u);
    EXPECT_NE(got[1].sample, nullptr);
    EXPECT_EQ(got[1].sequence, 0u);  // counted per client
    // The single request used up the waiting frame. The dropped older one does not come back in
    // its place.
    EXPECT_FALSE(queue.hasFrame(app->clientID()));

    queue.push(app->clientID(), sample());
    queue.request(app, completion(3));
    const auto again = drained();
    ASSERT_EQ(again.size(), 1u);
    // The count carries on from 0 to 1 for the second frame delivered to this client. The frame
    // that was dropped earlier did not use up a number.
    EXPECT_EQ(again[0].sequence, 1u);
}

TEST_F(ConsumeQueueTest, WithNoFrameTheRequestIsHeldUntilThePushAndANewerOneReplacesIt) {
    const ClientRef app = client();
    queue.request(app, completion(1));
    EXPECT_TRUE(drained().empty());
    EXPECT_TRUE(queue.hasHeldRequest(app->clientID()));
    queue.request(app, completion(2));  // replaces 1, answered with none later, first
    queue.request(app, completion(3));
    EXPECT_TRUE(drained().empty());  // the lane is not woken for the answers with none alone

    const media::SampleBufferRef frame = sample();
    // The push settles everything outstanding for the client: requests 1 and 2 are answered with
    // none, in the order they were made, and then 3 gets the frame. None of the replaced requests
    // uses a sequence number, so the frame still has 0.
    queue.push(app->clientID(), frame);
    auto got = drained();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].request, 1);
    EXPECT_EQ(got[0].sample, nullptr);
    EXPECT_EQ(got[1].request, 2);
    EXPECT_EQ(got[1].sample, nullptr);
    EXPECT_EQ(got[2].request, 3);
    EXPECT_EQ(got[2].sample, frame);
    EXPECT_EQ(got[2].sequence, 0u);
    EXPECT_FALSE(queue.hasFrame(app->clientID()));  // handed out, not kept as well

    // A silent client's replaced requests are answered a batch at a time.
    const std::size_t batch = ConsumeQueue::kSupersededBatch;
    // Request 3 has been answered, so nothing is held at the start. The first request of the loop
    // is held and each later one replaces the one before, leaving batch - 1 replaced, one too few
    // to wake the lane.
    for (std::size_t i = 0; i < batch; ++i) {
        queue.request(app, completion(static_cast<int>(10 + i)));
    }
    EXPECT_TRUE(drained().empty());  // one held, batch - 1 replaced
    // This replaces request 10 + batch - 1, the batch-th to be replaced, and so releases the whole
    // batch, 10 to 10 + batch - 1. The request made here becomes the held one and is not among the
    // answers.
    queue.request(app, completion(static_cast<int>(10 + batch)));
    got = drained();
    ASSERT_EQ(got.size(), batch);
    for (std::size_t i = 0; i < batch; ++i) {
        EXPECT_EQ(got[i].request, static_cast<int>(10 + i));
        EXPECT_EQ(got[i].sample, nullptr);
    }
    EXPECT_TRUE(queue.hasHeldRequest(app->clientID()));
}

TEST_F(ConsumeQueueTest, PushCompletionsOnThePushingThreadRunInPushItselfOutsideTheLock) {
    // A second queue on the same lane, differing only in where completions caused by a push run.
    // The lane is still needed for requests that find a frame waiting.
    ConsumeQueue here(*lane, ConsumeQueue::PushCompletions::onPushingThread);
    const ClientRef app = client();
    std::vector<int> order;
    auto onThisThread = [&](int request) -> ConsumeCompletion {
        // The thread is noted when the completion is made, and that is the thread that pushes
        // below, so a completion run anywhere else would fail the comparison.
        return [&, request, caller = std::this_thread::get_id()](media::SampleBufferRef s,
                                                                 std::uint64_t, std::uint32_t, bool,
                                                                 std::optional<Error>) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(s != nullptr, request == 2);
            // Outside the queue's lock: the queue may be called back.
            EXPECT_FALSE(here.hasHeldRequest(app->clientID()));
            order.push_back(request);
        };
    };
    here.request(app, onThisThread(1));
    here.request(app, onThisThread(2));  // replaces 1
    here.push(app->clientID(), sample());
    EXPECT_THAT(order, ElementsAre(1, 2));  // before push returned, the replaced one first
    // Nothing was posted to the lane as well, so no request is answered twice.
    EXPECT_TRUE(drained().empty());

    // A request that finds a frame waiting is still answered on the lane.
    here.push(app->clientID(), sample());
    here.request(app, completion(3));
    EXPECT_TRUE(answers.empty());
    const auto got = drained();
    ASSERT_EQ(got.size(), 1u);
    // The push above delivered sequence 0 to request 2, so this one is 1: both ways of answering
    // share one count per client.
    EXPECT_EQ(got[0].sequence, 1u);
}

TEST_F(ConsumeQueueTest, ALeavingClientAndAClearAnswerHeldRequestsWithNone) {
    const ClientRef app = client();
    const ClientRef other = client();
    queue.push(app->clientID(), sample());
    // Request 1 takes the waiting frame at once, so 2 finds none and is held. Removing the client
    // then answers the replaced 2 and the held 6 with none, in that order, behind the frame
    // already posted for 1.
    queue.request(app, completion(1));
    queue.request(app, completion(2));  // held
    queue.request(app, completion(6));  // replaces 2
    queue.removeClient(app->clientID());
    auto got = drained();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].request, 2);
    EXPECT_EQ(got[1].sample, nullptr);
    EXPECT_EQ(got[2].request, 6);
    EXPECT_EQ(got[2].sample, nullptr);

    queue.push(app->clientID(), sample());  // back again: counts from 0
    queue.request(app, completion(3));
    queue.request(other, completion(7));     // held, then replaced
    queue.request(other, completion(4));     // held
    queue.push(other->clientID(), nullptr);  // ignored
    got = drained();
    // Only request 3 is answered. Request 7 was replaced, but one replaced request does not wake
    // the lane, and the null frame does not count as a push that would answer 4.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequence, 0u);

    queue.push(app->clientID(), sample());
    // Clearing covers all clients at once: it drops the frame waiting for one and answers the
    // other's replaced and held requests, 7 before 4.
    queue.clear();
    got = drained();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].request, 7);
    EXPECT_EQ(got[1].request, 4);
    EXPECT_EQ(got[1].sample, nullptr);
    EXPECT_FALSE(queue.hasFrame(app->clientID()));

    // A request without a client has no identifier to be held under, so it is answered with none
    // instead of waiting for a frame that could never be pushed for it.
    queue.request(nullptr, completion(5));
    got = drained();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample, nullptr);
}

TEST_F(ConsumeQueueTest, AStoppedLaneReleasesCompletionsUnrun) {
    auto watched = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = watched;
    const ClientRef app = client();
    // The completion takes over the only strong reference, so the weak one expires exactly when
    // the completion itself is destroyed.
    queue.request(app, [keep = std::move(watched)](media::SampleBufferRef, std::uint64_t,
                                                   std::uint32_t, bool, std::optional<Error>) {
        ADD_FAILURE() << "ran after the lane stopped";
    });
    lane->stop();
    // Stopping the lane does not reach into the queue, which still holds the request. The push is
    // what takes it out, and the stopped lane then has to let it go.
    EXPECT_FALSE(watch.expired());
    queue.push(app->clientID(), sample());
    EXPECT_TRUE(drained().empty());
    EXPECT_TRUE(watch.expired());  // released, not kept for a lane that never runs
}

// No virtual time is installed here, so the lane runs on a real thread. That is why the shared
// results are guarded by a mutex and checked only after the flush.
TEST(CallLane, RunsCallsInOrderOnItsOwnThreadAndNothingAfterStop) {
    CallLane lane("test.lane");
    std::mutex lock;
    std::vector<int> ran;
    bool allOnLane = true;
    for (int i = 0; i < 100; ++i) {
        lane.post([&, i] {
            std::lock_guard guard(lock);
            ran.push_back(i);
            allOnLane = allOnLane && lane.isCurrent();
        });
    }
    // Returns once the calls posted before it have run, so all 100 entries must be there without
    // any further waiting.
    lane.flush();
    EXPECT_FALSE(lane.isCurrent());
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(ran.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
        }
        EXPECT_TRUE(allOnLane);
    }
    lane.stop();
    lane.stop();  // idempotent
    bool late = false;
    // The flag is captured by reference and needs no lock: the test passes only if this call never
    // runs.
    lane.post([&] { late = true; });
    lane.flush();  // returns: the call was released unrun
    EXPECT_FALSE(late);
}

TEST(WorkerThread, StopWakesASleepingBodyAndReturnsOnceItHasReturned) {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> returned{false};
    auto worker = std::make_unique<dispatch::WorkerThread>(
        "test.worker", dispatch::QualityOfService::unspecified,
        [&](const dispatch::StopFlag& stop) {
            std::unique_lock guard(lock);
            wake.wait(guard, [&] { return stop.requested(); });
            returned = true;
        },
        [&] {
            // Taking the mutex before notifying closes a gap. Without it the notice could fall
            // after the body had checked the stop flag but before it slept, and the body would
            // then sleep on with nobody left to wake it.
            std::lock_guard guard(lock);
            wake.notify_all();
        });
    EXPECT_FALSE(worker->isCurrent());
    worker->stop();
    // Read directly after stop() with no waiting, so stop() must not return until the body has
    // finished.
    EXPECT_TRUE(returned);
    worker->stop();  // idempotent
}

TEST(WorkerThread, StoppedFromItsOwnBodyItDetachesAndFinishes) {
    std::atomic<bool> finished{false};
    std::unique_ptr<dispatch::WorkerThread> worker;
    std::mutex lock;
    std::condition_variable started;
    bool ready = false;
    worker = std::make_unique<dispatch::WorkerThread>(
        "test.self", dispatch::QualityOfService::unspecified,
        [&](const dispatch::StopFlag& stop) {
            {
                // The thread may start before the assignment to the worker pointer is complete.
                // The body waits for ready, which is set only after that assignment, so it never
                // reads a half-assigned pointer.
                std::unique_lock guard(lock);
                started.wait(guard, [&] { return ready; });
            }
            EXPECT_TRUE(worker->isCurrent());
            // Destroying the worker here cannot join the thread, as a thread cannot join itself.
            // The stop flag is read on the next line, so it has to outlive the WorkerThread object
            // that is now gone.
            worker.reset();  // the owner's last reference drops on the worker itself
            EXPECT_TRUE(stop.requested());
            finished = true;
        },
        std::function<void()>{});
    {
        std::lock_guard guard(lock);
        ready = true;
    }
    started.notify_all();
    // A detached thread cannot be joined, so the test waits on the flag. The body sets it last,
    // after its final use of the test's locals, which must stay alive until then.
    while (!finished) {
        std::this_thread::yield();
    }
    EXPECT_EQ(worker, nullptr);
}

TEST(SourceCalls, AClientListChangeSendsBothNoticesAroundTheEdit) {
    const auto stream = CMIOExtensionStream::create("Input", Uuid::random(), StreamDirection::sink,
                                                    StreamClockType::hostTime, nullptr);
    const ClientRef a = client();
    const ClientRef b = client();
    // The list is filled before the observer is attached, so these two clients cause no notices of
    // their own.
    stream->replaceStreamingClients({a, b});
    std::vector<std::string> seen;
    const auto observation =
        stream->observeStreamingClients(ObservingOptions{.prior = true}, [&](ChangeNotice notice) {
            seen.push_back(
                std::string(notice == ChangeNotice::beforeChange ? "before " : "after ") +
                std::to_string(stream->streamingClients().size()));
        });
    std::vector<ClientRef> before;
    changeStreamingClients(stream, [&](std::vector<ClientRef>& clients) {
        // The copy is taken inside the edit, before the erase, so that comparing it with the final
        // list gives exactly the client removed, a.
        before = clients;
        clients.erase(clients.begin());
    });
    EXPECT_THAT(seen, ElementsAre("before 2", "after 1"));
    EXPECT_THAT(clientsThatLeft(before, stream->streamingClients()), ElementsAre(a->clientID()));
    // With no stream there is no list to edit, so the edit must not be called at all; it would
    // fail the test if it were.
    changeStreamingClients(nullptr, [](std::vector<ClientRef>&) { ADD_FAILURE(); });
}

TEST(SourceCalls, AnObjectWithoutASourceAnswersEmpty) {
    const auto stream = CMIOExtensionStream::create(
        "Output", Uuid::random(), StreamDirection::source, StreamClockType::hostTime, nullptr);
    // The stream exists but was created with a null source, while other calls here pass no object
    // at all. Both cases must come back as a failed or empty result rather than a crash.
    EXPECT_FALSE(startStream(stream).ok);
    EXPECT_FALSE(stopStream(nullptr).ok);
    EXPECT_FALSE(setStreamProperties(stream, {}, ErrorSlot::none).ok);
    EXPECT_FALSE(authorizedToStartStream(stream, client()));
    EXPECT_TRUE(formats(stream).empty());
    EXPECT_FALSE(connectClient(nullptr, client()).ok);
    EXPECT_FALSE(setDeviceProperties(nullptr, {}).ok);
}

}  // namespace
}  // namespace host::core
