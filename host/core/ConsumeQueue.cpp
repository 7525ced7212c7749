#include "host/core/ConsumeQueue.h"

#include <utility>
#include <vector>

namespace host::core {

ConsumeQueue::ConsumeQueue(CallLane& completions) : completions_(completions) {}

ConsumeQueue::~ConsumeQueue() = default;

void ConsumeQueue::complete(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                            std::uint64_t sequenceNumber) {
    if (!completion) {
        return;
    }
    completions_.post(
        [completion = std::move(completion), sample = std::move(sample), sequenceNumber]() mutable {
            completion(std::move(sample), sequenceNumber, 0, false, std::nullopt);
            completion = nullptr;  // what it holds goes on the lane too
        });
}

void ConsumeQueue::push(const cmio::Uuid& clientID, media::SampleBufferRef sample) {
    if (!sample) {
        return;
    }
    cmio::ConsumeCompletion waiting;
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        Client& client = clients_[clientID];
        if (client.held) {
            waiting = std::move(client.held);
            client.held = nullptr;
            sequence = client.nextSequence++;
        } else {
            std::swap(client.frame, sample);  // the older frame is released below, unlocked
        }
    }
    if (waiting) {
        complete(std::move(waiting), std::move(sample), sequence);
    }
}

void ConsumeQueue::request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion) {
    if (!client) {
        complete(std::move(completion), nullptr, 0);
        return;
    }
    media::SampleBufferRef frame;
    std::uint64_t sequence = 0;
    cmio::ConsumeCompletion older;
    {
        std::lock_guard guard(lock_);
        Client& entry = clients_[client->clientID()];
        if (entry.frame) {
            frame = std::move(entry.frame);
            entry.frame = nullptr;
            sequence = entry.nextSequence++;
        } else {
            older = std::move(entry.held);
            entry.held = std::move(completion);
        }
    }
    if (frame) {
        complete(std::move(completion), std::move(frame), sequence);
    } else if (older) {
        complete(std::move(older), nullptr, 0);
    }
}

void ConsumeQueue::removeClient(const cmio::Uuid& clientID) {
    Client gone;
    {
        std::lock_guard guard(lock_);
        const auto found = clients_.find(clientID);
        if (found == clients_.end()) {
            return;
        }
        gone = std::move(found->second);
        clients_.erase(found);
    }
    complete(std::move(gone.held), nullptr, 0);
}

void ConsumeQueue::clear() {
    std::vector<cmio::ConsumeCompletion> held;
    std::vector<media::SampleBufferRef> frames;  // released below, unlocked
    {
        std::lock_guard guard(lock_);
        for (auto& entry : clients_) {
            Client& client = entry.second;
            if (client.held) {
                held.push_back(std::move(client.held));
                client.held = nullptr;
            }
            if (client.frame) {
                frames.push_back(std::move(client.frame));
                client.frame = nullptr;
            }
        }
    }
    for (auto& completion : held) {
        complete(std::move(completion), nullptr, 0);
    }
}

bool ConsumeQueue::hasFrame(const cmio::Uuid& clientID) const {
    std::lock_guard guard(lock_);
    const auto found = clients_.find(clientID);
    return found != clients_.end() && found->second.frame != nullptr;
}

bool ConsumeQueue::hasHeldRequest(const cmio::Uuid& clientID) const {
    std::lock_guard guard(lock_);
    const auto found = clients_.find(clientID);
    return found != clients_.end() && static_cast<bool>(found->second.held);
}

}  // namespace host::core
