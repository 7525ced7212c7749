/*
 * Plays the camera host inside the current process: it calls the extension's sources from its own
 * thread pool and records what the extension hands back. A call from another thread becomes a task
 * that the pool runs while the caller waits; a call already on a host thread runs inline. Samples
 * go from sendSampleBuffer to the living consumers, and each keeps those of the stream it started.
 * Consume requests are answered as scripted: by the consume queue, from frames queued per client,
 * with no buffer, or later through completeRequest. The host's records share lock_, which is
 * released before a call goes to a source or a consumer.
 */
#include "backends/inprocess/InProcessHost.h"

#include <algorithm>
#include <latch>

#include "host/dispatch/VirtualTime.h"
#include "host/log/Fatal.h"
#include "host/media/HostClock.h"

namespace backends::inprocess {

namespace {

// Gives the refusals made by this host and its consumers one domain and one code, so only the
// description tells them apart.
cmio::Error rejection(std::string description) {
    return cmio::Error{cmio::osStatusErrorDomain, InProcessHost::rejectionCode,
                       std::move(description)};
}

}  // namespace

cmio::ClientRef makeClient(std::optional<cmio::Uuid> clientID, std::string name) {
    return std::make_shared<const cmio::CMIOExtensionClient>(
        clientID.value_or(cmio::Uuid::random()), 0, std::move(name));
}

// Consumer

Consumer::Consumer(std::weak_ptr<InProcessHost> host, cmio::ClientRef client, bool keepHistory)
    : host_(std::move(host)), client_(std::move(client)), keepHistory_(keepHistory) {}

// The consumer holds the host weakly, so each operation first locks the reference, which also
// keeps the host alive for the length of the call. With the host gone, the answer is an empty
// list.
std::vector<cmio::StreamFormatRef> Consumer::formats() const {
    const auto host = host_.lock();
    return host ? host->formats(host->outputStream()) : std::vector<cmio::StreamFormatRef>{};
}

cmio::CMIOExtensionStreamProperties Consumer::properties(const cmio::PropertySet& keys) const {
    const auto host = host_.lock();
    return host ? host->streamProperties(host->outputStream(), keys)
                : cmio::CMIOExtensionStreamProperties{};
}

CallResult Consumer::setProperties(const cmio::CMIOExtensionStreamProperties& properties,
                                   ErrorSlot slot) const {
    const auto host = host_.lock();
    return host ? host->setStreamProperties(host->outputStream(), properties, slot) : CallResult{};
}

// Sends a property set in which only the active format index has been assigned, through the same
// path as any other property change.
CallResult Consumer::setActiveFormatIndex(std::int64_t index) const {
    cmio::CMIOExtensionStreamProperties properties;
    properties.setActiveFormatIndex(index);
    return setProperties(properties);
}

bool Consumer::authorized() const {
    const auto host = host_.lock();
    return host && host->authorizedToStartStream(host->outputStream(), client_);
}

// Asks for authorization and then starts the stream, each as a separate host call. Nothing in the
// consumer changes unless the start succeeds, so a refused start leaves an earlier one in force.
CallResult Consumer::start() {
    const auto host = host_.lock();
    const cmio::StreamRef stream = host ? host->outputStream() : nullptr;
    if (!stream) {
        return CallResult{false, rejection("No output stream")};
    }
    if (!host->authorizedToStartStream(stream, client_)) {
        return CallResult{false, rejection("Not authorized to start the stream")};
    }
    CallResult result = host->startStream(stream);
    if (result.ok) {
        {
            // Delivery begins here: deliver compares each sample's stream with startedOn_, so a
            // sample sent before this assignment, even from within the start call itself, is not
            // recorded.
            std::lock_guard guard(lock_);
            startedOn_ = stream;
        }
        host->changeClients(stream, [this](std::vector<cmio::ClientRef>& clients) {
            // A second start without a stop in between must not list the client twice, so the
            // identifier is looked up before it is added.
            const bool listed = std::any_of(clients.begin(), clients.end(), [this](const auto& c) {
                return c->clientID() == client_->clientID();
            });
            if (!listed) {
                clients.push_back(client_);
            }
        });
    }
    return result;
}

CallResult Consumer::stop() {
    const auto host = host_.lock();
    const cmio::StreamRef stream = host ? host->outputStream() : nullptr;
    if (!stream) {
        return CallResult{false, rejection("No output stream")};
    }
    CallResult result = host->stopStream(stream);
    if (result.ok) {
        {
            // Cleared before the client list changes, so samples sent while the notices run are
            // already ignored. After a failed stop the consumer stays started and listed.
            std::lock_guard guard(lock_);
            startedOn_ = nullptr;
        }
        host->changeClients(stream, [this](std::vector<cmio::ClientRef>& clients) {
            std::erase_if(clients,
                          [this](const auto& c) { return c->clientID() == client_->clientID(); });
        });
    }
    return result;
}

bool Consumer::isStarted() const {
    std::lock_guard guard(lock_);
    return startedOn_ != nullptr;
}

std::vector<ReceivedSample> Consumer::receivedSamples() const {
    std::lock_guard guard(lock_);
    return samples_;
}

// Counts samples whether or not they are kept, so it can exceed the size of receivedSamples() when
// the host keeps no history.
std::size_t Consumer::receivedCount() const {
    std::lock_guard guard(lock_);
    return receivedCount_;
}

// Resets the count with the history, so waitForSamples counts from here: after 5 samples and a
// clear, waiting for 3 needs 3 new ones.
void Consumer::clearReceived() {
    std::lock_guard guard(lock_);
    samples_.clear();
    receivedCount_ = 0;
}

void Consumer::setSampleHandler(std::function<void(const ReceivedSample&)> handler) {
    // The handler is held through a shared pointer so that deliver can take its own reference
    // under the lock and call it afterwards. Replacing the handler during a call therefore leaves
    // the running one alive. An empty function is accepted and turns the calls off.
    auto shared = std::make_shared<std::function<void(const ReceivedSample&)>>(std::move(handler));
    std::lock_guard guard(lock_);
    handler_ = std::move(shared);
}

bool Consumer::waitForSamples(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The condition is tested before any waiting, so a count already reached returns true at once,
    // as does a count of 0.
    return received_.wait_for(guard, timeout, [&] { return receivedCount_ >= count; });
}

// Runs on the thread that sends the sample, for every living consumer, started or not; the stream
// comparison below does the filtering.
void Consumer::deliver(const cmio::StreamRef& stream, const ReceivedSample& sample) {
    std::shared_ptr<std::function<void(const ReceivedSample&)>> handler;
    {
        std::lock_guard guard(lock_);
        if (startedOn_ != stream) {
            return;
        }
        ++receivedCount_;
        if (keepHistory_) {
            samples_.push_back(sample);
        }
        // Copied so that the handler runs without lock_. It may then call receivedCount(),
        // clearReceived() or stop() on this consumer, which take the same non-recursive mutex.
        handler = handler_;
    }
    received_.notify_all();
    if (handler && *handler) {
        (*handler)(sample);
    }
}

// InProcessHost: construction and host threads

InProcessHost::InProcessHost(Key, Options options)
    : options_(options),
      pool_(std::make_shared<Pool>()),
      completions_("host.completions"),
      consumeQueue_(completions_) {
    // A request for 0 or 1 threads still gives 2, so that two source calls can overlap.
    const std::size_t count = std::max<std::size_t>(2, options.hostThreads);
    threads_.reserve(count);
    Pool* pool = pool_.get();
    for (std::size_t i = 0; i < count; ++i) {
        // The body holds the pool, so that a thread detached by its own task finds it alive.
        threads_.push_back(std::make_unique<dispatch::WorkerThread>(
            "host." + std::to_string(i), dispatch::QualityOfService::unspecified,
            [shared = pool_](const dispatch::StopFlag& stop) { workerLoop(*shared, stop); },
            [pool] {
                // Taking the lock before notifying closes a gap: a worker that has just found
                // nothing to do is either already asleep and hears the wake, or has yet to test
                // the stop flag and sees it set.
                std::lock_guard guard(pool->lock);
                pool->wake.notify_all();
            }));
    }
}

std::shared_ptr<InProcessHost> InProcessHost::create(Options options) {
    return std::make_shared<InProcessHost>(Key{}, options);
}

// Harmless after an explicit stopService, which returns early the second time.
InProcessHost::~InProcessHost() {
    stopService();
}

void InProcessHost::stopService() {
    std::lock_guard guard(stageLock_);
    if (stage_.load() == Stage::stopped) {
        return;
    }
    // Set before anything is torn down, so that sends, loans and consume requests arriving from
    // now on turn away at their own check of the stage.
    stage_.store(Stage::stopped);
    for (auto& thread : threads_) {
        thread->stop();
    }
    completions_.stop();
    consumeQueue_.clear();  // the lane is stopped: held requests are released unrun
    // Swapped out under lock_ but destroyed only when this function returns. Releasing a
    // completion can run destructors of whatever it holds, and those must not run with lock_
    // taken.
    std::vector<Held> held;
    {
        std::lock_guard requests(lock_);
        held.swap(held_);
    }
    requestsChanged_.notify_all();
    std::lock_guard tasks(pool_->lock);
    pool_->tasks.clear();
    // No worker may be left to signal idleness, so a thread waiting in settle is woken here to
    // test its condition again.
    pool_->idle.notify_all();
}

// onHostThread checks this before it submits, because a task queued after the workers have gone
// would never run and its caller would wait without end. A call made on a host thread runs inline
// and does not reach the check.
void InProcessHost::requireRunning() const {
    if (stage_.load() == Stage::stopped) {
        log::fatal("InProcessHost called after stopService");
    }
}

void InProcessHost::workerLoop(Pool& pool, const dispatch::StopFlag& stop) {
    std::unique_lock guard(pool.lock);
    for (;;) {
        // Stop is tested first after waking, so a stopping worker leaves even when tasks are still
        // queued.
        pool.wake.wait(guard, [&] { return stop.requested() || !pool.tasks.empty(); });
        if (stop.requested()) {
            return;  // what is left is released by stopService
        }
        dispatch::Task task = std::move(pool.tasks.front());
        pool.tasks.pop_front();
        // Raised under the same lock that removed the task. Otherwise settle could see an empty
        // queue and nothing running while this task is still about to start.
        ++pool.running;
        guard.unlock();
        task();
        task.reset();  // what the task holds goes before the host counts as idle
        guard.lock();
        --pool.running;
        if (pool.tasks.empty() && pool.running == 0) {
            pool.idle.notify_all();
        }
    }
}

void InProcessHost::submit(dispatch::Task task) {
    {
        std::lock_guard guard(pool_->lock);
        pool_->tasks.push_back(std::move(task));
        // Only ever grows; settle compares two readings of it to learn whether work arrived in
        // between, even if that work has already finished.
        ++pool_->submitted;
    }
    pool_->wake.notify_one();
}

// The completion lane counts as a host thread, so a host call made from inside a completion runs
// inline instead of waiting for the pool. The thread list is fixed after construction and is read
// without a lock.
bool InProcessHost::isHostThread() const {
    if (completions_.isCurrent()) {
        return true;
    }
    return std::any_of(threads_.begin(), threads_.end(),
                       [](const auto& thread) { return thread->isCurrent(); });
}

void InProcessHost::runConcurrently(std::vector<std::function<void()>> calls) {
    // A host thread that waited here would occupy one of the threads the gate needs, so the calls
    // run one by one on it instead.
    if (isHostThread()) {
        for (auto& call : calls) {
            call();
        }
        return;
    }
    if (calls.empty()) {
        return;
    }
    // Two batches at once could block each other: with 3 threads, one batch might hold 2 at its
    // gate and the other 1, and neither gate would open.
    std::lock_guard serial(concurrentLock_);
    // Only as many calls as there are threads can wait at the gate together. With 5 calls and 3
    // threads, the first 3 are released at the same moment and the other 2 run as threads become
    // free; a gate of 5 would never open.
    const auto gated = static_cast<std::ptrdiff_t>(std::min(calls.size(), threads_.size()));
    std::latch gate(gated);
    std::latch done(static_cast<std::ptrdiff_t>(calls.size()));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The task refers to the calls and both latches on this stack frame. That holds because
        // done.wait() returns only after every call has counted down.
        submit([&, i] {
            if (static_cast<std::ptrdiff_t>(i) < gated) {
                gate.arrive_and_wait();
            }
            calls[i]();
            done.count_down();
        });
    }
    done.wait();
}

void InProcessHost::settle() {
    if (isHostThread()) {
        // The calling thread's own task would count as running, so the wait for an idle pool could
        // not end.
        log::fatal("InProcessHost::settle called on a host thread");
    }
    for (;;) {
        // Each round waits for an idle pool, drains the completion work, then checks whether that
        // work gave the pool more. If submitted was 7 before the drain and is 8 after it, another
        // round is needed; if it is still 7, both sides are quiet.
        std::uint64_t before = 0;
        {
            std::unique_lock guard(pool_->lock);
            pool_->idle.wait(guard, [&] { return pool_->tasks.empty() && pool_->running == 0; });
            before = pool_->submitted;
        }
        // In real time the lane has a thread of its own and flush waits for it. Under virtual time
        // the drain below runs the completions instead.
        if (!dispatch::VirtualTime::isInstalled()) {
            completions_.flush();
            std::lock_guard guard(pool_->lock);
            if (pool_->submitted == before) {
                return;
            }
            continue;
        }
        dispatch::VirtualTime().runUntilIdle();
        std::lock_guard guard(pool_->lock);
        if (pool_->submitted == before) {
            return;
        }
    }
}

InProcessHost::Installation InProcessHost::install() {
    // Needs a host owned by a shared pointer, as create() makes it. The installation shares that
    // ownership through the process-wide host.
    return Installation(shared_from_this());
}

// The current host is read in the initializer list, before the body replaces it. Nested
// installations must end in reverse order, since each one puts back the host it found.
InProcessHost::Installation::Installation(std::shared_ptr<cmio::CameraHost> host)
    : previous_(cmio::currentCameraHost()) {
    cmio::installCameraHost(std::move(host));
}

// The moved-from object becomes inactive, so only the last holder restores the previous host.
InProcessHost::Installation::Installation(Installation&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

InProcessHost::Installation::~Installation() {
    if (active_) {
        cmio::installCameraHost(std::move(previous_));
    }
}

// The host

void InProcessHost::rejectAddDevice(std::string localizedDescription, Times times) {
    std::lock_guard guard(lock_);
    // Replaces a refusal set earlier. With Times::next it is used up by the first refused call;
    // with Times::always it stays until acceptEverything.
    deviceRejection_ = Rejection{std::move(localizedDescription), times};
}

void InProcessHost::rejectAddStream(std::string localizedDescription, Times times) {
    std::lock_guard guard(lock_);
    streamRejection_ = Rejection{std::move(localizedDescription), times};
}

void InProcessHost::acceptEverything() {
    std::lock_guard guard(lock_);
    deviceRejection_.reset();
    streamRejection_.reset();
}

void InProcessHost::setOutputYCbCrMatrix(media::YCbCrMatrix matrix) {
    std::lock_guard guard(lock_);
    outputMatrix_ = matrix;
}

cmio::ProviderRef InProcessHost::provider() const {
    std::lock_guard guard(lock_);
    return provider_;
}

// Returns a copy taken under lock_, so the caller can go through it while further devices are
// added.
std::vector<cmio::DeviceRef> InProcessHost::devices() const {
    std::lock_guard guard(lock_);
    return devices_;
}

std::vector<cmio::StreamRef> InProcessHost::streams() const {
    std::lock_guard guard(lock_);
    return streams_;
}

bool InProcessHost::serviceStarted() const {
    std::lock_guard guard(lock_);
    return serviceStarted_;
}

// Goes through the streams in the order they were added, so with several sources the earliest one
// stands for the output.
cmio::StreamRef InProcessHost::outputStream() const {
    std::lock_guard guard(lock_);
    for (const auto& stream : streams_) {
        if (stream->direction() == cmio::StreamDirection::source) {
            return stream;
        }
    }
    return nullptr;
}

cmio::StreamRef InProcessHost::inputStream() const {
    std::lock_guard guard(lock_);
    for (const auto& stream : streams_) {
        if (stream->direction() == cmio::StreamDirection::sink) {
            return stream;
        }
    }
    return nullptr;
}

cmio::DeviceRef InProcessHost::firstDevice() const {
    std::lock_guard guard(lock_);
    return devices_.empty() ? nullptr : devices_.front();
}

// Provider, device and stream calls, each on a host thread

CallResult InProcessHost::connectClient(const cmio::ClientRef& client) {
    // The provider is read on the calling thread, and lock_ is free again before the task runs.
    // The source may therefore call back into this host, for example to add a device. The captured
    // references stay valid because the caller waits for the result.
    return onHostThread(
        [&, provider = provider()] { return core::connectClient(provider, client); });
}

void InProcessHost::disconnectClient(const cmio::ClientRef& client) {
    onHostThread([&, provider = provider()] { core::disconnectClient(provider, client); });
}

cmio::CMIOExtensionProviderProperties InProcessHost::providerProperties(
    const cmio::PropertySet& keys) {
    return onHostThread(
        [&, provider = provider()] { return core::providerProperties(provider, keys); });
}

CallResult InProcessHost::setProviderProperties(
    const cmio::CMIOExtensionProviderProperties& properties) {
    return onHostThread(
        [&, provider = provider()] { return core::setProviderProperties(provider, properties); });
}

cmio::PropertySet InProcessHost::providerAvailableProperties() {
    return onHostThread(
        [provider = provider()] { return core::providerAvailableProperties(provider); });
}

cmio::CMIOExtensionDeviceProperties InProcessHost::deviceProperties(const cmio::PropertySet& keys) {
    // The first device is looked up when the call is made, so a device added while the task waits
    // does not change the target.
    return onHostThread(
        [&, device = firstDevice()] { return core::deviceProperties(device, keys); });
}

CallResult InProcessHost::setDeviceProperties(
    const cmio::CMIOExtensionDeviceProperties& properties) {
    return onHostThread(
        [&, device = firstDevice()] { return core::setDeviceProperties(device, properties); });
}

cmio::PropertySet InProcessHost::deviceAvailableProperties() {
    return onHostThread(
        [device = firstDevice()] { return core::deviceAvailableProperties(device); });
}

std::vector<cmio::StreamFormatRef> InProcessHost::formats(const cmio::StreamRef& stream) {
    return onHostThread([&] { return core::formats(stream); });
}

cmio::CMIOExtensionStreamProperties InProcessHost::streamProperties(const cmio::StreamRef& stream,
                                                                    const cmio::PropertySet& keys) {
    return onHostThread([&] { return core::streamProperties(stream, keys); });
}

CallResult InProcessHost::setStreamProperties(const cmio::StreamRef& stream,
                                              const cmio::CMIOExtensionStreamProperties& properties,
                                              ErrorSlot slot) {
    return onHostThread([&] { return core::setStreamProperties(stream, properties, slot); });
}

cmio::PropertySet InProcessHost::streamAvailableProperties(const cmio::StreamRef& stream) {
    return onHostThread([&] { return core::streamAvailableProperties(stream); });
}

bool InProcessHost::authorizedToStartStream(const cmio::StreamRef& stream,
                                            const cmio::ClientRef& client) {
    return onHostThread([&] { return core::authorizedToStartStream(stream, client); });
}

CallResult InProcessHost::startStream(const cmio::StreamRef& stream) {
    return onHostThread([&] { return core::startStream(stream); });
}

CallResult InProcessHost::stopStream(const cmio::StreamRef& stream) {
    return onHostThread([&] { return core::stopStream(stream); });
}

// Consumers

std::shared_ptr<Consumer> InProcessHost::addConsumer(std::optional<cmio::Uuid> clientID) {
    // The consumer gets only a weak reference to the host, and the host keeps only a weak one to
    // the consumer, so neither keeps the other alive. The caller must hold the result, or
    // deliveries end.
    auto consumer = std::make_shared<Consumer>(weak_from_this(), makeClient(clientID, "Consumer"),
                                               options_.keepHistory);
    std::lock_guard guard(lock_);
    // Consumers that have gone are dropped from the list here, so it does not grow with each one
    // that came and went.
    std::erase_if(consumers_, [](const std::weak_ptr<Consumer>& c) { return c.expired(); });
    consumers_.push_back(consumer);
    return consumer;
}

std::size_t InProcessHost::sentSampleCount() const {
    std::lock_guard guard(lock_);
    return sentSamples_;
}

// The companion app's client list

void InProcessHost::changeClients(const cmio::StreamRef& stream,
                                  const std::function<void(std::vector<cmio::ClientRef>&)>& edit) {
    // Without a stream there is no list to edit, so a change of input clients made before the
    // input stream is added does nothing.
    if (!stream) {
        return;
    }
    std::vector<cmio::Uuid> left;
    onHostThread([&] {
        core::changeStreamingClients(stream, [&](std::vector<cmio::ClientRef>& clients) {
            // The edit works on the list in place, so the old list is copied first; comparing the
            // two tells who left.
            const std::vector<cmio::ClientRef> before = clients;
            edit(clients);
            left = core::clientsThatLeft(before, clients);
        });
    });
    // Only clients of the input stream make consume requests, so only their departure touches the
    // consume queue. This waits until the list change, with its notices, has returned.
    if (stream->direction() == cmio::StreamDirection::sink) {
        for (const cmio::Uuid& clientID : left) {
            consumeQueue_.removeClient(clientID);
        }
    }
}

void InProcessHost::setInputClients(std::vector<cmio::ClientRef> clients) {
    changeClients(inputStream(),
                  [&](std::vector<cmio::ClientRef>& listed) { listed = std::move(clients); });
}

void InProcessHost::joinInput(const cmio::ClientRef& client) {
    // Adds without looking for the identifier, so joining twice lists the client twice. leaveInput
    // then removes both entries.
    changeClients(inputStream(),
                  [&](std::vector<cmio::ClientRef>& listed) { listed.push_back(client); });
}

void InProcessHost::leaveInput(const cmio::Uuid& clientID) {
    changeClients(inputStream(), [&](std::vector<cmio::ClientRef>& listed) {
        std::erase_if(listed, [&](const auto& c) { return c->clientID() == clientID; });
    });
}

void InProcessHost::replaceInputClient(const cmio::ClientRef& replacement) {
    // Without a match the list stays as it is, but the change still goes through changeClients
    // like any other.
    changeClients(inputStream(), [&](std::vector<cmio::ClientRef>& listed) {
        for (auto& c : listed) {
            if (c->clientID() == replacement->clientID()) {
                c = replacement;
            }
        }
    });
}

void InProcessHost::willChangeInputClients() {
    // This and the next two calls are the single steps of a change. They are separate tasks, so
    // calls from other threads can fall between them, and each does nothing while there is no
    // input stream.
    if (const auto stream = inputStream()) {
        onHostThread([&] { stream->willChangeStreamingClients(); });
    }
}

void InProcessHost::replaceInputClients(std::vector<cmio::ClientRef> clients) {
    if (const auto stream = inputStream()) {
        onHostThread([&] { stream->replaceStreamingClients(std::move(clients)); });
    }
}

void InProcessHost::didChangeInputClients() {
    if (const auto stream = inputStream()) {
        onHostThread([&] { stream->didChangeStreamingClients(); });
    }
}

std::vector<cmio::ClientRef> InProcessHost::inputClients() const {
    // Read on the calling thread rather than a host thread, so it does not wait for tasks in the
    // pool.
    const auto stream = inputStream();
    return stream ? stream->streamingClients() : std::vector<cmio::ClientRef>{};
}

// Consume requests

void InProcessHost::setConsumeAnswer(ConsumeAnswer answer) {
    std::lock_guard guard(lock_);
    // Applies to requests made from now on. Requests already held stay held until completeRequest,
    // and frames already queued stay in the store that was chosen when they were queued.
    consumeAnswer_ = answer;
}

void InProcessHost::queueFrame(const cmio::Uuid& clientID, media::SampleBufferRef sample) {
    {
        std::lock_guard guard(lock_);
        // The answer mode at this moment picks the store: queuedFrames_ keeps every frame in
        // order, while the other modes push to consumeQueue_, which keeps only the newest.
        if (consumeAnswer_ == ConsumeAnswer::nextQueued) {
            queuedFrames_[clientID].push_back(std::move(sample));
            return;
        }
    }
    consumeQueue_.push(clientID, std::move(sample));
}

std::size_t InProcessHost::queuedFrameCount(const cmio::Uuid& clientID) const {
    // Adds up both stores. The consume queue counts for at most 1, so with a frame there and 3 in
    // queuedFrames_ the result is 4.
    std::size_t count = consumeQueue_.hasFrame(clientID) ? 1 : 0;
    std::lock_guard guard(lock_);
    const auto it = queuedFrames_.find(clientID);
    return count + (it == queuedFrames_.end() ? 0 : it->second.size());
}

std::vector<ConsumeRequest> InProcessHost::pendingRequests() const {
    std::lock_guard guard(lock_);
    std::vector<ConsumeRequest> pending;
    pending.reserve(held_.size());
    for (const Held& h : held_) {
        pending.push_back(h.request);
    }
    return pending;
}

std::uint64_t InProcessHost::nextSequenceLocked(const cmio::Uuid& clientID) {
    // A client seen for the first time gets an entry of 0, so its numbers run 0, 1, 2 and so on,
    // independently of other clients.
    return nextSequence_[clientID]++;
}

// Finds the request and removes it under lock_, then runs its completion unlocked on a host
// thread. When two threads complete the same id, one finds it and the other gets false, so no
// completion runs twice.
bool InProcessHost::completeRequest(std::uint64_t id, media::SampleBufferRef sample,
                                    std::optional<std::uint64_t> sequenceNumber,
                                    std::optional<cmio::Error> error) {
    cmio::ConsumeCompletion completion;
    std::uint64_t sequence = sequenceNumber.value_or(0);
    {
        std::lock_guard guard(lock_);
        const auto it = std::find_if(held_.begin(), held_.end(),
                                     [id](const Held& h) { return h.request.id == id; });
        if (it == held_.end()) {
            return false;
        }
        completion = std::move(it->completion);
        // The client's counter advances only when there is a buffer and no number was given. An
        // explicit number leaves the counter alone, and a completion without a buffer carries 0
        // unless told otherwise.
        if (sample && !sequenceNumber && it->request.client) {
            sequence = nextSequenceLocked(it->request.client->clientID());
        }
        held_.erase(it);
    }
    requestsChanged_.notify_all();
    onHostThread([&] {
        if (completion) {
            completion(std::move(sample), sequence, 0, false, std::move(error));
        }
        completion = nullptr;  // what it holds goes on the host thread too
    });
    return true;
}

bool InProcessHost::waitForPendingRequests(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // Looks at the requests held now, not at all those ever made, so one completed in the meantime
    // no longer counts.
    return requestsChanged_.wait_for(guard, timeout, [&] { return held_.size() >= count; });
}

std::vector<ConsumeRequest> InProcessHost::consumeRequests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t InProcessHost::consumeRequestCount() const {
    std::lock_guard guard(lock_);
    return requestCount_;
}

void InProcessHost::answer(cmio::ConsumeCompletion completion, media::SampleBufferRef sample,
                           std::uint64_t sequenceNumber, bool moreBuffers,
                           std::optional<cmio::Error> error) {
    if (!completion) {
        return;
    }
    // Posted rather than called directly, so the extension's completion never runs inside its own
    // consume call. The lambda is mutable because it moves its contents into the completion.
    completions_.post([completion = std::move(completion), sample = std::move(sample),
                       sequenceNumber, moreBuffers, error = std::move(error)]() mutable {
        completion(std::move(sample), sequenceNumber, 0, moreBuffers, std::move(error));
        completion = nullptr;  // what it holds goes on the lane too
    });
}

// Scheduled-output reports

std::vector<ScheduledOutputReport> InProcessHost::scheduledOutputs() const {
    std::lock_guard guard(lock_);
    return reports_;
}

std::size_t InProcessHost::scheduledOutputCount() const {
    // Counted with or without history, unlike the list above.
    std::lock_guard guard(lock_);
    return reportCount_;
}

// What the extension calls

bool InProcessHost::addDevice(const cmio::ProviderRef& provider, const cmio::DeviceRef& device,
                              cmio::Error* error) {
    std::lock_guard guard(lock_);
    if (deviceRejection_) {
        cmio::setError(error, rejection(deviceRejection_->description));
        // The error has already been filled in, so a one-time refusal can be cleared; the next
        // device is then accepted.
        if (deviceRejection_->times == Times::next) {
            deviceRejection_.reset();
        }
        return false;
    }
    // The first provider seen, here or in startService, is kept for the life of the host.
    if (!provider_) {
        provider_ = provider;
    }
    devices_.push_back(device);
    return true;
}

bool InProcessHost::addStream(const cmio::DeviceRef&, const cmio::StreamRef& stream,
                              cmio::Error* error) {
    std::lock_guard guard(lock_);
    if (streamRejection_) {
        cmio::setError(error, rejection(streamRejection_->description));
        if (streamRejection_->times == Times::next) {
            streamRejection_.reset();
        }
        return false;
    }
    streams_.push_back(stream);
    if (stream->direction() == cmio::StreamDirection::sink) {
        // Done before addStream returns, so the extension finds these clients listed as soon as
        // the stream is accepted.
        stream->replaceStreamingClients(clientsAtStart_);
    }
    return true;
}

void InProcessHost::setClientsAtStart(std::vector<cmio::ClientRef> clients) {
    std::lock_guard guard(lock_);
    clientsAtStart_ = std::move(clients);
}

void InProcessHost::startService(const cmio::ProviderRef& provider) {
    std::lock_guard guard(lock_);
    serviceStarted_ = true;
    if (!provider_) {
        provider_ = provider;
    }
}

cmio::OutputBufferLoan InProcessHost::lendOutputBuffer(const cmio::StreamRef& stream,
                                                       std::uint32_t pixelFormat,
                                                       std::int64_t width, std::int64_t height) {
    using Status = cmio::OutputBufferLoan::Status;
    // With lending off, the default loan is returned and nothing is counted.
    if (!options_.lendOutputBuffers) {
        return {};
    }
    // Drops after the stop are left out of the counts as well.
    if (stage_.load() == Stage::stopped) {
        return {Status::dropped, nullptr};
    }
    std::lock_guard guard(lock_);
    // Looking up a new format inserts an empty entry, which the code below reads as no pool yet.
    // The first accepted request fixes the size for that format: after 1920x1080, a request for
    // 1280x720 in the same format is counted as refused.
    media::PixelBufferPoolRef& pool = lendingPools_[pixelFormat];
    if (!stream || stream->direction() != cmio::StreamDirection::source ||
        (pool && (pool->attributes().width != width || pool->attributes().height != height))) {
        ++lendCounts_.refused;
        return {Status::dropped, nullptr};
    }
    if (!pool) {
        media::PixelBufferAttributes attributes;
        attributes.pixelFormat = pixelFormat;
        attributes.width = width;
        attributes.height = height;
        attributes.maximumBufferCount = options_.maximumLentBuffers;
        pool = media::PixelBufferPool::create(attributes);
        if (!pool) {
            // Takes the empty entry out again, so a later request for this format starts afresh.
            lendingPools_.erase(pixelFormat);
            ++lendCounts_.refused;
            return {Status::dropped, nullptr};
        }
    }
    media::PixelBufferRef buffer = pool->createPixelBuffer();
    // With maximumLentBuffers set, this is the expected result while consumers or kept samples
    // still hold the buffers; the device loses one frame and can ask again.
    if (!buffer) {
        ++lendCounts_.droppedNoBuffer;
        return {Status::dropped, nullptr};
    }
    ++lendCounts_.lent;
    return {Status::lent, std::move(buffer)};
}

InProcessHost::LendCounts InProcessHost::lendCounts() const {
    std::lock_guard guard(lock_);
    return lendCounts_;
}

void InProcessHost::sendSampleBuffer(const cmio::StreamRef& stream,
                                     const media::SampleBufferRef& sample,
                                     std::uint32_t discontinuity, std::uint64_t hostTimeNs) {
    if (stage_.load() == Stage::stopped) {
        return;  // nobody is served any more
    }
    // Strong references are gathered under lock_ and used after it is released. Each consumer then
    // outlives its delivery, and a sample handler may call this host, for example to add a
    // consumer.
    std::vector<std::shared_ptr<Consumer>> targets;
    {
        std::lock_guard guard(lock_);
        ++sentSamples_;
        targets.reserve(consumers_.size());
        for (const auto& weak : consumers_) {
            if (auto consumer = weak.lock()) {
                targets.push_back(std::move(consumer));
            }
        }
    }
    // The delivery time is read once, so all consumers record the same moment for this sample.
    const ReceivedSample received{sample, discontinuity, hostTimeNs, media::HostClock::nowNs()};
    for (const auto& consumer : targets) {
        consumer->deliver(stream, received);
    }
}

// Records the request and picks its answer under lock_, so the request's id and the chosen mode
// belong together. The answer itself is given after the lock is released, either by the consume
// queue or on the completion lane.
void InProcessHost::consumeSampleBuffer(const cmio::StreamRef&, const cmio::ClientRef& client,
                                        cmio::ConsumeCompletion completion) {
    if (stage_.load() == Stage::stopped) {
        return;  // the completion is released unrun
    }
    ConsumeRequest request{0, client, media::HostClock::nowNs()};
    media::SampleBufferRef sample;
    std::uint64_t sequence = 0;
    bool moreBuffers = false;
    ConsumeAnswer chosen = ConsumeAnswer::none;
    {
        std::lock_guard guard(lock_);
        chosen = consumeAnswer_;
        request.id = nextRequestId_++;
        ++requestCount_;
        if (options_.keepHistory) {
            requests_.push_back(request);
        }
        const auto queued = client ? queuedFrames_.find(client->clientID()) : queuedFrames_.end();
        const bool hasFrame = queued != queuedFrames_.end() && !queued->second.empty();
        switch (consumeAnswer_) {
            case ConsumeAnswer::hold:
                // The completion is stored with its request and runs only through completeRequest;
                // stopService releases it without a call.
                held_.push_back(Held{request, std::move(completion)});
                requestsChanged_.notify_all();
                return;
            case ConsumeAnswer::none:
                break;
            case ConsumeAnswer::newestQueued:
                break;  // the consume queue answers, below
            case ConsumeAnswer::nextQueued:
                if (hasFrame) {
                    // With frames A and B queued for a new client, the first request gets A with
                    // sequence 0 and more buffers to come, the second gets B with sequence 1 and
                    // none to come. A third gets no buffer and carries 0, leaving the counter at
                    // 2.
                    sample = std::move(queued->second.front());
                    queued->second.erase(queued->second.begin());
                    moreBuffers = !queued->second.empty();
                }
                break;
        }
        if (sample) {
            // A sample exists only if a frame was found under the client's identifier, so the
            // client is not null here.
            sequence = nextSequenceLocked(client->clientID());
        }
    }
    if (chosen == ConsumeAnswer::newestQueued) {
        consumeQueue_.request(client, std::move(completion));
        return;
    }
    answer(std::move(completion), std::move(sample), sequence, moreBuffers, std::nullopt);
}

void InProcessHost::notifyScheduledOutputChanged(const cmio::StreamRef& stream,
                                                 const cmio::CMIOExtensionScheduledOutput& output) {
    std::lock_guard guard(lock_);
    // The count rises for every report, while the report itself, which holds a reference to the
    // stream, is stored only with history.
    ++reportCount_;
    if (options_.keepHistory) {
        reports_.push_back(
            ScheduledOutputReport{stream, output.sequenceNumber, output.hostTimeInNanoseconds});
    }
}

media::YCbCrMatrix InProcessHost::outputYCbCrMatrix() const {
    std::lock_guard guard(lock_);
    return outputMatrix_;
}

}  // namespace backends::inprocess
