// The output's choice of buffer, against a model of PipeWire's recycling: a consumer keeps the
// last N frames, and a frame queued in a buffer that came back since the last queue never reaches
// it (PipeWire recycles that buffer once more from the link's io area).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <vector>

#include "backends/pipewire/BufferRing.h"

namespace {

using backends::pipewire::BufferRing;

struct Outcome {
    int lost = 0;
    std::size_t filled = 0;
    int dropped = 0;  // no buffer at all
};

// 300 frames to a consumer that keeps the last `keep`, with `buffers` buffers and a ring of `ring`.
Outcome consumerKeeping(unsigned keep, int buffers = 16, std::size_t ring = 2) {
    BufferRing<int> choice(static_cast<std::size_t>(buffers));
    for (int b = 0; b < buffers; ++b) {
        choice.returned(b, 0);
    }
    std::set<int> everQueued;
    std::deque<int> held;
    Outcome run;
    for (std::uint64_t frame = 0; frame < 300; ++frame) {
        const auto pick = choice.next(ring, frame);
        if (!pick.found) {
            ++run.dropped;
            continue;
        }
        const bool stale = everQueued.count(pick.buffer) != 0 && pick.backAt >= frame;
        everQueued.insert(pick.buffer);
        choice.sent(pick.buffer);
        if (stale) {
            ++run.lost;
            choice.returned(pick.buffer, frame + 1);  // recycled without reaching the consumer
            continue;
        }
        held.push_back(pick.buffer);
        if (held.size() > keep) {
            choice.returned(held.front(), frame + 1);  // in this frame's cycle
            held.pop_front();
        }
    }
    run.filled = choice.filled().size();
    return run;
}

TEST(BufferRing, AConsumerKeepingUpToFourFramesLosesNoneAndUsesNoMoreBuffersThanItNeeds) {
    struct Case {
        unsigned keep;
        std::size_t filled;  // the frames it keeps, the one just back, the one being filled
    };
    for (const Case c : {Case{0, 2}, Case{1, 3}, Case{2, 4}, Case{3, 5}, Case{4, 6}}) {
        SCOPED_TRACE(c.keep);
        const Outcome run = consumerKeeping(c.keep);
        EXPECT_EQ(run.lost, 0);
        EXPECT_EQ(run.dropped, 0);
        EXPECT_EQ(run.filled, c.filled);
    }
}

// PipeWire's V4L2 wrapper gives each buffer back as soon as its application dequeues it; the
// application keeps it a while more, and a frame that comes in a buffer it still keeps is lost.
TEST(BufferRing, ABufferWaitsTheFramesItIsToSettleForAWrapperWhoseApplicationKeepsIt) {
    struct Case {
        std::uint64_t settle;
        bool loses;
    };
    for (const Case c : {Case{1, true}, Case{6, true}, Case{8, false}}) {
        SCOPED_TRACE(c.settle);
        BufferRing<int> choice(16);
        for (int b = 0; b < 16; ++b) {
            choice.returned(b, 0);
        }
        constexpr std::uint64_t kAppKeeps = 7;  // frames after the wrapper gave it back
        std::vector<std::uint64_t> keptUntil(16, 0);
        int lost = 0;
        for (std::uint64_t frame = 0; frame < 300; ++frame) {
            const auto pick = choice.next(2, frame, c.settle);
            ASSERT_TRUE(pick.found);
            lost += keptUntil[static_cast<std::size_t>(pick.buffer)] > frame ? 1 : 0;
            keptUntil[static_cast<std::size_t>(pick.buffer)] = frame + 1 + kAppKeeps;
            choice.sent(pick.buffer);
            choice.returned(pick.buffer, frame + 1);
        }
        EXPECT_EQ(lost > 0, c.loses) << lost;
        EXPECT_LE(choice.filled().size(), c.settle + 2);
    }
}

TEST(BufferRing, WithTooFewBuffersAnUnsettledOneIsTakenRatherThanNone) {
    // Three buffers and a consumer keeping two: each frame can only go into the one just back.
    const Outcome run = consumerKeeping(2, 3);
    EXPECT_EQ(run.dropped, 0);
    EXPECT_GT(run.lost, 0);
}

TEST(BufferRing, TheRingsSettledBuffersComeFirstInTheOrderTheyCameBack) {
    BufferRing<int> choice;
    for (int b : {0, 1, 2}) {
        choice.returned(b, 0);
    }
    // Fill 0, 1 and 2 once: 2 lies beyond a ring of two.
    for (std::uint64_t q = 0; q < 3; ++q) {
        EXPECT_EQ(choice.next(2, q).buffer, static_cast<int>(q));
        choice.sent(static_cast<int>(q));
    }
    choice.returned(2, 1);
    choice.returned(1, 2);
    choice.returned(0, 3);
    // At 4 queued all have settled: the ring's, in the order they came back, then beyond it.
    auto first = choice.next(2, 4);
    EXPECT_EQ(first.buffer, 1);
    EXPECT_TRUE(first.inRing);
    EXPECT_EQ(choice.next(2, 4).buffer, 0);
    auto beyond = choice.next(2, 4);
    EXPECT_EQ(beyond.buffer, 2);
    EXPECT_FALSE(beyond.inRing);
    EXPECT_FALSE(choice.next(2, 4).found);

    // One back at the last queue waits while a settled one is there, and is put back as it was.
    choice.sent(0);
    choice.sent(1);
    choice.returned(0, 5);
    choice.returned(1, 4);
    const auto settled = choice.next(2, 5);
    EXPECT_EQ(settled.buffer, 1);
    choice.putBack(settled.buffer, settled.backAt);
    EXPECT_EQ(choice.next(2, 5).buffer, 1);
    EXPECT_EQ(choice.next(2, 5).buffer, 0);  // nothing else: the unsettled one
}

// A new link's first cycle can name a buffer its consumer never had (the last one the consumer
// before it gave back), and the stream hands that buffer back a second time.
TEST(BufferRing, ABufferHandedBackThatWasNeverSentIsIgnored) {
    BufferRing<int> choice;
    for (int b : {0, 1, 2}) {
        EXPECT_TRUE(choice.returned(b, 0));  // new to the ring
    }
    const auto sending = choice.next(2, 0);
    const auto filling = choice.next(2, 1);
    choice.sent(sending.buffer);
    struct Case {
        const char* what;
        int buffer;
        bool taken;
    };
    for (const Case c :
         {Case{"free", 2, false}, Case{"being filled", filling.buffer, false},
          Case{"sent", sending.buffer, true}, Case{"back already", sending.buffer, false}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(choice.returned(c.buffer, 1), c.taken);
    }
    // Each buffer is free once: the three frames go into three buffers, then none is left.
    choice.putBack(filling.buffer, filling.backAt);
    std::set<int> picked;
    for (int i = 0; i < 3; ++i) {
        const auto pick = choice.next(2, 2);
        ASSERT_TRUE(pick.found);
        picked.insert(pick.buffer);
    }
    EXPECT_EQ(picked.size(), 3u);
    EXPECT_FALSE(choice.next(2, 2).found);
}

TEST(BufferRing, AForgottenOrUnfilledBufferIsNoLongerCountedFilled) {
    BufferRing<int> choice;
    choice.returned(7, 0);
    choice.returned(8, 0);
    choice.next(2, 0);
    choice.next(2, 1);
    choice.sent(8);
    choice.returned(8, 2);
    EXPECT_EQ(choice.filled().size(), 2u);
    choice.unfill(8);
    EXPECT_TRUE(choice.isFree(8));
    EXPECT_EQ(choice.filled(), std::vector<int>{7});
    choice.forget(8);
    EXPECT_FALSE(choice.isFree(8));
    EXPECT_EQ(choice.freeCount(), 0u);
}

}  // namespace
