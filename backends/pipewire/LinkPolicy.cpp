#include "backends/pipewire/LinkPolicy.h"

#include <pipewire/link.h>

#include <algorithm>
#include <set>

namespace backends::pipewire {
namespace {

void wakeNoLaterThan(std::optional<LinkClock::time_point>& wakeAt, LinkClock::time_point at) {
    if (!wakeAt || at < *wakeAt) {
        wakeAt = at;
    }
}

// The first link into the input (by serial) that is not going, unless the buffers held belong
// to none of them: then every link goes.
const LinkSnapshot::Link* firstLink(const LinkSnapshot& snapshot) {
    if (snapshot.buffersStale) {
        return nullptr;
    }
    const LinkSnapshot::Link* first = nullptr;
    for (const auto& link : snapshot.links) {
        if (!link.removing && (first == nullptr || link.serial < first->serial)) {
            first = &link;
        }
    }
    return first;
}

// Whether the holder has been silent long enough to give the input to a producer that waits;
// when not yet, the time at which it will have been.
bool yieldsToWaiting(const LinkSnapshot& snapshot, const LinkSnapshot::Link& holder,
                     LinkClock::time_point holderSince, LinkActions& actions) {
    const bool someoneWaits =
        std::any_of(snapshot.nodes.begin(), snapshot.nodes.end(), [&](const auto& entry) {
            return entry.first != holder.outputNode && entry.second.waiting &&
                   !entry.second.yielded;
        });
    if (!someoneWaits) {
        return false;
    }
    // Silent since it took the input, or since its last buffer, whichever came later.
    const auto yieldAt = std::max(holderSince, snapshot.lastBufferAt) + silentProducerYieldTime;
    if (snapshot.now < yieldAt) {
        wakeNoLaterThan(actions.wakeAt, yieldAt);
        return false;
    }
    const auto node = snapshot.nodes.find(holder.outputNode);
    // Only a producer the input can link again later gives way.
    return node != snapshot.nodes.end() && node->second.watched;
}

// Takes down every link but the holder's; whether any link is in or asked for.
bool takeDownAllBut(LinkSnapshot& snapshot, const LinkSnapshot::Link* holder,
                    LinkActions& actions) {
    bool inputTaken = false;
    for (auto& link : snapshot.links) {
        inputTaken = true;
        if (&link == holder || link.removing) {
            continue;
        }
        link.removing = true;
        LinkActions::TakeDown takeDown{link.id, link.outputNode, false, false};
        const auto node = snapshot.nodes.find(link.outputNode);
        if (node != snapshot.nodes.end()) {
            takeDown.nodeWaits = node->second.watched;
            node->second.waiting = node->second.waiting || node->second.watched;
            takeDown.ownLink = node->second.linkAsked;
            node->second.linkAsked = false;
        }
        actions.takeDowns.push_back(takeDown);
    }
    // A link asked for whose global has not come yet.
    return inputTaken || std::any_of(snapshot.nodes.begin(), snapshot.nodes.end(),
                                     [](const auto& entry) { return entry.second.linkAsked; });
}

// Whether a producer the input links itself is ready for its link; when not, the time at which
// it will be taken to be.
bool settledToLink(const LinkSnapshot::Node& node, LinkClock::time_point now,
                   LinkActions& actions) {
    if (node.buffersAnnounced) {
        return true;
    }
    if (!node.portsSince) {
        return false;  // its node info brings the ports
    }
    const auto settledAt = *node.portsSince + producerSettleTime;
    if (now >= settledAt) {
        return true;
    }
    wakeNoLaterThan(actions.wakeAt, settledAt);
    return false;
}

// Producers that name the input as their target but leave linking to whoever reads them, and
// those waiting for their turn: linked once authorized and settled, never when refused. One
// that yielded for its silence comes last.
void chooseProducersToLink(const LinkSnapshot& snapshot, LinkActions& actions) {
    std::vector<std::uint32_t> order;
    for (const bool yielded : {false, true}) {
        for (const auto& [nodeId, node] : snapshot.nodes) {
            if (node.yielded == yielded) {
                order.push_back(nodeId);
            }
        }
    }
    for (const std::uint32_t nodeId : order) {
        const LinkSnapshot::Node& node = snapshot.nodes.at(nodeId);
        if (node.linkAsked || node.outputPorts == 0 || !node.clientId ||
            !(node.waiting || (!node.autoconnect && node.targetsInput))) {
            continue;
        }
        const bool linked =
            std::any_of(snapshot.links.begin(), snapshot.links.end(),
                        [&](const LinkSnapshot::Link& link) { return link.outputNode == nodeId; });
        const auto producer = snapshot.producers.find(*node.clientId);
        if (linked || producer == snapshot.producers.end()) {
            continue;
        }
        actions.bindClients.push_back(*node.clientId);
        if (producer->second.verdict == ProducerVerdict::authorized &&
            settledToLink(node, snapshot.now, actions)) {
            actions.linkCandidates.push_back(nodeId);
        }
    }
}

// The client list follows the producers with an active link; the first link's producer is
// credited, while nothing blocks reading and the buffers may be read.
void listAndCredit(const LinkSnapshot& snapshot, const std::set<std::uint32_t>& active,
                   std::optional<std::uint32_t> first, LinkActions& actions) {
    for (const auto& [clientId, producer] : snapshot.producers) {
        const bool listed = producer.hasClient && active.count(clientId) > 0;
        if (listed != producer.listed) {
            actions.listChanges.emplace_back(clientId, listed);
        }
    }
    if (first && snapshot.producers.at(*first).hasClient && snapshot.buffersReadable) {
        actions.credited = first;
    }
}

// What the links into the input say: which producers have an active link, which one linked
// first; any link whose producer is undecided or refused keeps the input from reading at all,
// and a refused one is unlinked.
void reviewLinks(LinkSnapshot& snapshot, LinkActions& actions) {
    std::set<std::uint32_t> active;
    bool blocked = false;
    const LinkSnapshot::Link* first = nullptr;
    std::optional<std::uint32_t> firstClient;
    for (auto& link : snapshot.links) {
        const auto node = snapshot.nodes.find(link.outputNode);
        const bool nodeKnown = node != snapshot.nodes.end();
        if (!link.removing) {
            actions.followerLinked = actions.followerLinked || !nodeKnown || !node->second.driver;
        }
        const auto producer = nodeKnown && node->second.clientId
                                  ? snapshot.producers.find(*node->second.clientId)
                                  : snapshot.producers.end();
        if (producer != snapshot.producers.end()) {
            actions.bindClients.push_back(producer->first);
        }
        const bool noClient = producer == snapshot.producers.end();
        const bool refused = noClient || (producer->second.verdict &&
                                          *producer->second.verdict != ProducerVerdict::authorized);
        if (refused) {
            blocked = true;
            if (!nodeKnown) {
                continue;  // its node is not known yet: wait for it, read nothing meanwhile
            }
            LinkActions::Refusal refusal{
                link.id, node->second.serial,
                noClient ? kNoClientConnection : verdictText(*producer->second.verdict),
                noClient && !node->second.refusalLogged, !link.removing};
            node->second.refusalLogged = node->second.refusalLogged || noClient;
            link.removing = true;
            actions.refusals.push_back(refusal);
            continue;
        }
        if (link.removing) {
            continue;  // taken down for a link that came first
        }
        if (!producer->second.verdict) {
            blocked = true;  // the server's info is on its way
            continue;
        }
        if (link.state == PW_LINK_STATE_ACTIVE) {
            active.insert(producer->first);
        }
        if (link.state >= PW_LINK_STATE_INIT && (first == nullptr || link.serial < first->serial)) {
            first = &link;
            firstClient = producer->first;
        }
    }
    listAndCredit(snapshot, active, blocked ? std::nullopt : firstClient, actions);
}

}  // namespace

LinkActions decideLinks(LinkSnapshot snapshot) {
    LinkActions actions;
    // One link into the input at a time: only the buffers of the link they came with are read
    // (InputBuffers), so a later producer would stall. Later links are taken down and their
    // producers linked, in turn, once the input is free again (all links gone, so the next one
    // brings buffers of its own).
    const LinkSnapshot::Link* holder = firstLink(snapshot);
    actions.holderSerial = holder != nullptr ? holder->serial : 0;
    actions.holderSince = actions.holderSerial == snapshot.holderSerial && holder != nullptr
                              ? snapshot.holderSince
                              : snapshot.now;
    // A holder that has sent nothing for a while yields to a producer waiting for the input: it
    // waits in turn, behind those that send.
    if (holder != nullptr && yieldsToWaiting(snapshot, *holder, actions.holderSince, actions)) {
        actions.yielded = holder->outputNode;
        snapshot.nodes[holder->outputNode].yielded = true;
        holder = nullptr;
    }
    const bool inputTaken = takeDownAllBut(snapshot, holder, actions);
    if (!inputTaken && snapshot.buffersHeld) {
        actions.reconnect = true;
        return actions;
    }
    if (!inputTaken) {
        chooseProducersToLink(snapshot, actions);
    }
    reviewLinks(snapshot, actions);
    return actions;
}

}  // namespace backends::pipewire
