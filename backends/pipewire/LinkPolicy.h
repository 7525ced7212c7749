#pragma once

#include "backends/HostNames.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/pipewire/ProducerAuthorization.h"

namespace backends::pipewire {

using LinkClock = std::chrono::steady_clock;

// A producer that the input links itself gets its format the moment the link is made, so the
// link waits until the producer has finished setting up its output: until one of its output
// ports lists its buffer requirements, which pipewiresink does once its pool is active, or,
// for producers that announce them only after a format, until this long after its ports
// appeared. pipewiresink 0.3.65 deadlocks when its format arrives while its pool activates
// (the pool's lock and its loop's are taken in opposite orders), and then never sends a frame.
constexpr std::chrono::milliseconds producerSettleTime{250};
// A producer holding the input that sends nothing for this long gives it to one that waits.
constexpr std::chrono::milliseconds silentProducerYieldTime{1000};
// Why a link whose producer node belongs to no client is refused.
constexpr std::string_view kNoClientConnection = "it belongs to no client connection";

// What the input knows, at one moment on the loop thread, of the links into it, the nodes that
// may produce for it and the client connections behind them.
struct LinkSnapshot {
    struct Link {
        std::uint32_t id = 0;
        std::uint64_t serial = 0;
        std::uint32_t outputNode = 0;
        int state = 0;          // pw_link_state
        bool removing = false;  // already asked to go
    };
    struct Node {
        std::uint64_t serial = 0;
        std::optional<std::uint32_t> clientId;  // none: the server's own node
        // A video producer whose node the input watches: one it may link itself.
        bool watched = false;
        bool targetsInput = false;  // names the input as its target.object
        bool autoconnect = false;   // the session manager links it
        bool driver = false;        // it drives the graph with its frames
        std::uint32_t outputPorts = 0;
        std::optional<LinkClock::time_point> portsSince;  // first seen with output ports
        bool buffersAnnounced = false;  // an output port lists its buffer requirements
        bool linkAsked = false;         // the input asked for a link to it that stands or comes
        bool waiting = false;           // its link was taken down while another held the input
        bool yielded = false;        // it held the input and sent nothing: linked after the others
        bool refusalLogged = false;  // its refusal for want of a client was logged
    };
    struct Producer {
        std::optional<ProducerVerdict> verdict;  // none until the server's info arrives
        bool hasClient = false;                  // its camera client is made (authorized)
        bool listed = false;                     // in the stream's client list, as last posted
    };

    LinkClock::time_point now{};
    std::vector<Link> links;                      // every link into the input
    std::map<std::uint32_t, Node> nodes;          // by node id
    std::map<std::uint32_t, Producer> producers;  // by client id
    std::uint64_t holderSerial = 0;               // the link that held the input, last time
    LinkClock::time_point holderSince{};
    LinkClock::time_point lastBufferAt{};  // when a producer last sent
    bool buffersHeld = false;              // the stream holds buffers
    bool buffersStale = false;     // they belong to no link into the input (InputBuffers::stale)
    bool buffersReadable = false;  // they may be read (InputBuffers::readable)
};

// What the input does about it, in this order.
struct LinkActions {
    // The link that holds the input now (0: none), and since when.
    std::uint64_t holderSerial = 0;
    LinkClock::time_point holderSince{};
    // The holder's node, silent for too long while another waits: it gives up the input.
    std::optional<std::uint32_t> yielded;
    // Links taken down because another holds the input.
    struct TakeDown {
        std::uint32_t link = 0;
        std::uint32_t node = 0;
        bool nodeWaits = false;  // linked again in turn
        bool ownLink = false;    // the input's own link: dropping its proxy removes it
    };
    std::vector<TakeDown> takeDowns;
    // No link left while the stream still holds buffers: it connects afresh, and nothing below
    // applies.
    bool reconnect = false;
    // Client connections bound for the server's verdict on them.
    std::vector<std::uint32_t> bindClients;
    // Nodes the input links itself, tried in turn until one link is made.
    std::vector<std::uint32_t> linkCandidates;
    // When to look again: a producer will have settled, or a holder will have been silent.
    std::optional<LinkClock::time_point> wakeAt;
    // Links whose producer is refused (only those whose node is known).
    struct Refusal {
        std::uint32_t link = 0;
        std::uint64_t nodeSerial = 0;
        std::string_view reason;
        bool logNoClient = false;  // first refusal of this node for want of a client: logged
        bool remove = false;       // not yet asked to go
    };
    std::vector<Refusal> refusals;
    // Producers joining (true) or leaving the stream's client list, by client id.
    std::vector<std::pair<std::uint32_t, bool>> listChanges;
    // A linked producer does not drive: the input keeps the daemon's clock.
    bool followerLinked = false;
    // The producer whose frames are read (by client id); none while any linked producer is
    // undecided or refused, or the buffers may not be read.
    std::optional<std::uint32_t> credited;
};

// The input's link policy: one link into the input at a time, the first unless it has been
// silent while another producer waits; refused producers unlinked; the producers that name the
// input as their target linked once authorized and settled. Pure; any thread.
LinkActions decideLinks(LinkSnapshot snapshot);

}  // namespace backends::pipewire
