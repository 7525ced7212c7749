// The output's buffers as frames take them, with plain numbers for PipeWire's buffers: loans
// and their spare, app frames, buffers taken back for good, returns, and memory let go.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "backends/pipewire/OutputBuffers.h"

namespace {

using Buffers = backends::pipewire::OutputBuffers<int>;
constexpr std::size_t kRing = 2;

// Buffers 1 to `count`, each with a page of memory, all just made.
std::unique_ptr<Buffers> made(int count, std::uint32_t quietFillsBeforeTrim = 90) {
    auto buffers = std::make_unique<Buffers>(16, quietFillsBeforeTrim);
    host::MutexLock guard(buffers->lock);
    for (int b = 1; b <= count; ++b) {
        auto memory = host::media::SharedMemory::create(4096, "output-buffers-test");
        buffers->memory[b] = std::make_shared<host::media::SharedMemory>(std::move(*memory));
        buffers->ring.returned(b, 0);
    }
    return buffers;
}

// Takes the next buffer as the node does for a loan.
int lend(Buffers& buffers, std::uint64_t* loan) {
    host::MutexLock guard(buffers.lock);
    const int buffer = buffers.next(kRing, 1).buffer;
    *loan = ++buffers.loans;
    buffers.busy = buffer;
    buffers.busyLoan = *loan;
    return buffer;
}

TEST(OutputBuffers, ALoanLetGoUnsentIsTheNextFrameBufferUnlessTheBuffersChangedMeanwhile) {
    struct Case {
        const char* what;
        bool sameLoan;
        bool buffersChanged;
        bool spareKept;
    };
    for (const Case c :
         {Case{"let go", true, false, true}, Case{"an older loan's release", false, false, false},
          Case{"after a buffer went for good", true, true, false}}) {
        SCOPED_TRACE(c.what);
        auto buffers = made(3);
        std::uint64_t loan = 0;
        const int lent = lend(*buffers, &loan);
        std::uint64_t generation = 0;
        {
            host::MutexLock guard(buffers->lock);
            generation = buffers->generation;
            if (c.buffersChanged) {
                buffers->forget(3);
            }
        }
        buffers->release(lent, c.sameLoan ? loan : loan - 1, /*keepAsSpare=*/true, generation);
        host::MutexLock guard(buffers->lock);
        EXPECT_EQ(buffers->spare == lent, c.spareKept);
        EXPECT_EQ(buffers->busy == 0, c.sameLoan);
        if (c.spareKept) {
            EXPECT_EQ(buffers->next(kRing, 1).buffer, lent);
            EXPECT_EQ(buffers->spare, 0);
        }
    }
}

TEST(OutputBuffers, AnAppFrameIsSentOrGivenBackOnceAndOnlyWhileTheBuffersAreTheSame) {
    struct Case {
        const char* what;
        bool sentFirst;
        bool buffersChanged;
        bool bufferFreeAfterRelease;
    };
    for (const Case c : {Case{"unsent", false, false, true},
                         Case{"unsent after a buffer went for good", false, true, false},
                         Case{"sent, then its image went", true, false, false}}) {
        SCOPED_TRACE(c.what);
        auto buffers = made(2);
        Buffers::AppFrame frame;
        {
            host::MutexLock guard(buffers->lock);
            const auto pick = buffers->next(kRing, 1);
            frame = {pick.buffer, buffers->generation, pick.backAt};
            if (c.buffersChanged) {
                buffers->forget(2);
            }
            if (c.sentFirst) {
                EXPECT_TRUE(buffers->claimAppFrame(frame));
            }
        }
        buffers->releaseAppFrame(frame);
        host::MutexLock guard(buffers->lock);
        EXPECT_EQ(buffers->ring.isFree(frame.buffer), c.bufferFreeAfterRelease);
        EXPECT_FALSE(buffers->claimAppFrame(frame)) << "sent or given back once";
    }
}

TEST(OutputBuffers, ABufferTakenBackForGoodLeavesNothingBehind) {
    auto buffers = made(3);
    host::MutexLock guard(buffers->lock);
    const auto first = buffers->next(kRing, 1);
    buffers->spare = first.buffer;
    const std::uint64_t before = buffers->generation;
    buffers->forget(first.buffer);
    EXPECT_EQ(buffers->generation, before + 1);
    EXPECT_EQ(buffers->spare, 0);
    EXPECT_EQ(buffers->memoryOf(first.buffer), nullptr);
    EXPECT_NE(buffers->memoryOf(2), nullptr);
}

TEST(OutputBuffers, ReturnsAreTakenAsTheRingAllowsAndTheRefusedOnesCounted) {
    auto buffers = made(3);
    host::MutexLock guard(buffers->lock);
    const int sent = buffers->next(kRing, 1).buffer;
    buffers->ring.sent(sent);
    // The stream hands back the buffer sent, then one the ring holds free already.
    std::deque<int> given{sent, 3};
    const auto dequeue = [&given] {
        if (given.empty()) {
            return 0;
        }
        const int next = given.front();
        given.pop_front();
        return next;
    };
    EXPECT_EQ(buffers->takeReturned(dequeue), 1u);
    EXPECT_TRUE(buffers->ring.isFree(sent));
    EXPECT_EQ(buffers->ring.freeCount(), 3u);
}

// A burst fills buffers beyond the ring; once frames fit in the ring again for long enough, the
// memory of those beyond it goes, unless a frame still holds it.
TEST(OutputBuffers, BuffersBeyondTheRingLetTheirMemoryGoOnceFramesFitAgain) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        auto buffers = made(4, /*quietFillsBeforeTrim=*/3);
        host::MutexLock guard(buffers->lock);
        // Three frames with none back: buffers 1, 2 and 3 filled; 3 lies beyond the ring.
        std::uint64_t queued = 0;
        for (int i = 0; i < 3; ++i) {
            buffers->ring.sent(buffers->next(kRing, 1).buffer);
            buffers->queued = ++queued;
        }
        ASSERT_EQ(buffers->ring.filled().size(), 3u);
        std::shared_ptr<host::media::SharedMemory> frame;
        if (held) {
            frame = buffers->memoryOf(3);
        }
        for (int b : {1, 2, 3}) {
            buffers->ring.returned(b, queued);
        }
        // Frames that each come back at once fit in the ring.
        for (int i = 0; i < 4; ++i) {
            buffers->queued = ++queued;
            const int buffer = buffers->next(kRing, 1).buffer;
            ASSERT_LE(buffer, 2);
            buffers->ring.sent(buffer);
            buffers->ring.returned(buffer, ++queued);
            buffers->queued = queued;
        }
        EXPECT_EQ(buffers->ring.filled().size(), held ? 3u : 2u);
    }
}

}  // namespace
