#pragma once

#include "backends/HostNames.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/cmio/CameraHost.h"
#include "host/cmio/Device.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/core/ConsumeQueue.h"
#include "host/core/SourceCalls.h"
#include "host/dispatch/Task.h"
#include "host/dispatch/WorkerThread.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/SampleBuffer.h"

namespace backends::inprocess {

// A client of the extension with the given identifier, or a fresh random one.
cmio::ClientRef makeClient(std::optional<cmio::Uuid> clientID = std::nullopt,
                           std::string name = {});

using CallResult = core::CallResult;
using ErrorSlot = core::ErrorSlot;

// One sample as a consumer received it.
struct ReceivedSample {
    media::SampleBufferRef sample;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTimeNs = 0;    // as the extension gave it
    std::uint64_t receivedAtNs = 0;  // host clock at delivery
};

// One report of a consumed buffer, as the extension gave it.
struct ScheduledOutputReport {
    cmio::StreamRef stream;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeNs = 0;
};

// One request for a client's next buffer.
struct ConsumeRequest {
    std::uint64_t id = 0;
    cmio::ClientRef client;
    std::uint64_t requestedAtNs = 0;
};

// How the host answers each consume request.
enum class ConsumeAnswer {
    newestQueued,  // as every backend does (host::core::ConsumeQueue): the newest queued frame,
                   // older ones dropped; with none, held until the next frame is queued
    nextQueued,    // the oldest frame queued for the client, each handed out once; none if none
    none,          // at once with no buffer
    hold,          // kept pending until the caller completes it
};

class InProcessHost;

// A video application reading the output stream. Made by InProcessHost::addConsumer; every
// operation is a host call run on a host thread, and may be called from any thread.
class Consumer {
  public:
    const cmio::ClientRef& client() const { return client_; }

    std::vector<cmio::StreamFormatRef> formats() const;
    cmio::CMIOExtensionStreamProperties properties(const cmio::PropertySet& keys) const;
    CallResult setProperties(const cmio::CMIOExtensionStreamProperties& properties,
                             ErrorSlot slot = ErrorSlot::given) const;
    CallResult setActiveFormatIndex(std::int64_t index) const;
    bool authorized() const;

    // As a host does: asks for authorization, then starts the stream; on success the consumer
    // joins the output stream's clients and receives every sample sent from then on.
    CallResult start();
    // Stops the stream; the consumer leaves the clients and receives no more samples.
    CallResult stop();
    bool isStarted() const;

    // Samples received while started, in order (none are kept when the host keeps no history).
    std::vector<ReceivedSample> receivedSamples() const;
    std::size_t receivedCount() const;
    void clearReceived();
    // Called with each received sample on the sending thread (the device queue); keep it short.
    void setSampleHandler(std::function<void(const ReceivedSample&)> handler);
    // Real time only: waits until receivedCount() reaches count; false on time-out.
    bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout) const;

    Consumer(std::weak_ptr<InProcessHost> host, cmio::ClientRef client, bool keepHistory);

  private:
    friend class InProcessHost;
    void deliver(const cmio::StreamRef& stream, const ReceivedSample& sample);

    // Fixed after construction.
    const std::weak_ptr<InProcessHost> host_;
    const cmio::ClientRef client_;
    const bool keepHistory_;

    mutable std::mutex lock_;
    mutable std::condition_variable received_;
    // Guarded by lock_.
    cmio::StreamRef startedOn_;
    std::vector<ReceivedSample> samples_;
    std::size_t receivedCount_ = 0;
    std::shared_ptr<std::function<void(const ReceivedSample&)>> handler_;
};

// A camera host inside the process, for tests and tools. It records what the extension hands
// it (provider, devices, streams, sent samples, consume requests, scheduled-output reports) and
// lets the caller play every other role: the host itself, consumers of the output stream and
// the companion app on the input stream.
//
// Sources are called only from host threads of its own (several, so races are real); a call
// made from elsewhere runs on a host thread while the caller waits for its result. Consume
// completions run on the host's completion lane (under virtual time, in the test's drains).
// Every operation may be called from any thread. stopService (and destruction) joins the host
// threads; pending consume requests are then dropped without being completed.
//
// The host side proper (the calls, the client-list changes, the consume queue) is host::core's;
// what this host adds is what tests need: the thread pool, consumer doubles, scripted refusals
// and answers, held requests and history.
class InProcessHost final : public cmio::CameraHost,
                            public std::enable_shared_from_this<InProcessHost> {
  public:
    struct Options {
        std::size_t hostThreads = 3;  // at least 2
        // Keep every received sample, request and report; tools running for hours keep counts
        // only. Kept samples hold their pixel buffers, so a pool with a maximum can run dry.
        bool keepHistory = true;
        // Lend the output stream buffers of this host's pools, one pool per format, so that
        // the device draws into the buffers the consumers get; off, the device sends buffers
        // of its own.
        bool lendOutputBuffers = true;
        // Buffers of each lending pool alive at once (lent or with consumers); none: no limit.
        std::optional<std::size_t> maximumLentBuffers = std::nullopt;
    };

    static std::shared_ptr<InProcessHost> create(Options options);
    static std::shared_ptr<InProcessHost> create() { return create(Options{}); }
    ~InProcessHost() override;
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    // While it lives, this host is the process's camera host; the one before comes back after.
    class [[nodiscard]] Installation {
      public:
        explicit Installation(std::shared_ptr<cmio::CameraHost> host);
        ~Installation();
        Installation(Installation&& other) noexcept;
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;
        Installation& operator=(Installation&&) = delete;

      private:
        std::shared_ptr<cmio::CameraHost> previous_;
        bool active_ = true;
    };
    Installation install();

    // --- The host ---

    // The next (or every) addDevice / addStream is refused with an error of this description.
    enum class Times { next, always };
    void rejectAddDevice(std::string localizedDescription, Times times = Times::next);
    void rejectAddStream(std::string localizedDescription, Times times = Times::next);
    void acceptEverything();
    static constexpr std::int64_t rejectionCode = -6750;
    // The matrix outputYCbCrMatrix answers from now on; BT.709 until set.
    void setOutputYCbCrMatrix(media::YCbCrMatrix matrix);

    cmio::ProviderRef provider() const;
    std::vector<cmio::DeviceRef> devices() const;
    std::vector<cmio::StreamRef> streams() const;
    bool serviceStarted() const;
    // The first added stream of direction source (sink); none before it is added.
    cmio::StreamRef outputStream() const;
    cmio::StreamRef inputStream() const;

    // Provider-level calls.
    CallResult connectClient(const cmio::ClientRef& client);
    void disconnectClient(const cmio::ClientRef& client);
    cmio::CMIOExtensionProviderProperties providerProperties(const cmio::PropertySet& keys);
    CallResult setProviderProperties(const cmio::CMIOExtensionProviderProperties& properties);
    cmio::PropertySet providerAvailableProperties();

    // Device-level calls, on the first added device.
    cmio::CMIOExtensionDeviceProperties deviceProperties(const cmio::PropertySet& keys);
    CallResult setDeviceProperties(const cmio::CMIOExtensionDeviceProperties& properties);
    cmio::PropertySet deviceAvailableProperties();

    // Stream-level calls on any stream; a stream without a source answers empty or false.
    std::vector<cmio::StreamFormatRef> formats(const cmio::StreamRef& stream);
    cmio::CMIOExtensionStreamProperties streamProperties(const cmio::StreamRef& stream,
                                                         const cmio::PropertySet& keys);
    CallResult setStreamProperties(const cmio::StreamRef& stream,
                                   const cmio::CMIOExtensionStreamProperties& properties,
                                   ErrorSlot slot = ErrorSlot::given);
    cmio::PropertySet streamAvailableProperties(const cmio::StreamRef& stream);
    bool authorizedToStartStream(const cmio::StreamRef& stream, const cmio::ClientRef& client);
    CallResult startStream(const cmio::StreamRef& stream);
    CallResult stopStream(const cmio::StreamRef& stream);

    // --- Host threads ---

    // Runs f on a host thread and returns its result; inline when already on one.
    template <typename F>
    std::invoke_result_t<F&> onHostThread(F f);
    // Runs the calls on host threads at once (the first ones released together) and waits for
    // all of them. From a host thread they run one after another instead.
    void runConcurrently(std::vector<std::function<void()>> calls);
    bool isHostThread() const;
    std::size_t hostThreadCount() const { return threads_.size(); }
    // Waits until the host threads are idle; under virtual time also drains the queues, again
    // and again until neither has work left.
    void settle();

    // --- Consumers of the output stream ---

    std::shared_ptr<Consumer> addConsumer(std::optional<cmio::Uuid> clientID = std::nullopt);
    std::size_t sentSampleCount() const;
    // What lendOutputBuffer answered so far.
    struct LendCounts {
        std::size_t lent = 0;
        std::size_t droppedNoBuffer = 0;  // the format's pool had none free
        std::size_t refused = 0;          // a format or size the output stream does not offer
    };
    LendCounts lendCounts() const;

    // --- The companion app on the input stream ---
    // Each change runs on a host thread: before notice, new list, after notice.

    void setInputClients(std::vector<cmio::ClientRef> clients);
    // Clients already streaming on the input stream when it is added, as after a restart of
    // the extension while the app streams: listed at once, with no notice.
    void setClientsAtStart(std::vector<cmio::ClientRef> clients);
    void joinInput(const cmio::ClientRef& client);
    void leaveInput(const cmio::Uuid& clientID);
    // The listed client with the replacement's identifier becomes the replacement object.
    void replaceInputClient(const cmio::ClientRef& replacement);
    // The steps of a change, one by one: for overlapping changes and unpaired notices.
    void willChangeInputClients();
    void replaceInputClients(std::vector<cmio::ClientRef> clients);
    void didChangeInputClients();
    std::vector<cmio::ClientRef> inputClients() const;
    CallResult startInputStream() { return startStream(inputStream()); }
    CallResult stopInputStream() { return stopStream(inputStream()); }

    // --- Consume requests ---

    void setConsumeAnswer(ConsumeAnswer answer);
    void queueFrame(const cmio::Uuid& clientID, media::SampleBufferRef sample);
    std::size_t queuedFrameCount(const cmio::Uuid& clientID) const;
    // Held requests not yet completed, oldest first.
    std::vector<ConsumeRequest> pendingRequests() const;
    // Completes a held request on a host thread and waits for the completion to return. Without
    // a sequence number, a buffer gets the client's next one. False when no such request waits.
    bool completeRequest(std::uint64_t id, media::SampleBufferRef sample,
                         std::optional<std::uint64_t> sequenceNumber = std::nullopt,
                         std::optional<cmio::Error> error = std::nullopt);
    // Real time only: waits until at least count requests are held; false on time-out.
    bool waitForPendingRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Every request made so far (kept with history only), and their number.
    std::vector<ConsumeRequest> consumeRequests() const;
    std::size_t consumeRequestCount() const;

    // --- Scheduled-output reports ---

    std::vector<ScheduledOutputReport> scheduledOutputs() const;
    std::size_t scheduledOutputCount() const;

    // --- What the extension calls (CameraHost) ---

    bool addDevice(const cmio::ProviderRef& provider, const cmio::DeviceRef& device,
                   cmio::Error* error) override;
    bool addStream(const cmio::DeviceRef& device, const cmio::StreamRef& stream,
                   cmio::Error* error) override;
    void startService(const cmio::ProviderRef& provider) override;
    // A buffer of the format's pool when the output stream offers that format and size;
    // dropped when the pool has none free or once stopped.
    cmio::OutputBufferLoan lendOutputBuffer(const cmio::StreamRef& stream,
                                            std::uint32_t pixelFormat, std::int64_t width,
                                            std::int64_t height) override;
    void sendSampleBuffer(const cmio::StreamRef& stream, const media::SampleBufferRef& sample,
                          std::uint32_t discontinuity, std::uint64_t hostTimeNs) override;
    void consumeSampleBuffer(const cmio::StreamRef& stream, const cmio::ClientRef& client,
                             cmio::ConsumeCompletion completion) override;
    void notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                      const cmio::CMIOExtensionScheduledOutput& output) override;
    media::YCbCrMatrix outputYCbCrMatrix() const override;
    // Joins the host threads and the completion lane (detaches the caller's own, on one of
    // them); a host call made afterwards is a fatal error.
    void stopService() override;

    // Use create().
    struct Key {};
    InProcessHost(Key, Options options);

  private:
    friend class Consumer;

    // The host threads' work list, shared with the threads so that one of them may outlive the
    // host when the host's last reference drops on it.
    struct Pool {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable idle;
        // Guarded by lock.
        std::deque<dispatch::Task> tasks;  // run in order of submission
        std::size_t running = 0;
        std::uint64_t submitted = 0;
    };
    static void workerLoop(Pool& pool, const dispatch::StopFlag& stop);

    struct Rejection {
        std::string description;
        Times times = Times::next;
    };
    struct Held {
        ConsumeRequest request;
        cmio::ConsumeCompletion completion;
    };
    struct UuidLess {
        bool operator()(const cmio::Uuid& a, const cmio::Uuid& b) const {
            return a.bytes < b.bytes;
        }
    };
    enum class Stage { running, stopped };

    void submit(dispatch::Task task);
    // Stops the process when a host call comes after stopService.
    void requireRunning() const;
    // The first added device, or none.
    cmio::DeviceRef firstDevice() const;
    // Answers one request on the completion lane.
    void answer(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                std::uint64_t sequenceNumber, bool moreBuffers, std::optional<cmio::Error> error);
    // Changes a stream's client list on a host thread, with both notices around it; the input
    // stream's clients that left lose their queued frames and held requests.
    void changeClients(const cmio::StreamRef& stream,
                       const std::function<void(std::vector<cmio::ClientRef>&)>& edit);
    // The next sequence number of the client. Requires lock_.
    std::uint64_t nextSequenceLocked(const cmio::Uuid& clientID);

    // Fixed after construction.
    const Options options_;
    const std::shared_ptr<Pool> pool_;
    std::vector<std::unique_ptr<dispatch::WorkerThread>> threads_;
    core::CallLane completions_;
    core::ConsumeQueue consumeQueue_;

    // Serializes runConcurrently, whose gates need every host thread at once.
    std::mutex concurrentLock_;

    // Serializes stopService, so that the threads are stopped once; stage_ is read without it.
    std::mutex stageLock_;
    std::atomic<Stage> stage_{Stage::running};

    mutable std::mutex lock_;
    mutable std::condition_variable requestsChanged_;
    // Guarded by lock_.
    std::optional<Rejection> deviceRejection_;
    std::optional<Rejection> streamRejection_;
    media::YCbCrMatrix outputMatrix_ = media::YCbCrMatrix::ituR709_2;
    cmio::ProviderRef provider_;
    std::vector<cmio::DeviceRef> devices_;
    std::vector<cmio::StreamRef> streams_;
    std::vector<cmio::ClientRef> clientsAtStart_;
    bool serviceStarted_ = false;
    std::vector<std::weak_ptr<Consumer>> consumers_;
    std::size_t sentSamples_ = 0;
    std::map<std::uint32_t, media::PixelBufferPoolRef> lendingPools_;  // by pixel format
    LendCounts lendCounts_;
    ConsumeAnswer consumeAnswer_ = ConsumeAnswer::newestQueued;
    // Frames for nextQueued answers; newestQueued ones are in consumeQueue_.
    std::map<cmio::Uuid, std::vector<media::SampleBufferRef>, UuidLess> queuedFrames_;
    std::map<cmio::Uuid, std::uint64_t, UuidLess> nextSequence_;
    std::uint64_t nextRequestId_ = 1;
    std::vector<Held> held_;
    std::vector<ConsumeRequest> requests_;
    std::size_t requestCount_ = 0;
    std::vector<ScheduledOutputReport> reports_;
    std::size_t reportCount_ = 0;
};

template <typename F>
std::invoke_result_t<F&> InProcessHost::onHostThread(F f) {
    using Result = std::invoke_result_t<F&>;
    if (isHostThread()) {
        return f();
    }
    requireRunning();
    std::packaged_task<Result()> task(std::move(f));
    std::future<Result> result = task.get_future();
    submit([&task] { task(); });
    return result.get();
}

}  // namespace backends::inprocess
