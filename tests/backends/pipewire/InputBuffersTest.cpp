// Whose memory the input stream's buffers are, through the orders of links made and gone that the
// daemon can send: they are read only while the link they came with is the one link in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backends/pipewire/InputBuffers.h"

namespace {

using backends::pipewire::InputBuffers;
using Links = std::vector<std::uint64_t>;

// One event, the links standing after it and the two answers expected then. A taken step hands
// these same links to the buffers, so a take is judged against the links present at that moment.
struct Step {
    enum class Event { none, taken, dropped } event;
    Links links;  // the links into the input after the event
    // Never true together with stale. Both are false when nothing is held, and also when the
    // buffers' own link 7 stands beside 9: closed for now, but readable again once 9 goes.
    bool readable;
    bool stale;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(InputBuffers, AreReadOnlyWhileTheLinkTheyCameWithIsTheOnlyOne) {
    using E = Step::Event;
    // In the third case, buffers taken with {7} are closed at {7, 9} and stale at {9}. They stay
    // stale at {} too, until dropped clears them and a new take with {9} opens reading again.
    const Case cases[] = {
        {"no buffers: nothing to read, nothing to drop",
         {{E::none, {}, false, false}, {E::none, {7}, false, false}}},
        {"a second link comes and goes: closed while it stands",
         {{E::taken, {7}, true, false},
          {E::none, {7, 9}, false, false},
          {E::none, {7}, true, false}}},
        {"the buffers' link goes while another stays: never read again",
         {{E::taken, {7}, true, false},
          {E::none, {7, 9}, false, false},
          {E::none, {9}, false, true},
          {E::none, {}, false, true},
          {E::dropped, {9}, false, false},
          {E::taken, {9}, true, false}}},
        {"taken while two links stood: nobody can say whose they are",
         {{E::taken, {7, 9}, false, true},
          {E::none, {7}, false, true},
          {E::none, {9}, false, true}}},
        {"taken with no link known", {{E::taken, {}, false, true}, {E::none, {7}, false, true}}},
        {"let go with their link, taken again by the next",
         {{E::taken, {7}, true, false},
          {E::dropped, {}, false, false},
          {E::none, {9}, false, false},
          {E::taken, {9}, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh object that then lives through all its steps, so the order
        // of steps within a case matters.
        InputBuffers buffers;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // For Event::none neither call is made: only the links passed to the two queries below
            // have changed, and the answers must follow from them.
            if (step.event == E::taken) {
                buffers.taken(step.links);
            } else if (step.event == E::dropped) {
                buffers.dropped();
            }
            EXPECT_EQ(buffers.readable(step.links), step.readable);
            EXPECT_EQ(buffers.stale(step.links), step.stale);
        }
    }
}

}  // namespace
