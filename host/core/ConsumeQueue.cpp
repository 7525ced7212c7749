/*
 * Pairs frames with consume requests, client by client: whichever side arrives first waits in the
 * map, and the other side's arrival completes the pair. Each public call that changes the map does
 * so under the lock, moves what it must answer or release into locals, and acts on these after
 * unlocking. Answers then go through complete to the lane, or through answer directly when a push
 * is set to run them itself.
 */
#include "host/core/ConsumeQueue.h"

#include <utility>
#include <vector>

namespace host::core {

// The lane is kept by reference, so it must outlive the queue.
ConsumeQueue::ConsumeQueue(CallLane& completions, PushCompletions pushCompletions)
    : completions_(completions), pushCompletions_(pushCompletions) {}

ConsumeQueue::~ConsumeQueue() = default;

void ConsumeQueue::answer(std::vector<cmio::ConsumeCompletion>& unanswered,
                          cmio::ConsumeCompletion& completion, media::SampleBufferRef sample,
                          std::uint64_t sequenceNumber) {
    for (auto& older : unanswered) {
        if (older) {
            older(nullptr, 0, 0, false, std::nullopt);
            older = nullptr;  // what it holds goes where it ran
        }
    }
    if (completion) {
        completion(std::move(sample), sequenceNumber, 0, false, std::nullopt);
        completion = nullptr;
    }
}

void ConsumeQueue::complete(std::vector<cmio::ConsumeCompletion> unanswered,
                            cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                            std::uint64_t sequenceNumber) {
    // Callers may pass nothing to answer, as request does when it has merely held a completion;
    // the lane's thread is then not woken.
    if (unanswered.empty() && !completion) {
        return;
    }
    // The task owns all it needs and does not capture this, so it can still run after the queue is
    // gone. It is mutable because answer empties the captured completions.
    completions_.post([unanswered = std::move(unanswered), completion = std::move(completion),
                       sample = std::move(sample), sequenceNumber]() mutable {
        answer(unanswered, completion, std::move(sample), sequenceNumber);
    });
}

void ConsumeQueue::complete(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                            std::uint64_t sequenceNumber) {
    complete({}, std::move(completion), std::move(sample), sequenceNumber);
}

void ConsumeQueue::push(const cmio::Uuid& clientID, media::SampleBufferRef sample) {
    if (!sample) {
        return;
    }
    cmio::ConsumeCompletion waiting;
    std::vector<cmio::ConsumeCompletion> superseded;
    std::uint64_t sequence = 0;
    {
        host::MutexLock guard(lock_);
        Client& client = clients_[clientID];
        if (client.held) {
            waiting = std::move(client.held);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly;
            // otherwise the next push or request could take it for a held request.
            client.held = nullptr;
            superseded = std::exchange(client.superseded, {});
            sequence = client.nextSequence++;
        } else {
            // No sequence number is used here, so overwritten frames leave no gap: push A, push B,
            // then a first request gets B with number 0.
            std::swap(client.frame, sample);  // the older frame is released below, unlocked
        }
    }
    if (!waiting) {
        return;
    }
    if (pushCompletions_ == PushCompletions::onPushingThread) {
        // The lock is free by now, so a completion may call request again from inside this call.
        answer(superseded, waiting, std::move(sample), sequence);
    } else {
        complete(std::move(superseded), std::move(waiting), std::move(sample), sequence);
    }
}

void ConsumeQueue::request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion) {
    if (!client) {
        complete(std::move(completion), nullptr, 0);
        return;
    }
    media::SampleBufferRef frame;
    std::uint64_t sequence = 0;
    std::vector<cmio::ConsumeCompletion> superseded;
    {
        host::MutexLock guard(lock_);
        Client& entry = clients_[client->clientID()];
        if (entry.frame) {
            // With a frame waiting nothing is held, so nothing was replaced either.
            frame = std::move(entry.frame);
            entry.frame = nullptr;
            sequence = entry.nextSequence++;
        } else {
            if (entry.held) {
                // The first request is held and the next 31 replace one each; the 33rd brings the
                // list to 32, which is sent off as one post while the 33rd stays held.
                entry.superseded.push_back(std::move(entry.held));
                if (entry.superseded.size() >= kSupersededBatch) {
                    superseded = std::exchange(entry.superseded, {});
                }
            }
            entry.held = std::move(completion);
        }
    }
    if (frame) {
        complete(std::move(completion), std::move(frame), sequence);
    } else {
        complete(std::move(superseded), nullptr, nullptr, 0);
    }
}

void ConsumeQueue::removeClient(const cmio::Uuid& clientID) {
    // Declared outside the locked block so that the client's frame is released after unlocking.
    Client gone;
    {
        host::MutexLock guard(lock_);
        const auto found = clients_.find(clientID);
        if (found == clients_.end()) {
            return;
        }
        gone = std::move(found->second);
        clients_.erase(found);
    }
    complete(std::move(gone.superseded), std::move(gone.held), nullptr, 0);
}

// Entries are emptied but not erased, which is what preserves nextSequence. All clients' answers
// share a single post.
void ConsumeQueue::clear() {
    std::vector<cmio::ConsumeCompletion> unanswered;  // each client's oldest first
    std::vector<media::SampleBufferRef> frames;       // released below, unlocked
    {
        host::MutexLock guard(lock_);
        for (auto& entry : clients_) {
            Client& client = entry.second;
            for (auto& older : client.superseded) {
                unanswered.push_back(std::move(older));
            }
            client.superseded.clear();
            if (client.held) {
                unanswered.push_back(std::move(client.held));
                client.held = nullptr;
            }
            if (client.frame) {
                frames.push_back(std::move(client.frame));
                client.frame = nullptr;
            }
        }
    }
    complete(std::move(unanswered), nullptr, nullptr, 0);
}

bool ConsumeQueue::hasFrame(const cmio::Uuid& clientID) const {
    host::MutexLock guard(lock_);
    // Uses find because indexing the map would create an entry for an unknown client. The result
    // may be outdated once the lock is released.
    const auto found = clients_.find(clientID);
    return found != clients_.end() && found->second.frame != nullptr;
}

bool ConsumeQueue::hasHeldRequest(const cmio::Uuid& clientID) const {
    host::MutexLock guard(lock_);
    const auto found = clients_.find(clientID);
    return found != clients_.end() && static_cast<bool>(found->second.held);
}

}  // namespace host::core
