/*
 * Checks decideLinks as a function from a LinkSnapshot to a LinkActions, with no daemon and no
 * waiting, because the current time is itself a field of the snapshot. World builds the snapshot
 * through chained calls, a test then bends single fields, and decide() returns the actions to
 * compare. Nothing is fed back between calls, so whatever an earlier round would have left behind,
 * such as the holder's serial or a waiting node, has to be written into the snapshot by hand. The
 * cases cover which link holds the input, whose buffers are read, who is refused, who is linked
 * next and when to look again.
 */
#include "backends/pipewire/LinkPolicy.h"

#include <gtest/gtest.h>
#include <pipewire/link.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace backends::pipewire {
namespace {

using namespace std::chrono_literals;

// Lies far enough from the clock's epoch that the earlier times used below, down to t0 - 20s, stay
// positive.
const LinkClock::time_point t0 = LinkClock::time_point(100s);

// Producer p (1, 2, …) is client 10p with node 20p; its link into the input is link 30p, of
// serial 40p. Each is authorized, watched, driving and active unless a case says otherwise.
struct World {
    LinkSnapshot snapshot;

    // With buffers held and no link, the policy asks for a reconnect and offers no candidates, so
    // a test about linking producers has to clear buffersHeld first.
    World() {
        snapshot.now = t0;
        snapshot.buffersHeld = true;
        snapshot.buffersReadable = true;
    }
    static std::uint32_t client(int p) { return 100 + static_cast<std::uint32_t>(p); }
    static std::uint32_t node(int p) { return 200 + static_cast<std::uint32_t>(p); }
    static std::uint32_t link(int p) { return 300 + static_cast<std::uint32_t>(p); }
    static std::uint64_t serial(int p) { return 400 + static_cast<std::uint64_t>(p); }

    // Pass std::nullopt for a producer still undecided. An empty optional compares unequal to
    // authorized, so the flag after the verdict is then false, as it is for a refusal.
    World& producer(int p, std::optional<ProducerVerdict> verdict = ProducerVerdict::authorized) {
        snapshot.producers[client(p)] = {verdict, verdict == ProducerVerdict::authorized, false};
        LinkSnapshot::Node& n = snapshot.nodes[node(p)];
        n.serial = 500 + static_cast<std::uint64_t>(p);
        n.clientId = client(p);
        n.watched = true;
        n.driver = true;
        n.outputPorts = 1;
        n.buffersAnnounced = true;
        return *this;
    }
    // Adds only the link: without a matching producer() call its node stays unknown to the
    // snapshot, which some cases rely on. The serial follows p and not the order of the calls, so
    // linked(2).linked(1) puts serial 402 ahead of 401.
    World& linked(int p, int state = PW_LINK_STATE_ACTIVE) {
        snapshot.links.push_back({link(p), serial(p), node(p), state, false});
        return *this;
    }
    // Indexing creates a missing entry, so calling this for a producer that was never added makes
    // its node known, with default fields.
    LinkSnapshot::Node& nodeOf(int p) { return snapshot.nodes[node(p)]; }
    LinkActions decide() const { return decideLinks(snapshot); }
};

// Keeps the order of the take-downs, so comparisons against the result check order as well as
// content.
std::vector<std::uint32_t> takenDown(const LinkActions& actions) {
    std::vector<std::uint32_t> links;
    for (const auto& takeDown : actions.takeDowns) {
        links.push_back(takeDown.link);
    }
    return links;
}

TEST(LinkPolicy, OneLinkIntoTheInputAtATime) {
    struct Case {
        std::string name;
        World world;
        std::vector<std::uint32_t> takenDown;
        std::optional<std::uint32_t> credited;
        // Serial of the link expected to hold the input, 0 when none does.
        std::uint64_t holder;
    };
    // Link 302 comes first in the snapshot but has serial 402, so link 301 with serial 401 must
    // win: the serial decides, not the position.
    World two = World().producer(1).producer(2).linked(2).linked(1);
    World stale = World().producer(1).producer(2).linked(1).linked(2);
    stale.snapshot.buffersStale = true;
    stale.snapshot.buffersReadable = false;
    World goingFirst = World().producer(1).producer(2).linked(1).linked(2);
    // Link 301 has the lower serial but is on its way out, so 402 becomes the holder. Link 301 is
    // not taken down a second time, and nobody is credited while the buffers are unreadable.
    goingFirst.snapshot.links[0].removing = true;
    goingFirst.snapshot.buffersReadable = false;
    const std::vector<Case> cases = {
        {"one link holds and is read",
         World().producer(1).linked(1),
         {},
         World::client(1),
         World::serial(1)},
        {"the earlier serial holds, the later goes",
         two,
         {World::link(2)},
         World::client(1),
         World::serial(1)},
        {"buffers of no link: every link goes",
         stale,
         {World::link(1), World::link(2)},
         std::nullopt,
         0},
        {"a link already going does not hold", goingFirst, {}, std::nullopt, World::serial(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkActions actions = c.world.decide();
        EXPECT_EQ(takenDown(actions), c.takenDown);
        EXPECT_EQ(actions.credited, c.credited);
        EXPECT_EQ(actions.holderSerial, c.holder);
        // Holds for the stale case too: links that are still present, even if all are being taken
        // down, rule out a reconnect.
        EXPECT_FALSE(actions.reconnect);
    }
}

TEST(LinkPolicy, ALinkTakenDownLeavesItsWatchedProducerWaitingAndItsOwnLinkDropped) {
    World world = World().producer(1).producer(2).producer(3).linked(1).linked(2).linked(3);
    // Link 301 holds the input through its lower serial, so the take-downs are 302 and then 303,
    // and the indexes below refer to producers 2 and 3.
    world.nodeOf(2).linkAsked = true;  // the input linked it itself
    world.nodeOf(3).watched = false;   // linked by the session manager
    const LinkActions actions = world.decide();
    // Has to be an ASSERT, since the lines below index both entries.
    ASSERT_EQ(actions.takeDowns.size(), 2u);
    EXPECT_TRUE(actions.takeDowns[0].nodeWaits);
    EXPECT_TRUE(actions.takeDowns[0].ownLink);
    EXPECT_FALSE(actions.takeDowns[1].nodeWaits);
    EXPECT_FALSE(actions.takeDowns[1].ownLink);
    EXPECT_TRUE(actions.linkCandidates.empty()) << "the input is taken";
}

// A holder that may not be read still blocks the input: the later link of an authorized producer
// is taken down and not credited in its place. Only a definite refusal removes the holder's link;
// an undecided verdict or an unknown node just waits.
TEST(LinkPolicy, AnyUndecidedOrRefusedProducerKeepsTheInputFromReading) {
    struct Case {
        std::string name;
        World world;
        std::vector<std::uint32_t> refusedLinks;
        bool logNoClient;
    };
    // The troubled producer's link holds the input; an authorized producer's later link is
    // taken down.
    const auto holding = [](std::optional<ProducerVerdict> verdict) {
        return World().producer(1, verdict).producer(2).linked(1).linked(2);
    };
    World serverNode = World().producer(2).linked(1).linked(2);
    // Indexing creates node 201 with a serial and otherwise default fields. That makes it a known
    // node without a client, which is refused, unlike the absent node in unknownNode.
    serverNode.snapshot.nodes[World::node(1)].serial = 501;  // no client: the server's own
    World serverNodeLogged = serverNode;
    // An earlier log entry silences only logNoClient; the refusal and the removal are still
    // expected.
    serverNodeLogged.nodeOf(1).refusalLogged = true;
    World unknownNode = World().producer(2).linked(1).linked(2);  // node 201 not seen yet
    const std::vector<Case> cases = {
        {"undecided", holding(std::nullopt), {}, false},
        {"another user's", holding(ProducerVerdict::otherUser), {World::link(1)}, false},
        {"the server's own node, first time", serverNode, {World::link(1)}, true},
        {"the server's own node, logged before", serverNodeLogged, {World::link(1)}, false},
        {"a node not known yet", unknownNode, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkActions actions = c.world.decide();
        EXPECT_EQ(actions.credited, std::nullopt);
        // Link 301 never appears here, even when refused, because its removal is carried by the
        // refusal.
        EXPECT_EQ(takenDown(actions), std::vector<std::uint32_t>{World::link(2)});
        std::vector<std::uint32_t> refusedLinks;
        for (const auto& refusal : actions.refusals) {
            refusedLinks.push_back(refusal.link);
            EXPECT_EQ(refusal.logNoClient, c.logNoClient);
            EXPECT_TRUE(refusal.remove);
            EXPECT_FALSE(refusal.reason.empty());
        }
        // The checks inside the loop do not run when there are no refusals, so this comparison is
        // what catches a missing one.
        EXPECT_EQ(refusedLinks, c.refusedLinks);
    }
}

TEST(LinkPolicy, ARefusedLinkAlreadyGoingIsToldButNotRemovedAgain) {
    World world = World().producer(1, ProducerVerdict::noUser).linked(1);
    world.snapshot.links[0].removing = true;
    const LinkActions actions = world.decide();
    ASSERT_EQ(actions.refusals.size(), 1u);
    EXPECT_FALSE(actions.refusals[0].remove);
    // 501 is the node serial that World::producer gives producer 1, 500 + 1.
    EXPECT_EQ(actions.refusals[0].nodeSerial, 501u);
    EXPECT_EQ(actions.refusals[0].reason, verdictText(ProducerVerdict::noUser));
}

// Being on the list and being read are separate: a paused link loses its place on the list but
// stays credited, and a negotiating one is credited before it is listed.
TEST(LinkPolicy, TheClientListFollowsActiveLinksOfAuthorizedProducers) {
    struct Case {
        std::string name;
        int state;
        bool listedBefore;
        // Client id, and whether it joins (true) or leaves (false) the list.
        std::vector<std::pair<std::uint32_t, bool>> changes;
        bool credited;
    };
    const std::vector<Case> cases = {
        {"active joins", PW_LINK_STATE_ACTIVE, false, {{World::client(1), true}}, true},
        {"active and listed: no change", PW_LINK_STATE_ACTIVE, true, {}, true},
        {"paused leaves, still read",
         PW_LINK_STATE_PAUSED,
         true,
         {{World::client(1), false}},
         true},
        {"negotiating is read once it sends", PW_LINK_STATE_NEGOTIATING, false, {}, true},
        {"in error is not read", PW_LINK_STATE_ERROR, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = World().producer(1).linked(1, c.state);
        world.snapshot.producers[World::client(1)].listed = c.listedBefore;
        const LinkActions actions = world.decide();
        EXPECT_EQ(actions.listChanges, c.changes);
        EXPECT_EQ(actions.credited.has_value(), c.credited);
    }
}

TEST(LinkPolicy, NothingIsReadWhileTheBuffersMayNotBe) {
    World world = World().producer(1).linked(1);
    // The link is active and its producer authorized, so this flag alone withholds the credit.
    world.snapshot.buffersReadable = false;
    EXPECT_EQ(world.decide().credited, std::nullopt);
}

TEST(LinkPolicy, NoLinkLeftButBuffersHeldConnectsAfresh) {
    World world = World().producer(1);
    world.nodeOf(1).targetsInput = true;
    const LinkActions held = world.decide();
    EXPECT_TRUE(held.reconnect);
    EXPECT_TRUE(held.linkCandidates.empty()) << "nothing else applies";

    // The same producer becomes a candidate once no buffers are held, which shows that the
    // reconnect was what kept it back.
    world.snapshot.buffersHeld = false;
    const LinkActions free = world.decide();
    EXPECT_FALSE(free.reconnect);
    EXPECT_EQ(free.linkCandidates, std::vector<std::uint32_t>{World::node(1)});
}

TEST(LinkPolicy, TheInputLinksProducersThatNameItOnceAuthorizedAndSettled) {
    struct Case {
        std::string name;
        // Applied on top of a producer that would be linked: authorized, naming the input, with a
        // port and announced buffers, while the input is free.
        std::function<void(World&)> change;
        bool linked;
        std::optional<LinkClock::time_point> wakeAt;
    };
    // Without announced buffers, the time since the ports appeared decides. Ports seen at t0 -
    // producerSettleTime + 1ns settle at t0 + 1ns, which is the expected wakeAt; one nanosecond
    // earlier they count as settled at t0. The inner lambda copies the time because it runs after
    // portsAt has returned.
    const auto portsAt = [](LinkClock::time_point at) {
        return [at](World& w) {
            w.nodeOf(1).buffersAnnounced = false;
            w.nodeOf(1).portsSince = at;
        };
    };
    const std::vector<Case> cases = {
        {"names the input", [](World&) {}, true, std::nullopt},
        {"linked by the session manager", [](World& w) { w.nodeOf(1).autoconnect = true; }, false,
         std::nullopt},
        {"names nothing", [](World& w) { w.nodeOf(1).targetsInput = false; }, false, std::nullopt},
        {"waits for its turn, names nothing",
         [](World& w) {
             w.nodeOf(1).targetsInput = false;
             // Waiting stands in for naming the input, so a producer whose link was taken down can
             // get its turn later.
             w.nodeOf(1).waiting = true;
         },
         true, std::nullopt},
        {"no output ports", [](World& w) { w.nodeOf(1).outputPorts = 0; }, false, std::nullopt},
        {"a link asked for already", [](World& w) { w.nodeOf(1).linkAsked = true; }, false,
         std::nullopt},
        {"undecided", [](World& w) { w.snapshot.producers[World::client(1)].verdict.reset(); },
         false, std::nullopt},
        {"refused",
         [](World& w) {
             w.snapshot.producers[World::client(1)].verdict = ProducerVerdict::sandboxedWithoutApp;
         },
         false, std::nullopt},
        {"no buffers announced, no ports seen",
         [](World& w) {
             w.nodeOf(1).buffersAnnounced = false;
             // With no start time there is no moment at which settling would end, so no wake-up is
             // expected either.
             w.nodeOf(1).portsSince.reset();
         },
         false, std::nullopt},
        {"ports 1 ns short of settling", portsAt(t0 - producerSettleTime + 1ns), false, t0 + 1ns},
        {"ports exactly settled", portsAt(t0 - producerSettleTime), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = World().producer(1);
        world.snapshot.buffersHeld = false;
        world.nodeOf(1).targetsInput = true;
        // Must come after the defaults above, since some cases undo them.
        c.change(world);
        const LinkActions actions = world.decide();
        EXPECT_EQ(!actions.linkCandidates.empty(), c.linked);
        EXPECT_EQ(actions.wakeAt, c.wakeAt);
    }
}

TEST(LinkPolicy, AProducerThatYieldedIsLinkedAfterTheOthers) {
    World world = World().producer(1).producer(2).producer(3);
    world.snapshot.buffersHeld = false;
    for (int p : {1, 2, 3}) {
        world.nodeOf(p).waiting = true;
    }
    // All three wait, yet node 201 moves from first to last, giving 202, 203, 201.
    world.nodeOf(1).yielded = true;
    const std::vector<std::uint32_t> order = {World::node(2), World::node(3), World::node(1)};
    EXPECT_EQ(world.decide().linkCandidates, order);
}

TEST(LinkPolicy, ASilentHolderYieldsAfterASecondOnlyWhileAnotherWaits) {
    struct Case {
        std::string name;
        LinkClock::duration silentFor;
        bool anotherWaits;
        bool yields;
        std::optional<LinkClock::time_point> wakeAt;
    };
    const std::vector<Case> cases = {
        {"1 ns short", silentProducerYieldTime - 1ns, true, false, t0 + 1ns},
        {"exactly a second", silentProducerYieldTime, true, true, std::nullopt},
        {"long silent, nobody waits", 10s, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = World().producer(1).producer(2).linked(1);
        // Matches the serial of link 301, so the policy sees the same holder as before and keeps
        // holderSince.
        world.snapshot.holderSerial = World::serial(1);
        // Older than any lastBufferAt used here, so the last buffer is what the silence is
        // measured from. Silent for 1 ns less than the limit, the holder reaches it at t0 + 1ns,
        // the expected wakeAt.
        world.snapshot.holderSince = t0 - 20s;
        world.snapshot.lastBufferAt = t0 - c.silentFor;
        world.nodeOf(2).waiting = c.anotherWaits;
        const LinkActions actions = world.decide();
        EXPECT_EQ(actions.yielded.has_value(), c.yields);
        EXPECT_EQ(actions.wakeAt, c.wakeAt);
        // Yielding costs the holder its link, the only one in this world.
        EXPECT_EQ(takenDown(actions).size(), c.yields ? 1u : 0u);
        EXPECT_EQ(actions.holderSince, t0 - 20s) << "the same holder keeps its time";
    }
}

TEST(LinkPolicy, ANewHolderCountsItsSilenceFromNow) {
    World world = World().producer(1).producer(2).linked(1);
    // Differs from serial 401 of the link now present, so the holder counts as new and its time
    // starts at t0. The last buffer, 10 s old, must not be held against it: the silence runs from
    // t0 and the wake-up falls one full yield time later.
    world.snapshot.holderSerial = 999;  // another link held the input before
    world.snapshot.lastBufferAt = t0 - 10s;
    world.nodeOf(2).waiting = true;
    const LinkActions actions = world.decide();
    EXPECT_EQ(actions.holderSince, t0);
    EXPECT_FALSE(actions.yielded);
    EXPECT_EQ(actions.wakeAt, t0 + silentProducerYieldTime);
}

TEST(LinkPolicy, AProducerThatDoesNotDriveKeepsTheDaemonsClock) {
    struct Case {
        std::string name;
        bool driver;
        bool nodeKnown;
        bool follower;
    };
    const std::vector<Case> cases = {
        {"driving", true, true, false},
        {"following", false, true, true},
        {"node not known yet", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = World().producer(1).linked(1);
        world.nodeOf(1).driver = c.driver;
        if (!c.nodeKnown) {
            // Drops the node but keeps the link and the client, so the driver flag set above is
            // gone too. An unknown node has to count as a follower until it is seen to drive.
            world.snapshot.nodes.clear();
        }
        EXPECT_EQ(world.decide().followerLinked, c.follower);
    }
}

}  // namespace
}  // namespace backends::pipewire
