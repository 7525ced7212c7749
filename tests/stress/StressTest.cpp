// The camera under churn, as a hostile or broken host and companion app would put it: consumers
// starting and stopping from many threads while the format flips, the app joining and leaving
// with its completions late, doubled and after the camera's end, and teardown with both timers
// ticking and completions held. Bounded in time in every tree; the sanitizer trees report any
// race, leak or bad access.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/inprocess/InProcessHost.h"
#include "device/DeviceSource.h"
#include "host/cmio/CameraHost.h"
#include "host/log/Logger.h"
#include "host/media/HostClock.h"
#include "host/notify/Notifications.h"
#include "tests/support/Harness.h"

namespace {

using namespace std::chrono_literals;
using backends::inprocess::ConsumeAnswer;
using backends::inprocess::InProcessHost;
using backends::inprocess::makeClient;

// The sanitizer trees run several times slower; the cycles stay bounded in time there.
#if defined(TRAVENLY_STRESS_SANITIZED)
constexpr int kScale = 2;
#else
constexpr int kScale = 1;
#endif

const std::uint64_t kTickNs =
    host::dispatch::nanosecondsFromSeconds(device::placeholderIntervalSeconds);
const std::uint64_t kConsumeNs =
    host::dispatch::nanosecondsFromSeconds(device::consumeIntervalSeconds);
constexpr std::uint64_t kFreshnessNs = device::freshnessWindowNs;

// Host times at and above this mark are the app's own presentation times: cards never carry
// them, since virtual time stays far below.
constexpr std::uint64_t kAppMarkNs = 100'000'000'000'000;

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Real time with a capture of the log and in-process notifications, installed for its life.
class RealTimeServices {
  public:
    RealTimeServices() {
        host::log::installSink(log);
        host::notify::installCenter(notifications);
    }
    ~RealTimeServices() {
        host::notify::installCenter(nullptr);
        host::log::installSink(nullptr);
    }
    RealTimeServices(const RealTimeServices&) = delete;
    RealTimeServices& operator=(const RealTimeServices&) = delete;

    const std::shared_ptr<host::log::CaptureSink> log = std::make_shared<host::log::CaptureSink>();
    const std::shared_ptr<host::notify::InProcessCenter> notifications =
        std::make_shared<host::notify::InProcessCenter>();
};

// Waits in real time until the condition holds; false on time-out.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The posts alternate started, stopped, ..., and end with a stop.
void expectPostsBalance(const std::vector<std::string>& posted) {
    ASSERT_FALSE(posted.empty());
    for (std::size_t i = 0; i < posted.size(); ++i) {
        ASSERT_EQ(posted[i],
                  i % 2 == 0 ? device::consumersStartedName() : device::consumersStoppedName())
            << "post " << i;
    }
    EXPECT_EQ(posted.size() % 2, 0u);
}

// The in-process host with one fault of a broken host added: every consume completion it hands
// out is also kept, so that the test can run it again later, however stale, or after the camera
// has gone.
class ReplayingHost final : public host::cmio::CameraHost {
  public:
    explicit ReplayingHost(std::shared_ptr<InProcessHost> inner) : inner_(std::move(inner)) {}

    bool addDevice(const host::cmio::ProviderRef& provider, const host::cmio::DeviceRef& device,
                   host::cmio::Error* error) override {
        return inner_->addDevice(provider, device, error);
    }
    bool addStream(const host::cmio::DeviceRef& device, const host::cmio::StreamRef& stream,
                   host::cmio::Error* error) override {
        return inner_->addStream(device, stream, error);
    }
    void startService(const host::cmio::ProviderRef& provider) override {
        inner_->startService(provider);
    }
    void sendSampleBuffer(const host::cmio::StreamRef& stream,
                          const host::media::SampleBufferRef& sample, std::uint32_t discontinuity,
                          std::uint64_t hostTimeNs) override {
        inner_->sendSampleBuffer(stream, sample, discontinuity, hostTimeNs);
    }
    void consumeSampleBuffer(const host::cmio::StreamRef& stream,
                             const host::cmio::ClientRef& client,
                             host::cmio::ConsumeCompletion completion) override {
        {
            std::lock_guard guard(lock_);
            kept_.push_back(completion);
        }
        inner_->consumeSampleBuffer(stream, client, std::move(completion));
    }
    void notifyScheduledOutputChanged(
        const host::cmio::StreamRef& stream,
        const host::cmio::CMIOExtensionScheduledOutput& output) override {
        inner_->notifyScheduledOutputChanged(stream, output);
    }

    // The completions handed out since the last call, taken.
    std::vector<host::cmio::ConsumeCompletion> takeCompletions() {
        std::lock_guard guard(lock_);
        return std::exchange(kept_, {});
    }

  private:
    const std::shared_ptr<InProcessHost> inner_;
    std::mutex lock_;
    // Guarded by lock_.
    std::vector<host::cmio::ConsumeCompletion> kept_;
};

// Runs each kept completion again with the sample, on a host thread, and waits.
void replay(InProcessHost& host, std::vector<host::cmio::ConsumeCompletion> completions,
            const host::media::SampleBufferRef& sample) {
    host.onHostThread([&] {
        for (auto& completion : completions) {
            completion(sample, 1, 0, false, std::nullopt);
        }
        return 0;
    });
}

// An app frame whose presentation time marks it: app `app`, frame `frame`.
host::media::SampleBufferRef markedFrame(const host::media::PixelBufferRef& image,
                                         const host::media::FormatDescriptionRef& description,
                                         int app, int frame) {
    const auto mark = static_cast<std::int64_t>(kAppMarkNs / 1'000'000) + app * 1000 + frame;
    return host::media::SampleBuffer::createForImageBuffer(
        image, true, description,
        host::media::SampleTimingInfo{host::media::Time::make(1, 30),
                                      host::media::Time::make(mark, 1000),
                                      host::media::Time::invalid()});
}
std::uint64_t markOf(int app, int frame) {
    return kAppMarkNs + static_cast<std::uint64_t>(app * 1000 + frame) * 1'000'000;
}

TEST(Stress, ConsumersStartAndStopFromEightThreadsWhileTheFormatFlips) {
    RealTimeServices services;
    auto host = InProcessHost::create({.hostThreads = 4, .keepHistory = false});
    auto installation = host->install();
    auto camera = device::DeviceSource::create("Travenly Cam");
    constexpr int kThreads = 8;
    constexpr int kCycles = 1250 / kScale;  // per thread
    std::atomic<bool> churning{true};
    std::thread flipper([&] {
        auto setter = host->addConsumer();
        for (std::int64_t i = 0; churning.load(); ++i) {
            setter->setActiveFormatIndex(i % 2);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto consumer = host->addConsumer();
            for (int i = 0; i < kCycles; ++i) {
                EXPECT_TRUE(consumer->start().ok);
                EXPECT_TRUE(consumer->stop().ok);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    churning = false;
    flipper.join();
    // Every start and stop is counted once the device queue has run them all, and the count
    // comes back to 0.
    const std::size_t events = kThreads * kCycles;
    std::size_t started = 0;
    std::size_t stopped = 0;
    std::string last;
    auto countEvents = [&] {
        started = 0;
        stopped = 0;
        for (const std::string& line : services.log->messages()) {
            if (line.starts_with("Consumer stream started")) {
                ++started;
                last = line;
            } else if (line.starts_with("Consumer stream stopped")) {
                ++stopped;
                last = line;
            }
        }
        return started + stopped >= 2 * events;
    };
    EXPECT_TRUE(waitUntil(countEvents, 60s));
    EXPECT_EQ(started, events);
    EXPECT_EQ(stopped, events);
    EXPECT_EQ(last, "Consumer stream stopped (count 0)");
    expectPostsBalance(services.notifications->posted());
    std::printf("consumer cycles %zu from %d threads, %zu posts\n", events, kThreads,
                services.notifications->posted().size());
    // With no consumer the card's timer is gone: nothing more is sent.
    const std::size_t sent = host->sentSampleCount();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(host->sentSampleCount(), sent);
    camera.reset();
    host->settle();
}

class AppChurn : public ::testing::Test {
  protected:
    testsupport::Harness harness;
    std::shared_ptr<InProcessHost> host = InProcessHost::create({.hostThreads = 3});
    std::shared_ptr<ReplayingHost> replaying = std::make_shared<ReplayingHost>(host);
    std::shared_ptr<device::DeviceSource> camera;
    host::media::PixelBufferRef image =
        host::media::PixelBuffer::create(host::media::pixelformat::bgra, 1280, 720);
    host::media::FormatDescriptionRef description =
        host::media::VideoFormatDescription::createForImageBuffer(image.get());

    AppChurn() { host::cmio::installCameraHost(replaying); }
    ~AppChurn() override {
        camera.reset();
        host->settle();
        host::cmio::installCameraHost(nullptr);
    }
    void advance(std::uint64_t ns) {
        harness.advance(ns);
        host->settle();
    }
    // Completes every held request with no buffer, as a host that gives up would.
    void completeAllEmpty() {
        for (const auto& request : host->pendingRequests()) {
            host->completeRequest(request.id, nullptr);
        }
        host->settle();
    }
};

TEST_F(AppChurn, LateDoubledAndOrphanCompletionsNeverReachAConsumerAndTheCardComesBack) {
    host->setConsumeAnswer(ConsumeAnswer::hold);
    camera = device::DeviceSource::create("Travenly Cam");
    host->settle();
    auto consumer = host->addConsumer();
    ASSERT_TRUE(consumer->start().ok);
    host->settle();
    constexpr int kCycles = 1000 / kScale;
    std::size_t staleReceived = 0;
    std::uint64_t worstCardGapNs = 0;
    for (int app = 0; app < kCycles; ++app) {
        SCOPED_TRACE("app " + std::to_string(app));
        consumer->setActiveFormatIndex(app % 2);
        const auto client = makeClient();
        host->joinInput(client);
        host->settle();
        replaying->takeCompletions();
        // Frame 0 answers the first request: it reaches the consumer.
        consumer->clearReceived();
        auto pending = host->pendingRequests();
        ASSERT_FALSE(pending.empty());
        host->completeRequest(pending.back().id, markedFrame(image, description, app, 0));
        host->settle();
        advance(kConsumeNs);
        // The next request is still out when the client list changes under it.
        const auto before = host->pendingRequests();
        const auto answered = replaying->takeCompletions();
        switch (app % 3) {
            case 0:  // the app leaves
                host->leaveInput(client->clientID());
                break;
            case 1:  // the host hands the same app in as another client object
                host->replaceInputClient(makeClient(client->clientID()));
                break;
            default:  // another client joins ahead of it
                host->setInputClients({makeClient(), client});
                break;
        }
        host->settle();
        // Late: the held requests made before the change; doubled: every completion handed
        // out before it, once more.
        for (const auto& request : before) {
            host->completeRequest(request.id, markedFrame(image, description, app, 1));
        }
        replay(*host, answered, markedFrame(image, description, app, 2));
        host->settle();
        // The card comes back within the freshness window and one tick of the last app frame.
        const auto received = consumer->receivedSamples();
        std::uint64_t lastAppAtNs = 0;
        for (const auto& r : received) {
            if (r.hostTimeNs >= kAppMarkNs) {
                if (r.hostTimeNs != markOf(app, 0)) {
                    ++staleReceived;
                }
                lastAppAtNs = r.receivedAtNs;
            }
        }
        ASSERT_NE(lastAppAtNs, 0u);
        consumer->clearReceived();
        std::uint64_t cardAtNs = 0;
        for (int tick = 0; tick < 12 && cardAtNs == 0; ++tick) {
            advance(kTickNs);
            for (const auto& r : consumer->receivedSamples()) {
                if (r.hostTimeNs < kAppMarkNs && cardAtNs == 0) {
                    cardAtNs = r.receivedAtNs;
                } else if (r.hostTimeNs >= kAppMarkNs) {
                    ++staleReceived;
                }
            }
        }
        ASSERT_NE(cardAtNs, 0u);
        worstCardGapNs = std::max(worstCardGapNs, cardAtNs - lastAppAtNs);
        // Every client leaves; what is still held is given up.
        host->setInputClients({});
        host->settle();
        completeAllEmpty();
        replaying->takeCompletions();
    }
    EXPECT_EQ(staleReceived, 0u);
    EXPECT_LE(worstCardGapNs, kFreshnessNs + kTickNs);
    // After the end: the camera goes while an app streams and requests are held; their
    // completions, and every one handed out, run afterwards and find nobody.
    const auto client = makeClient();
    host->joinInput(client);
    advance(3 * kConsumeNs);
    ASSERT_FALSE(host->pendingRequests().empty());
    const auto kept = replaying->takeCompletions();
    camera.reset();
    host->settle();
    consumer->clearReceived();
    for (const auto& request : host->pendingRequests()) {
        host->completeRequest(request.id, markedFrame(image, description, kCycles, 0));
    }
    replay(*host, kept, markedFrame(image, description, kCycles, 1));
    advance(kTickNs);
    EXPECT_EQ(consumer->receivedCount(), 0u);
    std::printf("app cycles %d, stale frames received %zu, worst card gap %.1f ms\n", kCycles,
                staleReceived, static_cast<double>(worstCardGapNs) / 1e6);
}

TEST(Stress, TeardownWithTimersTickingAndCompletionsHeldLeavesNothingBehind) {
    RealTimeServices services;
    auto image = host::media::PixelBuffer::create(host::media::pixelformat::bgra, 1280, 720);
    auto description = host::media::VideoFormatDescription::createForImageBuffer(image.get());
    constexpr int kCycles = 24 / kScale;
    std::size_t descriptorsWarm = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto inner = InProcessHost::create({.hostThreads = 4, .keepHistory = false});
        auto replaying = std::make_shared<ReplayingHost>(inner);
        host::cmio::installCameraHost(replaying);
        inner->setConsumeAnswer(ConsumeAnswer::hold);
        auto camera = device::DeviceSource::create("Travenly Cam");
        const auto outputStream = inner->outputStream();
        auto consumer = inner->addConsumer();
        ASSERT_TRUE(consumer->start().ok);
        consumer->setActiveFormatIndex(cycle % 2);
        const auto app = makeClient();
        inner->joinInput(app);
        // Both timers tick: the card goes out, and the app's requests are held.
        ASSERT_TRUE(inner->waitForPendingRequests(2, 5s));
        ASSERT_TRUE(consumer->waitForSamples(1, 5s));
        // A host thread still holds the output stream's source through the end.
        const auto heldSource = outputStream->source();
        std::atomic<bool> ending{true};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (const auto& request : inner->pendingRequests()) {
                inner->completeRequest(request.id, markedFrame(image, description, cycle, 0));
            }
        });
        threads.emplace_back([&] {
            auto other = inner->addConsumer();
            while (ending.load()) {
                other->start();
                other->stop();
            }
        });
        threads.emplace_back([&] {
            while (ending.load()) {
                heldSource->stopStream(nullptr);
                consumer->setActiveFormatIndex(1);
            }
        });
        std::this_thread::sleep_for(20ms);
        const std::weak_ptr<device::DeviceSource> gone = camera;
        camera.reset();  // on the test's thread, with the timers ticking
        std::this_thread::sleep_for(20ms);
        ending = false;
        for (auto& thread : threads) {
            thread.join();
        }
        // The events still queued hold the device source until they have run; then it goes.
        ASSERT_TRUE(waitUntil([&] { return gone.expired(); }, 10s));
        // After the end: the held and the kept completions run and find nobody.
        for (const auto& request : inner->pendingRequests()) {
            inner->completeRequest(request.id, markedFrame(image, description, cycle, 1));
        }
        replay(*inner, replaying->takeCompletions(), markedFrame(image, description, cycle, 2));
        inner->setInputClients({});
        consumer->stop();
        inner->settle();
        // Nothing more is sent once the camera has gone.
        const std::size_t sent = inner->sentSampleCount();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(inner->sentSampleCount(), sent);
        host::cmio::installCameraHost(nullptr);
        consumer.reset();
        replaying.reset();
        inner.reset();
        if (cycle == 0) {
            descriptorsWarm = openDescriptors();
        }
    }
    // The descriptors of pools and buffers went with each camera.
    EXPECT_LE(openDescriptors(), descriptorsWarm + 2);
    std::printf("teardown cycles %d, descriptors %zu then %zu\n", kCycles, descriptorsWarm,
                openDescriptors());
}

}  // namespace
