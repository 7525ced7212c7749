/*
 * Follows which client feeds the sink and pulls its frames. While a client is connected, a timer
 * asks for a buffer on each tick; the completion arrives on a host thread and hops to the device
 * queue, where the frame is checked again before it is forwarded. The generation, raised with each
 * change of client, and the sink's epoch travel with every request, so a frame asked for before a
 * change is dropped.
 */
#include "device/DeviceSource.h"
#include "host/log/ExtensionLogger.h"

namespace device {

using host::log::Level;

void DeviceSource::updateSinkClient() {
    assertOnQueue();
    const std::vector<host::cmio::ClientRef> clients = streamSink->stream()->streamingClients();
    host::cmio::ClientRef choice;
    // The current client is kept while it is still listed, so a second app joining doesn't take
    // over.
    if (sinkClient) {
        for (const auto& client : clients) {
            if (client->clientID() == sinkClient->clientID()) {
                choice = client;
                break;
            }
        }
    }
    if (!choice && !clients.empty()) {
        choice = clients.front();
    }
    // Compares objects, not IDs: the same ID in a new client object counts as a change, raises the
    // generation and restarts the timer.
    if (choice == sinkClient) {
        return;  // the very same object, or none both
    }
    ++sinkGeneration;
    sinkClient = choice;
    if (sinkClient) {
        startConsumeTimer();
        host::log::extensionLogger().log(Level::standard, "App connected to sink");
    } else {
        if (consumeTimer) {
            consumeTimer->cancel();
        }
        consumeTimer = nullptr;
        host::log::extensionLogger().log(Level::standard, "App disconnected from sink");
    }
}

void DeviceSource::startConsumeTimer() {
    assertOnQueue();
    if (consumeTimer) {
        consumeTimer->cancel();
    }
    consumeTimer =
        startRepeatingTimer(consumeIntervalSeconds, consumeLeewayNs, &DeviceSource::consumeTick);
}

void DeviceSource::consumeTick() {
    assertOnQueue();
    const std::optional<std::uint64_t> epoch = streamSink->settledEpoch();
    if (!epoch) {
        return;  // a change of the client list is under way
    }
    updateSinkClient();
    if (!sinkClient) {
        return;
    }
    // Captured at the time of the request: a frame asked for in generation 3 that arrives in
    // generation 4 is dropped by acceptConsumedBuffer.
    const std::uint64_t generation = sinkGeneration;
    // The completion runs on a host thread: it touches nothing but the fixed queue.
    streamSink->stream()->consumeSampleBufferFromClient(
        sinkClient, [weakSelf = weak_from_this(), generation, e = *epoch](
                        host::media::SampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                        std::uint32_t, bool, std::optional<host::cmio::Error>) {
            const auto self = weakSelf.lock();
            if (!self || !sampleBuffer) {
                return;
            }
            self->queue->async(
                [self, sampleBuffer = std::move(sampleBuffer), sequenceNumber, generation, e] {
                    self->acceptConsumedBuffer(sampleBuffer, sequenceNumber, generation, e);
                });
        });
}

void DeviceSource::acceptConsumedBuffer(const host::media::SampleBufferRef& sampleBuffer,
                                        std::uint64_t sequenceNumber, std::uint64_t generation,
                                        std::uint64_t epoch) {
    assertOnQueue();
    updateSinkClient();
    if (!sinkClient || sinkGeneration != generation) {
        return;
    }
    // An unsettled epoch is empty and so never equals the captured one: a frame arriving in the
    // middle of a change is dropped too.
    if (streamSink->settledEpoch() != epoch) {
        return;
    }
    forwardAppFrame(sampleBuffer, sequenceNumber);
}

}  // namespace device
