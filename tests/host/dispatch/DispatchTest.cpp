/*
 * Tests serial queues and the timers that tick on them, first on real threads, then on virtual
 * time, then on real time again. A timer delivers its ticks as work on its queue, along a grid
 * fixed by its first deadline, so late or skipped ticks never shift the later ones. On virtual
 * time nothing runs until the test advances the clock or drains the queues, which allows exact
 * tick times; the real-time tests settle for bounds and wait on promises. Two pure functions, for
 * shared wakes and for converting seconds, are checked from tables and single values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "host/dispatch/QueueCore.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/TimerSource.h"
#include "host/dispatch/VirtualTime.h"
#include "host/media/HostClock.h"

namespace host::dispatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kT0 = 1'000'000'000;
// A 30th of a second is 33,333,333.3 ns. The fraction is dropped, so three frames come to
// 99,999,999 ns, one short of a tenth of a second.
constexpr std::uint64_t kFrameNs = 33'333'333;  // 1/30 s as the timers take it

TEST(SerialQueue, KeepsItsLabelAndQualityOfService) {
    const auto queue = SerialQueue::create("com.example.queue", QualityOfService::userInteractive);
    EXPECT_EQ(queue->label(), "com.example.queue");
    EXPECT_EQ(queue->qualityOfService(), QualityOfService::userInteractive);
}

TEST(SerialQueue, TasksFromManyThreadsRunOneAtATimeInEachSubmittersOrder) {
    const auto queue = SerialQueue::create("test.serial", QualityOfService::standard);
    constexpr int kThreads = 4;
    constexpr int kTasks = 500;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offQueue{false};
    std::vector<std::vector<int>> seen(kThreads);  // written only on the queue
    // Counts every task of every thread, 4 * 500 = 2000, so the wait below ends only after the
    // last of them has run.
    std::latch done(kThreads * kTasks);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all four have arrived, so that they submit at the same time
            // and their tasks really interleave.
            start.arrive_and_wait();
            for (int i = 0; i < kTasks; ++i) {
                queue->async([&, t, i] {
                    // The counter is 0 whenever no task is running, so any other previous value
                    // means that two tasks overlapped.
                    if (inFlight.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    if (!queue->isCurrent()) {
                        offQueue = true;
                    }
                    seen[static_cast<std::size_t>(t)].push_back(i);
                    inFlight.fetch_sub(1);
                    done.count_down();
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    done.wait();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
    std::promise<void> drained;
    // The latch opens inside the last task, before that task has returned. One more task can run
    // only after it, so once this one is through, the queue is finished with the earlier ones.
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seen[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) {
            // Tasks of different threads may mix freely, but those of one thread must appear as 0,
            // 1, 2 and so on without a gap.
            ASSERT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], i);
        }
    }
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, IsCurrentOnlyForItsOwnTasks) {
    const auto a = SerialQueue::create("test.a", QualityOfService::standard);
    const auto b = SerialQueue::create("test.b", QualityOfService::standard);
    std::promise<std::pair<bool, bool>> result;
    a->async([&] { result.set_value({a->isCurrent(), b->isCurrent()}); });
    EXPECT_EQ(result.get_future().get(), std::make_pair(true, false));
    EXPECT_FALSE(a->isCurrent());
}

TEST(SerialQueue, LastReferenceDroppedInItsOwnTaskIsSafe) {
    auto queue = SerialQueue::create("test.self", QualityOfService::standard);
    std::promise<void> released;
    std::promise<void> ran;
    // The task owns a reference to its own queue and waits at the gate until the test has dropped
    // the other one. Without the gate the task might let go first, and the last reference would
    // then be dropped on the test's thread instead.
    queue->async([held = queue, gate = released.get_future().share(), &ran]() mutable {
        gate.wait();
        held.reset();  // the last reference: the queue goes away on its own thread
        ran.set_value();
    });
    queue.reset();
    released.set_value();
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Queues and timers on virtual time: installed before the queue is made, removed after.
class VirtualTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        time = VirtualTime::install(kT0);
        queue = SerialQueue::create("test.device", QualityOfService::userInteractive);
    }
    void TearDown() override {
        // The queue goes first, while the virtual time it was made under is still installed.
        queue.reset();
        VirtualTime::uninstall();
    }

    // A resumed timer that records the host time of each tick.
    TimerSourceRef startTimer(std::uint64_t startNs, std::uint64_t intervalNs,
                              std::vector<std::uint64_t>& ticks) {
        auto timer = TimerSource::create(queue, /*strict=*/true);
        timer->schedule(startNs, intervalNs, 1'000'000);
        // The handler has a plain pointer to the queue and so does not keep it alive. The fixture
        // does that until TearDown, which runs after the timers local to a test are gone. The list
        // of ticks must likewise outlive the timer.
        timer->setEventHandler([&ticks, q = queue.get()] {
            EXPECT_TRUE(q->isCurrent());
            ticks.push_back(media::HostClock::nowNs());
        });
        timer->resume();
        return timer;
    }

    std::shared_ptr<VirtualTime> time;
    SerialQueueRef queue;
};

TEST_F(VirtualTimers, TasksRunOnlyWhenDrainedOnTheDrivingThread) {
    std::vector<int> order;
    queue->async([&] {
        order.push_back(1);
        // Task 2 is already waiting by the time this is submitted from inside task 1, so 3 goes
        // behind it and the order is 1, 2, 3.
        queue->async([&] { order.push_back(3); });  // submitted from a task, still drained
    });
    queue->async([&] { order.push_back(2); });
    EXPECT_THAT(order, IsEmpty());
    time->runUntilIdle();
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

TEST_F(VirtualTimers, FirstTickAtOnceThenOnAnExactGrid) {
    std::vector<std::uint64_t> ticks;
    const auto timer = startTimer(TimerSource::now, kFrameNs, ticks);
    EXPECT_TRUE(timer->isStrict());
    EXPECT_EQ(timer->intervalNs(), kFrameNs);
    EXPECT_EQ(timer->leewayNs(), 1'000'000u);
    time->runUntilIdle();
    EXPECT_THAT(ticks, ElementsAre(kT0));
    // Stops one nanosecond before the third interval ends, so that tick must still be missing. The
    // further nanosecond below then delivers it, which fixes the tick to the exact nanosecond.
    time->advanceBy(3 * kFrameNs - 1);
    EXPECT_THAT(ticks, ElementsAre(kT0, kT0 + kFrameNs, kT0 + 2 * kFrameNs));
    time->advanceBy(1);
    EXPECT_THAT(ticks, ElementsAre(kT0, kT0 + kFrameNs, kT0 + 2 * kFrameNs, kT0 + 3 * kFrameNs));
}

TEST_F(VirtualTimers, NoTickAfterCancel) {
    std::vector<std::uint64_t> ticks;
    const auto timer = startTimer(TimerSource::now, kFrameNs, ticks);
    time->advanceBy(kFrameNs);
    // One tick at the start and one a frame later.
    ASSERT_EQ(ticks.size(), 2u);
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    time->advanceBy(10 * kFrameNs);
    EXPECT_EQ(ticks.size(), 2u);
    timer->resume();  // a cancelled timer stays cancelled
    time->advanceBy(10 * kFrameNs);
    EXPECT_EQ(ticks.size(), 2u);
}

TEST_F(VirtualTimers, CancelFromInsideATickEndsIt) {
    int ticks = 0;
    auto timer = TimerSource::create(queue, true);
    timer->schedule(TimerSource::now, kFrameNs, 0);
    // The handler refers to its timer weakly. The timer owns the handler, so a strong reference
    // would form a cycle and keep both alive.
    std::weak_ptr<TimerSource> weak = timer;
    timer->setEventHandler([&ticks, weak] {
        if (++ticks == 3) {
            weak.lock()->cancel();
        }
    });
    timer->resume();
    // Long enough for 21 ticks, the first one at once and then 20 more, so a count of 3 can only
    // come from the cancel.
    time->advanceBy(20 * kFrameNs);
    EXPECT_EQ(ticks, 3);
}

TEST_F(VirtualTimers, CancelReleasesWhatTheHandlerHolds) {
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    auto timer = TimerSource::create(queue, true);
    timer->schedule(TimerSource::now, kFrameNs, 0);
    // The move leaves the handler as the only owner. The timer itself is still alive when the weak
    // reference is checked, so it is the cancel that must drop the handler.
    timer->setEventHandler([owner = std::move(owner)] { ++*owner; });
    timer->resume();
    time->runUntilIdle();
    timer->cancel();
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualTimers, ATimerNobodyHoldsStops) {
    std::vector<std::uint64_t> ticks;
    auto timer = startTimer(TimerSource::now, kFrameNs, ticks);
    time->runUntilIdle();
    ASSERT_EQ(ticks.size(), 1u);
    // Dropping the last reference has to work like a cancel. Had the queue kept the timer alive,
    // ten more ticks would follow.
    timer.reset();
    time->advanceBy(10 * kFrameNs);
    EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(VirtualTimers, ALateTickSkipsMissedTicksAndStaysOnTheGrid) {
    std::vector<std::uint64_t> ticks;
    // First deadline 2.5 frames in the past: one late tick now, then the grid of that deadline.
    const std::uint64_t start = kT0 - 2 * kFrameNs - kFrameNs / 2;
    // The start lies 83,333,332 ns before now, so two further grid points have also passed and are
    // not made up for. The next ones are start + 3 frames, 16,666,667 ns from now, and start + 4
    // frames, 50,000,000 ns from now. Both fall within the two frames advanced below.
    const auto timer = startTimer(start, kFrameNs, ticks);
    time->runUntilIdle();
    EXPECT_THAT(ticks, ElementsAre(kT0));
    time->advanceBy(2 * kFrameNs);
    EXPECT_THAT(ticks, ElementsAre(kT0, start + 3 * kFrameNs, start + 4 * kFrameNs));
}

TEST_F(VirtualTimers, SkippedTicksAreNotDeliveredAndTheGridHolds) {
    std::vector<std::uint64_t> ticks;
    const auto timer = startTimer(TimerSource::now, kFrameNs, ticks);
    time->runUntilIdle();
    timer->skipTicksBefore(kT0 + 3 * kFrameNs);  // a grid point: that tick stays
    time->advanceBy(3 * kFrameNs - 1);
    EXPECT_THAT(ticks, ElementsAre(kT0));
    time->advanceBy(1);
    EXPECT_THAT(ticks, ElementsAre(kT0, kT0 + 3 * kFrameNs));
    timer->skipTicksBefore(kT0 + 4 * kFrameNs + 1);  // just past one: the next tick goes too
    timer->skipTicksBefore(kT0);                     // earlier than the next tick: no effect
    // The clock goes from frame 3 to frame 5. The tick at frame 4 lies one nanosecond before the
    // limit and is dropped, while the one at frame 5 arrives on the old grid.
    time->advanceBy(2 * kFrameNs);
    EXPECT_THAT(ticks, ElementsAre(kT0, kT0 + 3 * kFrameNs, kT0 + 5 * kFrameNs));
}

TEST_F(VirtualTimers, TicksOfSeveralTimersRunInDeadlineOrder) {
    std::vector<int> order;
    auto every3 = TimerSource::create(queue, true);
    // The slower timer is created and resumed first, so an order that followed creation instead of
    // deadlines would show up as a leading 3.
    every3->schedule(kT0 + 3, 3, 0);
    every3->setEventHandler([&] { order.push_back(3); });
    auto every2 = TimerSource::create(queue, true);
    every2->schedule(kT0 + 2, 2, 0);
    every2->setEventHandler([&] { order.push_back(2); });
    every3->resume();
    every2->resume();
    time->advanceBy(6);  // deadlines 2, 3, 4, 6 and 6
    ASSERT_EQ(order.size(), 5u);
    // Only deadlines 2, 3 and 4 are compared. Both timers are due at 6, and which of them goes
    // first there is left open.
    EXPECT_THAT(std::vector<int>(order.begin(), order.begin() + 3), ElementsAre(2, 3, 2));
}

TEST(RealTimeDispatch, TimerTicksOnItsQueueAndStopsWhenCancelledInATick) {
    const auto queue = SerialQueue::create("test.realtime", QualityOfService::userInteractive);
    std::atomic<int> ticks{0};
    std::atomic<bool> offQueue{false};
    std::promise<void> fifth;
    auto timer = TimerSource::create(queue, true);
    timer->schedule(TimerSource::now, 2'000'000, 1'000'000);
    timer->setEventHandler([&, weak = std::weak_ptr<TimerSource>(timer)] {
        offQueue = offQueue || !queue->isCurrent();
        if (++ticks == 5) {
            // The cancel comes before the promise is fulfilled, so the timer is already cancelled
            // when the test's thread wakes up.
            weak.lock()->cancel();
            fifth.set_value();
        }
    });
    const std::uint64_t started = media::HostClock::nowNs();
    timer->resume();
    ASSERT_EQ(fifth.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Five ticks at 2 ms: at least the four intervals passed (a generous, one-sided bound).
    EXPECT_GE(media::HostClock::nowNs() - started, 4 * 2'000'000u);
    EXPECT_FALSE(offQueue);

    // Let a second timer tick a few times on the same queue: the cancelled one stays quiet.
    std::promise<void> more;
    std::atomic<int> other{0};
    // The second timer shares the queue with the cancelled one. Its five ticks prove that the
    // queue kept running, so a count still at 5 is not just the effect of a stalled queue.
    auto witness = TimerSource::create(queue, true);
    witness->schedule(TimerSource::now, 2'000'000, 1'000'000);
    witness->setEventHandler([&, weak = std::weak_ptr<TimerSource>(witness)] {
        if (++other == 5) {
            weak.lock()->cancel();  // on the queue: nothing runs after this tick
            more.set_value();
        }
    });
    witness->resume();
    ASSERT_EQ(more.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ticks.load(), 5);
}

TEST(RealTimeDispatch, RescheduledTimerWakesItsSleepingQueue) {
    // The queue may or may not be asleep when the new schedule comes; a few rounds make sure
    // that at least one finds it asleep until the old deadline, an hour away.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto queue = SerialQueue::create("test.reschedule", QualityOfService::standard);
        std::promise<void> ticked;
        auto timer = TimerSource::create(queue, true);
        timer->schedule(media::HostClock::nowNs() + 3'600'000'000'000, 1'000'000'000, 0);
        timer->setEventHandler([&ticked, weak = std::weak_ptr<TimerSource>(timer)] {
            weak.lock()->cancel();
            ticked.set_value();
        });
        timer->resume();
        std::promise<void> idle;
        // Once this task has run, the queue has nothing left to do but wait for the distant
        // deadline, which makes it likely to be asleep when the timer is rescheduled.
        queue->async([&] { idle.set_value(); });
        idle.get_future().wait();
        timer->schedule(TimerSource::now, 1'000'000'000, 0);
        // Five seconds is far less than the hour of the first schedule, so a tick in that time can
        // come only from the new one. If the sleeping queue were not woken, this wait would time
        // out.
        ASSERT_EQ(ticked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

TEST(Dispatch, TimersDueWithinEachOthersLeewayShareOneWake) {
    constexpr std::uint64_t ms = 1'000'000;
    struct Case {
        const char* name;
        std::vector<TimerDue> due;
        std::optional<std::uint64_t> wake;
    };
    // Each entry is a deadline and its leeway. The expected wake is the latest deadline that no
    // timer's deadline plus leeway forbids. With 10 ms + 2 ms and 11 ms + 1 ms the limit is 12 ms,
    // so both share a wake at 11 ms. With a third timer at 10 ms + 100 ns and a leeway of 100 ns,
    // the limit falls to 10 ms + 200 ns, and the 11 ms timer has to wait.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"one timer wakes at its deadline", {{10 * ms, 2 * ms}}, 10 * ms},
        {"a second inside the first's leeway joins it",
         {{10 * ms, 2 * ms}, {11 * ms, 1 * ms}},
         11 * ms},
        {"listed in any order", {{11 * ms, 1 * ms}, {10 * ms, 2 * ms}}, 11 * ms},
        {"at the leeway's very end", {{10 * ms, 2 * ms}, {12 * ms, 1 * ms}}, 12 * ms},
        {"a nanosecond past it waits for its own wake",
         {{10 * ms, 2 * ms}, {12 * ms + 1, 1 * ms}},
         10 * ms},
        {"the narrower leeway bounds the rest",
         {{10 * ms, 2 * ms}, {10 * ms + 100, 100}, {11 * ms, 1 * ms}},
         10 * ms + 100},
        {"no leeway: each deadline its own wake", {{10 * ms, 0}, {10 * ms + 1, 0}}, 10 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimerDue> due = c.due;
        EXPECT_EQ(coalescedWake(due), c.wake);
    }
}

TEST(Dispatch, NanosecondsFromSecondsTruncates) {
    EXPECT_EQ(nanosecondsFromSeconds(1.0 / 30), kFrameNs);
    // A 90th of a second is 11,111,111.1 ns, which is cut to a whole number and not rounded up.
    EXPECT_EQ(nanosecondsFromSeconds(1.0 / 90), 11'111'111u);
    EXPECT_EQ(nanosecondsFromSeconds(0), 0u);
    // Negative values and NaN have no unsigned counterpart, and converting them directly is
    // undefined in C++, so they have to be caught first and become 0.
    EXPECT_EQ(nanosecondsFromSeconds(-1), 0u);
    EXPECT_EQ(nanosecondsFromSeconds(std::numeric_limits<double>::quiet_NaN()), 0u);
}

}  // namespace
}  // namespace host::dispatch
