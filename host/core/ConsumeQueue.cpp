#include "host/core/ConsumeQueue.h"

namespace host::core {

ConsumeQueue::Entry& ConsumeQueue::entryLocked(const cmio::Uuid& clientID) {
    for (Entry& entry : entries_) {
        if (entry.clientID == clientID) {
            return entry;
        }
    }
    entries_.push_back(Entry{clientID, nullptr, 0, 0, std::nullopt});
    return entries_.back();
}

void ConsumeQueue::complete(cmio::ConsumeCompletion completion, SampleBufferRef sample,
                            std::uint64_t sequence) {
    completions_.post(
        [completion = std::move(completion), sample = std::move(sample), sequence]() mutable {
            completion(std::move(sample), sequence, 0, false, std::nullopt);
        });
}

void ConsumeQueue::push(const cmio::Uuid& clientID, SampleBufferRef sample) {
    std::optional<cmio::ConsumeCompletion> held;
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        Entry& entry = entryLocked(clientID);
        sequence = entry.nextSequence++;
        if (entry.held) {
            held = std::move(entry.held);
            entry.held.reset();
            entry.frame = nullptr;
        } else {
            entry.frame = sample;
            entry.frameSequence = sequence;
        }
    }
    if (held) {
        complete(std::move(*held), std::move(sample), sequence);
    }
}

void ConsumeQueue::request(const cmio::ClientRef& client, cmio::ConsumeCompletion completion) {
    if (!client) {
        complete(std::move(completion), nullptr, 0);
        return;
    }
    std::optional<cmio::ConsumeCompletion> older;
    SampleBufferRef frame;
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(lock_);
        Entry& entry = entryLocked(client->clientID());
        if (entry.frame) {
            frame = std::move(entry.frame);
            entry.frame = nullptr;
            sequence = entry.frameSequence;
        } else {
            older = std::move(entry.held);
            entry.held = std::move(completion);
        }
    }
    if (frame) {
        complete(std::move(completion), std::move(frame), sequence);
    }
    if (older) {
        complete(std::move(*older), nullptr, 0);
    }
}

void ConsumeQueue::removeClient(const cmio::Uuid& clientID) {
    std::optional<cmio::ConsumeCompletion> held;
    {
        std::lock_guard guard(lock_);
        std::erase_if(entries_, [&](Entry& entry) {
            if (entry.clientID == clientID) {
                held = std::move(entry.held);
                return true;
            }
            return false;
        });
    }
    if (held) {
        complete(std::move(*held), nullptr, 0);
    }
}

void ConsumeQueue::clear() {
    std::vector<Entry> entries;
    {
        std::lock_guard guard(lock_);
        entries.swap(entries_);
    }
    for (Entry& entry : entries) {
        if (entry.held) {
            complete(std::move(*entry.held), nullptr, 0);
        }
    }
}

}  // namespace host::core
