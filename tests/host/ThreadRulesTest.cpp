// The thread rules' own checks: a serial part entered while another call is inside it.
#include <gtest/gtest.h>

#include "host/ThreadSafety.h"

namespace {

#ifndef NDEBUG
// A second call entering while the first is inside, as two threads would; clang's analysis
// refuses this at compile time where one function does it, so it is left unchecked here.
void overlap(const host::SerialUse& use) NO_THREAD_SAFETY_ANALYSIS {
    use.enter();
    use.enter();
}
#endif

TEST(SerialUse, CallsOneAfterAnotherPassAndOverlappingOnesFail) {
    const host::SerialUse deviceQueue;
    for (int call = 0; call < 3; ++call) {
        const host::SerialScope turn(deviceQueue);  // one at a time: nothing to report
    }
#ifdef NDEBUG
    GTEST_SKIP() << "the overlap is asserted only where assertions are";
#else
    EXPECT_DEATH(overlap(deviceQueue), "two calls of a serial part overlap");
#endif
}

}  // namespace
