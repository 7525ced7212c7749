/*
 * Tests the in-process camera host by playing both sides of it: fake sources answer as an
 * extension's would, and the tests drive the host as consumers and apps do. The fixture assembles
 * a provider, a device and two streams on an installed host; the fakes write the calls they get to
 * one shared CallLog, along with whether a host thread made them. Frames queued for an app come
 * back through request() as answers, gathered under a lock and read once the host has settled. The
 * tests at the end build their own host to check shutdown, installation and virtual time.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backends/inprocess/InProcessHost.h"
#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/VirtualTime.h"
#include "host/media/PixelBuffer.h"
#include "host/media/SampleBuffer.h"

namespace backends::inprocess {
namespace {

using namespace host::cmio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The error FakeStreamSource gives for an index it refuses; a test compares it whole with what the
// host passes back.
const Error kInvalidValue{osStatusErrorDomain, 0x6e6f7065, ""};

// What the fake sources were asked, and whether every call came on a host thread.
class CallLog {
  public:
    // The host is held weakly, so the log does not keep it and its threads alive once a test has
    // let go of it.
    explicit CallLog(std::weak_ptr<InProcessHost> host) : host_(std::move(host)) {}

    void record(std::string call) {
        // The host is locked before lock_ is taken. A host that has already gone counts as a call
        // off its threads, since it can no longer be asked.
        const auto host = host_.lock();
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
        offHostThread_ = offHostThread_ || !host || !host->isHostThread();
    }
    // Returns a copy, so a test can look through it while host threads go on recording.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool allOnHostThreads() const {
        std::lock_guard guard(lock_);
        return !offHostThread_;
    }

  private:
    const std::weak_ptr<InProcessHost> host_;
    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<std::string> calls_;
    // Sticky: one call from a wrong thread leaves it set for the rest of the log's life.
    bool offHostThread_ = false;
};

// Provider source that notes the calls it gets and answers with fixed values. It keeps only a
// reference to the log, which has to outlive it for as long as the host may call in.
class FakeProviderSource final : public CMIOExtensionProviderSource {
  public:
    explicit FakeProviderSource(CallLog& log) : log_(log) {}
    bool connectClient(const ClientRef&, Error*) override {
        log_.record("connectClient");
        return true;
    }
    void disconnectClient(const ClientRef&) override { log_.record("disconnectClient"); }
    CMIOExtensionProviderProperties providerPropertiesForProperties(const PropertySet& keys,
                                                                    Error*) override {
        log_.record("providerProperties");
        CMIOExtensionProviderProperties properties;
        // The name is filled in only when its key was asked for, so reading "Fake" back shows that
        // the host passed the key set on.
        if (keys.count(property::providerName) != 0) {
            properties.setName("Fake");
        }
        return properties;
    }
    bool setProviderProperties(const CMIOExtensionProviderProperties&, Error*) override {
        log_.record("setProviderProperties");
        return true;
    }
    PropertySet availableProperties() override {
        log_.record("providerAvailable");
        return {property::providerName};
    }

  private:
    CallLog& log_;
};

// The device counterpart of the provider fake. It sets the model whatever keys are asked for, so
// it says nothing about the key set it was given.
class FakeDeviceSource final : public CMIOExtensionDeviceSource {
  public:
    explicit FakeDeviceSource(CallLog& log) : log_(log) {}
    CMIOExtensionDeviceProperties devicePropertiesForProperties(const PropertySet&,
                                                                Error*) override {
        log_.record("deviceProperties");
        CMIOExtensionDeviceProperties properties;
        properties.setModel("Fake Model");
        return properties;
    }
    bool setDeviceProperties(const CMIOExtensionDeviceProperties&, Error*) override {
        log_.record("setDeviceProperties");
        return true;
    }
    PropertySet availableProperties() override {
        log_.record("deviceAvailable");
        return {property::deviceModel};
    }

  private:
    CallLog& log_;
};

// A stream source with two formats and a settable index; refuses indexes out of range.
class FakeStreamSource final : public CMIOExtensionStreamSource {
  public:
    // The name prefixes each recorded call, which is how "output.start" and "input.start" stay
    // apart in the one log.
    FakeStreamSource(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}

    CMIOExtensionStreamProperties streamPropertiesForProperties(const PropertySet& keys,
                                                                Error*) override {
        log_.record(name_ + ".properties");
        CMIOExtensionStreamProperties properties;
        if (keys.count(property::streamActiveFormatIndex) != 0) {
            properties.setActiveFormatIndex(activeIndex.load());
        }
        return properties;
    }
    bool setStreamProperties(const CMIOExtensionStreamProperties& properties,
                             Error* error) override {
        // Notes whether the host passed an error slot, so the log alone tells a set with
        // ErrorSlot::none from an ordinary one.
        log_.record(name_ + (error != nullptr ? ".set" : ".set without slot"));
        const auto index = properties.activeFormatIndex();
        // Properties without an index are accepted and change nothing. Of the others, 0 and 1 are
        // stored, while -1 and 2 are refused.
        if (!index) {
            return true;
        }
        if (*index < 0 || *index > 1) {
            // Reached with a null error too, when a consumer sets -1 without a slot, so setError
            // has to accept a null pointer.
            setError(error, kInvalidValue);
            return false;
        }
        activeIndex = *index;
        return true;
    }
    bool authorizedToStartStreamForClient(const ClientRef&) override {
        log_.record(name_ + ".authorized");
        return authorize.load();
    }
    bool startStream(Error*) override {
        log_.record(name_ + ".start");
        return true;
    }
    bool stopStream(Error*) override {
        log_.record(name_ + ".stop");
        return true;
    }
    std::vector<StreamFormatRef> formats() override {
        log_.record(name_ + ".formats");
        // Both formats have the same size and frame rate and differ in pixel format alone: index 0
        // is bgra, index 1 is yuv420v.
        return {makeStreamFormat(
                    media::VideoFormatDescription::create(media::pixelformat::bgra, 64, 36),
                    media::Time::make(1, 30), media::Time::make(1, 30), std::nullopt),
                makeStreamFormat(
                    media::VideoFormatDescription::create(media::pixelformat::yuv420v, 64, 36),
                    media::Time::make(1, 30), media::Time::make(1, 30), std::nullopt)};
    }
    PropertySet availableProperties() override {
        log_.record(name_ + ".available");
        return {property::streamActiveFormatIndex};
    }

    // Both are atomic because host threads read them while a test may change them from its own
    // thread, as the authorization test does.
    std::atomic<std::int64_t> activeIndex{0};
    std::atomic<bool> authorize{true};

  private:
    CallLog& log_;
    const std::string name_;
};

// Makes a 64 by 36 bgra frame that lasts 1/30 s and is stamped presentationValue/30 s, so
// makeSample(3) stands at 0.1 s. Nothing is drawn into it: tests tell frames apart by object, not
// by pixels.
media::SampleBufferRef makeSample(std::int64_t presentationValue = 0) {
    return media::SampleBuffer::createForImageBuffer(
        media::PixelBuffer::create(media::pixelformat::bgra, 64, 36), true,
        media::VideoFormatDescription::create(media::pixelformat::bgra, 64, 36),
        media::SampleTimingInfo{media::Time::make(1, 30), media::Time::make(presentationValue, 30),
                                media::Time::invalid()});
}

// One answer to a consume request, as the completion received it.
struct Answer {
    std::size_t request = 0;  // which request, counted from 0
    media::SampleBufferRef sample;
    std::uint64_t sequenceNumber = 0;
    std::optional<Error> error;
    bool onHostThread = false;
};

// A camera on the in-process host: a provider, a device and an output and an input stream,
// all with fake sources.
class InProcessHostTest : public ::testing::Test {
  protected:
    // Each fixture test starts on a host with default options. One that needs others resets the
    // installation and calls assemble() again.
    void SetUp() override { assemble(InProcessHost::Options{}); }
    void TearDown() override { installation.reset(); }

    // The host is installed before the provider, device and streams are created, so that the
    // additions and the service start reach this host. The service starts last, when both streams
    // are already on the device.
    void assemble(InProcessHost::Options options) {
        host = InProcessHost::create(options);
        installation.emplace(host);
        log = std::make_unique<CallLog>(host);
        providerSource = std::make_shared<FakeProviderSource>(*log);
        deviceSource = std::make_shared<FakeDeviceSource>(*log);
        outputSource = std::make_shared<FakeStreamSource>(*log, "output");
        inputSource = std::make_shared<FakeStreamSource>(*log, "input");
        provider = CMIOExtensionProvider::create(providerSource, nullptr);
        device = CMIOExtensionDevice::create("Camera", Uuid::random(), std::nullopt, deviceSource);
        output = CMIOExtensionStream::create("Output", Uuid::random(), StreamDirection::source,
                                             StreamClockType::hostTime, outputSource);
        input = CMIOExtensionStream::create("Input", Uuid::random(), StreamDirection::sink,
                                            StreamClockType::hostTime, inputSource);
        // A failed ASSERT returns from assemble() only; the rest of the camera is then not put
        // together and the service is not started.
        ASSERT_TRUE(device->addStream(output, nullptr));
        ASSERT_TRUE(device->addStream(input, nullptr));
        ASSERT_TRUE(provider->addDevice(device, nullptr));
        CMIOExtensionProvider::startService(provider);
    }

    // Asks for the client's next buffer, as the device queue does; the answer lands in answers.
    // Answers may come back in any order; takeAnswers() sorts them by request.
    void request(const ClientRef& client) {
        // The number is taken when the request is made, not when it is answered. That lets a test
        // see which request an answer belongs to even if they complete out of order.
        input->consumeSampleBufferFromClient(
            client,
            [this, index = requests++](media::SampleBufferRef sample, std::uint64_t sequence,
                                       std::uint32_t, bool, std::optional<Error> error) {
                // Completions run on host threads while the test thread may be reading, so the
                // shared vector is only touched under the lock.
                std::lock_guard guard(answersLock);
                answers.push_back(Answer{index, std::move(sample), sequence, std::move(error),
                                         host->isHostThread()});
            });
    }
    std::vector<Answer> takeAnswers() {
        // settle() comes before the lock: the completions it waits for take answersLock
        // themselves, and would be stuck if it were held here.
        host->settle();
        std::lock_guard guard(answersLock);
        // Empties the store while reading it, so the next call returns only the answers that came
        // in since.
        std::vector<Answer> taken = std::exchange(answers, {});
        std::sort(taken.begin(), taken.end(),
                  [](const Answer& a, const Answer& b) { return a.request < b.request; });
        return taken;
    }

    std::shared_ptr<InProcessHost> host;
    std::optional<InProcessHost::Installation> installation;
    std::unique_ptr<CallLog> log;
    std::shared_ptr<FakeProviderSource> providerSource;
    std::shared_ptr<FakeDeviceSource> deviceSource;
    std::shared_ptr<FakeStreamSource> outputSource;
    std::shared_ptr<FakeStreamSource> inputSource;
    ProviderRef provider;
    DeviceRef device;
    StreamRef output;
    StreamRef input;

    // The number of the next request. It needs no lock, because request() is called from the
    // test's own thread only.
    std::size_t requests = 0;
    std::mutex answersLock;
    // Guarded by answersLock.
    std::vector<Answer> answers;
};

// What assemble() added must show up in the host's record as the very same objects, with the
// streams in the order they were added.
TEST_F(InProcessHostTest, RecordsWhatTheExtensionAddsAndFindsBothStreams) {
    EXPECT_EQ(host->provider(), provider);
    EXPECT_THAT(host->devices(), ElementsAre(device));
    EXPECT_THAT(host->streams(), ElementsAre(output, input));
    EXPECT_EQ(host->outputStream(), output);
    EXPECT_EQ(host->inputStream(), input);
    EXPECT_TRUE(host->serviceStarted());
    EXPECT_EQ(currentCameraHost(), host);
}

// With next, the first try uses up the refusal and the second is accepted. With always, both tries
// fail until acceptEverything() is called.
TEST_F(InProcessHostTest, RefusesAdditionsWithTheGivenDescriptionOnceOrAlways) {
    struct Case {
        const char* name;
        InProcessHost::Times times;
        bool secondTryAccepted;
    };
    for (const Case& c : {Case{"next", InProcessHost::Times::next, true},
                          Case{"always", InProcessHost::Times::always, false}}) {
        SCOPED_TRACE(c.name);
        host->rejectAddDevice("The device is busy", c.times);
        host->rejectAddStream("The stream is busy", c.times);
        Error error;
        EXPECT_FALSE(provider->addDevice(device, &error));
        EXPECT_EQ(error,
                  (Error{osStatusErrorDomain, InProcessHost::rejectionCode, "The device is busy"}));
        // Devices and streams are refused separately, each with its own text: the refused
        // addDevice above has not used up the refusal waiting here.
        EXPECT_FALSE(device->addStream(output, &error));
        EXPECT_EQ(error.localizedDescription, "The stream is busy");
        EXPECT_EQ(provider->addDevice(device, &error), c.secondTryAccepted);
        EXPECT_EQ(device->addStream(output, &error), c.secondTryAccepted);
        // Lifts the always refusal, and the addition after it shows that the host accepts again at
        // once.
        host->acceptEverything();
        EXPECT_TRUE(provider->addDevice(device, &error));
    }
}

// Plays the host's roles one after another from the test thread, so the log must list the calls in
// exactly this order. Only the input stream is touched, hence no entry begins with "output".
TEST_F(InProcessHostTest, CallsEverySourceOnlyFromItsOwnThreads) {
    const ClientRef app = makeClient();
    EXPECT_TRUE(host->connectClient(app).ok);
    host->disconnectClient(app);
    EXPECT_EQ(host->providerProperties({property::providerName}).name(), "Fake");
    EXPECT_TRUE(host->setProviderProperties({}).ok);
    EXPECT_EQ(host->providerAvailableProperties(), PropertySet{property::providerName});
    EXPECT_EQ(host->deviceProperties({property::deviceModel}).model(), "Fake Model");
    EXPECT_TRUE(host->setDeviceProperties({}).ok);
    EXPECT_EQ(host->deviceAvailableProperties(), PropertySet{property::deviceModel});
    EXPECT_EQ(host->formats(input).size(), 2u);
    EXPECT_EQ(host->streamAvailableProperties(input),
              PropertySet{property::streamActiveFormatIndex});
    // Unlike a consumer's start, this goes straight to the source: the log shows "input.start"
    // with no "input.authorized" before it.
    EXPECT_TRUE(host->startInputStream().ok);
    EXPECT_TRUE(host->stopInputStream().ok);
    EXPECT_THAT(log->calls(),
                ElementsAre("connectClient", "disconnectClient", "providerProperties",
                            "setProviderProperties", "providerAvailable", "deviceProperties",
                            "setDeviceProperties", "deviceAvailable", "input.formats",
                            "input.available", "input.start", "input.stop"));
    EXPECT_TRUE(log->allOnHostThreads());
    // The test's own thread must not count as a host thread, or the check above would prove
    // nothing.
    EXPECT_FALSE(host->isHostThread());
    EXPECT_GE(host->hostThreadCount(), 2u);
}

// The inner call gives 7 and the outer one turns it into 42. A nested call that was queued instead
// of run in place could wait for a thread that is itself waiting for the call.
TEST_F(InProcessHostTest, OnHostThreadReturnsTheResultAndNestsInline) {
    const int result = host->onHostThread([&] {
        EXPECT_TRUE(host->isHostThread());
        return host->onHostThread([] { return 7; }) * 6;  // no deadlock: runs inline
    });
    EXPECT_EQ(result, 42);
}

// Makes as many calls as there are host threads and lets each wait for the others. A host that ran
// two of them in turn on one thread would run into the ten second limit.
TEST_F(InProcessHostTest, RunsConcurrentCallsOnDistinctHostThreadsAtOnce) {
    const std::size_t threads = host->hostThreadCount();
    std::mutex lock;
    std::condition_variable allInside;
    std::size_t inside = 0;
    std::set<std::thread::id> ids;
    // Written by each call under the lock. The wait comes first in the && below, so it is carried
    // out even when another call has already timed out.
    bool metAll = true;
    std::vector<std::function<void()>> calls;
    for (std::size_t i = 0; i < threads; ++i) {
        calls.emplace_back([&] {
            std::unique_lock guard(lock);
            ids.insert(std::this_thread::get_id());
            // This count only grows, so a call that wakes late still finds the condition met.
            // Waiting releases the lock, which is what lets the next call get this far.
            ++inside;
            allInside.notify_all();
            // Every call is inside at the same moment, or this times out.
            metAll = allInside.wait_for(guard, std::chrono::seconds(10), [&] {
                return inside == threads;
            }) && metAll;
        });
    }
    host->runConcurrently(std::move(calls));
    EXPECT_TRUE(metAll);
    EXPECT_EQ(ids.size(), threads);

    // More calls than threads: all of them still run, on host threads.
    std::atomic<int> ran{0};
    // Fifty copies of one callable. The capture by reference makes them count in the same
    // variable, which is atomic because they run on several threads.
    std::vector<std::function<void()>> many(50, [&] { ran += host->isHostThread() ? 1 : 0; });
    host->runConcurrently(std::move(many));
    EXPECT_EQ(ran.load(), 50);
}

// The fake takes 0 and 1, so setting 1 sticks and setting 2 brings back the fake's own error.
// Setting -1 without a slot fails as well, but there is nowhere to put the error.
TEST_F(InProcessHostTest, ConsumerReadsFormatsAndPropertiesAndSetsTheActiveFormat) {
    const auto consumer = host->addConsumer();
    EXPECT_EQ(consumer->formats().size(), 2u);
    EXPECT_EQ(consumer->properties({property::streamActiveFormatIndex}).activeFormatIndex(), 0);

    const CallResult accepted = consumer->setActiveFormatIndex(1);
    EXPECT_TRUE(accepted.ok);
    EXPECT_FALSE(accepted.error);
    EXPECT_EQ(consumer->properties({property::streamActiveFormatIndex}).activeFormatIndex(), 1);

    const CallResult refused = consumer->setActiveFormatIndex(2);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kInvalidValue);

    CMIOExtensionStreamProperties negative;
    negative.setActiveFormatIndex(-1);
    const CallResult withoutSlot = consumer->setProperties(negative, ErrorSlot::none);
    EXPECT_FALSE(withoutSlot.ok);
    EXPECT_FALSE(withoutSlot.error);
    // The last entry shows that the source itself saw a null slot, and not that the host dropped
    // an error afterwards.
    EXPECT_EQ(log->calls().back(), "output.set without slot");
    EXPECT_TRUE(log->allOnHostThreads());
}

// A start asks for authorization, then starts the source, and the client appears in the stream's
// list; a stop takes it out again.
TEST_F(InProcessHostTest, ConsumerStartAsksAuthorizationThenJoinsTheOutputClients) {
    const auto consumer = host->addConsumer();
    EXPECT_TRUE(consumer->start().ok);
    EXPECT_TRUE(consumer->isStarted());
    ASSERT_EQ(output->streamingClients().size(), 1u);
    EXPECT_EQ(output->streamingClients()[0]->clientID(), consumer->client()->clientID());
    EXPECT_TRUE(consumer->stop().ok);
    EXPECT_FALSE(consumer->isStarted());
    EXPECT_THAT(output->streamingClients(), IsEmpty());
    EXPECT_THAT(log->calls(), ElementsAre("output.authorized", "output.start", "output.stop"));

    // Here the authorization alone says no. The caller still gets an error, although the fake has
    // no way to supply one with that answer, so it comes from the host.
    outputSource->authorize = false;
    const CallResult refused = consumer->start();
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error);
    EXPECT_FALSE(consumer->isStarted());
    EXPECT_EQ(log->calls().back(), "output.authorized");  // never started
}

// The first consumer stops between frames a and b, the second takes both and the third never
// starts, so they receive 1, 2 and 0 frames.
TEST_F(InProcessHostTest, EverySentSampleReachesEveryStartedConsumerOnly) {
    const auto first = host->addConsumer();
    const auto second = host->addConsumer();
    const auto idle = host->addConsumer();
    ASSERT_TRUE(first->start().ok);
    ASSERT_TRUE(second->start().ok);
    std::atomic<int> handled{0};
    // Adds 1 only for a frame stamped 500, so the total stays at 1 although this consumer receives
    // two frames.
    second->setSampleHandler([&](const ReceivedSample& s) { handled += s.hostTimeNs == 500; });

    const media::SampleBufferRef a = makeSample();
    const media::SampleBufferRef b = makeSample();
    std::thread sender([&] { output->sendSampleBuffer(a, 0, 500); });  // as the device queue does
    sender.join();
    ASSERT_TRUE(first->stop().ok);
    output->sendSampleBuffer(b, 1, 600);
    input->sendSampleBuffer(b, 0, 700);  // not the output stream: reaches nobody

    ASSERT_EQ(first->receivedSamples().size(), 1u);
    EXPECT_EQ(first->receivedSamples()[0].sample, a);
    EXPECT_EQ(first->receivedSamples()[0].hostTimeNs, 500u);
    EXPECT_EQ(first->receivedSamples()[0].discontinuity, 0u);
    ASSERT_EQ(second->receivedCount(), 2u);
    EXPECT_EQ(second->receivedSamples()[1].sample, b);
    EXPECT_EQ(second->receivedSamples()[1].discontinuity, 1u);
    EXPECT_EQ(second->receivedSamples()[1].hostTimeNs, 600u);
    // Both frames are in already, so even a wait of zero milliseconds must succeed.
    EXPECT_TRUE(second->waitForSamples(2, std::chrono::milliseconds(0)));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(idle->receivedCount(), 0u);
    // Counts what was sent, not who received it: a, then b, then b again on the input stream.
    EXPECT_EQ(host->sentSampleCount(), 3u);
}

// Records every notice of the input stream's clients with the list as it stood then.
class NoticeLog {
  public:
    // The prior option asks for a notice before each change as well as after it. The callback
    // reads the list at that moment, so "before:A" followed by "after:AB" means that B joined. The
    // host is captured by reference and must outlive the log.
    NoticeLog(const StreamRef& stream, InProcessHost& host)
        : observation_(stream->observeStreamingClients(
              ObservingOptions{.prior = true},
              [this, stream = stream.get(), &host](ChangeNotice n) {
                  std::string entry = n == ChangeNotice::beforeChange ? "before:" : "after:";
                  for (const auto& client : stream->streamingClients()) {
                      entry += client->name();
                  }
                  // Taken only after the entry is complete, so the stream is not called while this
                  // lock is held.
                  std::lock_guard guard(lock_);
                  entries_.push_back(entry);
                  offHostThread_ = offHostThread_ || !host.isHostThread();
              })) {}

    std::vector<std::string> take() {
        std::lock_guard guard(lock_);
        return std::exchange(entries_, {});
    }
    bool allOnHostThreads() const {
        std::lock_guard guard(lock_);
        return !offHostThread_;
    }

  private:
    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<std::string> entries_;
    bool offHostThread_ = false;
    // Declared last, so it is made after the lock and the entries its callback writes to, and
    // destroyed before them.
    const std::unique_ptr<ClientsObservation> observation_;
};

// Each step gives one pair of notices. Setting the list from B to C and B is a single change too,
// so it ends in one "after:CB" and not in a pair for each client.
TEST_F(InProcessHostTest, AppClientsJoinAndLeaveInTheCallersOrderWithBothNotices) {
    NoticeLog notices(input, *host);
    const ClientRef a = makeClient(std::nullopt, "A");
    const ClientRef b = makeClient(std::nullopt, "B");
    const ClientRef c = makeClient(std::nullopt, "C");
    host->joinInput(a);
    host->joinInput(b);
    host->leaveInput(a->clientID());
    host->setInputClients({c, b});
    EXPECT_THAT(notices.take(), ElementsAre("before:", "after:A", "before:A", "after:AB",
                                            "before:AB", "after:B", "before:B", "after:CB"));
    EXPECT_THAT(host->inputClients(), ElementsAre(c, b));
    EXPECT_TRUE(notices.allOnHostThreads());
}

// The notices and the change of the list are separate steps here. That allows sequences an
// ordinary join does not give: two changes open at once, and an after-change notice with none
// open.
TEST_F(InProcessHostTest, NoticesCanOverlapOrComeAlone) {
    NoticeLog notices(input, *host);
    const ClientRef a = makeClient(std::nullopt, "A");
    host->willChangeInputClients();
    host->willChangeInputClients();
    // Changes the list without a notice of its own, so the after-change notices that follow are
    // the first to show A.
    host->replaceInputClients({a});
    host->didChangeInputClients();
    host->didChangeInputClients();
    host->didChangeInputClients();  // a lone after-change notice
    EXPECT_THAT(notices.take(), ElementsAre("before:", "before:", "after:A", "after:A", "after:A"));
}

// A client is found by its identifier, not by its object. The new object takes the old one's place
// in the list, and the client in front of it keeps its position.
TEST_F(InProcessHostTest, AClientCanBeReplacedByAnotherObjectWithTheSameIdentifier) {
    const ClientRef a = makeClient(std::nullopt, "A");
    const ClientRef b = makeClient(std::nullopt, "B");
    const ClientRef again = makeClient(a->clientID(), "A again");
    host->setInputClients({b, a});
    host->replaceInputClient(again);
    const auto listed = host->inputClients();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], b);
    EXPECT_EQ(listed[1], again);  // another object, same identifier
    EXPECT_EQ(listed[1]->clientID(), a->clientID());
}

// In the default answer mode a client's queue holds a single frame. Of the three queued here the
// first two are dropped, the first request gets the third, and the second request waits for a new
// frame.
TEST_F(InProcessHostTest, NewestQueuedAnswersAsTheConsumeQueueAndHoldsWhenEmpty) {
    const ClientRef app = makeClient();
    const std::vector<media::SampleBufferRef> frames{makeSample(1), makeSample(2), makeSample(3)};
    for (const auto& frame : frames) {
        host->queueFrame(app->clientID(), frame);
    }
    EXPECT_EQ(host->queuedFrameCount(app->clientID()), 1u);  // the newest replaced the others
    request(app);
    request(app);  // nothing left: held
    std::vector<Answer> got = takeAnswers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample, frames[2]);
    // Sequence numbers count the buffers handed out, not the frames queued: the third frame is
    // number 0, because the two before it never went out.
    EXPECT_EQ(got[0].sequenceNumber, 0u);

    const media::SampleBufferRef next = makeSample(4);
    host->queueFrame(app->clientID(), next);  // completes the held request
    got = takeAnswers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample, next);
    EXPECT_EQ(got[0].sequenceNumber, 1u);
    EXPECT_TRUE(got[0].onHostThread);

    // The app joins first, so that the leave below takes a listed client away while its request is
    // still held.
    host->joinInput(app);
    request(app);
    host->leaveInput(app->clientID());  // the held request is answered with none
    got = takeAnswers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample, nullptr);
}

// In this mode no queued frame is dropped. The loop makes one request more than there are frames,
// four for three, and the last is answered without a sample instead of being held.
TEST_F(InProcessHostTest, NextQueuedAnswersInOrderAndThenNone) {
    host->setConsumeAnswer(ConsumeAnswer::nextQueued);
    const ClientRef app = makeClient();
    const ClientRef other = makeClient();
    const std::vector<media::SampleBufferRef> frames{makeSample(1), makeSample(2), makeSample(3)};
    for (const auto& frame : frames) {
        host->queueFrame(app->clientID(), frame);
    }
    host->queueFrame(other->clientID(), makeSample(9));
    EXPECT_EQ(host->queuedFrameCount(app->clientID()), 3u);
    for (std::size_t i = 0; i <= frames.size(); ++i) {
        request(app);
    }
    request(other);
    const std::vector<Answer> got = takeAnswers();
    // Four answers for the app and one for the other client make five. In request order, index 3
    // is the empty one and index 4 belongs to the other client.
    ASSERT_EQ(got.size(), frames.size() + 2);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(got[i].sample, frames[i]);
        EXPECT_EQ(got[i].sequenceNumber, i);  // per client, from 0
    }
    EXPECT_EQ(got[frames.size()].sample, nullptr);  // nothing left for the app
    EXPECT_NE(got.back().sample, nullptr);
    EXPECT_EQ(got.back().sequenceNumber, 0u);  // the other client counts on its own
    for (const Answer& a : got) {
        EXPECT_TRUE(a.onHostThread);
        EXPECT_FALSE(a.error);
    }
    EXPECT_EQ(host->queuedFrameCount(app->clientID()), 0u);
}

// With hold, the host answers nothing on its own. The test completes the requests in the order 2,
// 0, 1 and from two threads, and takeAnswers() still lists them as 0, 1, 2.
TEST_F(InProcessHostTest, HeldRequestsCompleteLaterFromAnyThreadInAnyOrder) {
    host->setConsumeAnswer(ConsumeAnswer::hold);
    const ClientRef app = makeClient();
    request(app);
    request(app);
    request(app);
    // Settling must not push held requests out, nor wait for them: it returns with no answers
    // while three are pending.
    EXPECT_THAT(takeAnswers(), IsEmpty());
    const std::vector<ConsumeRequest> pending = host->pendingRequests();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_LT(pending[0].id, pending[1].id);
    EXPECT_LT(pending[1].id, pending[2].id);
    EXPECT_EQ(pending[0].client, app);

    const media::SampleBufferRef frame = makeSample();
    std::thread other([&] { EXPECT_TRUE(host->completeRequest(pending[2].id, frame)); });
    other.join();
    const Error failure{osStatusErrorDomain, -1, "The app went away"};
    EXPECT_TRUE(host->completeRequest(pending[0].id, nullptr, std::nullopt, failure));
    // A sequence number given here is passed on as it is, whereas request 2 above left the choice
    // to the host and got 0.
    EXPECT_TRUE(host->completeRequest(pending[1].id, frame, 42));
    EXPECT_FALSE(host->completeRequest(pending[1].id, frame));  // already completed
    EXPECT_FALSE(host->completeRequest(9999, frame));

    const std::vector<Answer> got = takeAnswers();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].sample, nullptr);
    EXPECT_EQ(got[0].error, failure);
    EXPECT_EQ(got[1].sample, frame);
    EXPECT_EQ(got[1].sequenceNumber, 42u);
    EXPECT_EQ(got[2].sample, frame);
    EXPECT_EQ(got[2].sequenceNumber, 0u);  // the first buffer handed out to the client
    for (const Answer& a : got) {
        EXPECT_TRUE(a.onHostThread);
    }
    // Completed requests leave the pending list but stay in the history, and the two refused
    // completions add nothing, so the count is 3.
    EXPECT_THAT(host->pendingRequests(), IsEmpty());
    EXPECT_EQ(host->consumeRequestCount(), 3u);
    EXPECT_EQ(host->consumeRequests().size(), 3u);
}

// A frame is queued on purpose: the answer must come without a sample all the same, and the frame
// must remain in the queue.
TEST_F(InProcessHostTest, AnsweringNoneCompletesWithoutABuffer) {
    host->setConsumeAnswer(ConsumeAnswer::none);
    const ClientRef app = makeClient();
    host->queueFrame(app->clientID(), makeSample());
    request(app);
    const std::vector<Answer> got = takeAnswers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample, nullptr);
    EXPECT_TRUE(got[0].onHostThread);
    EXPECT_EQ(host->queuedFrameCount(app->clientID()), 1u);
}

// Reports are kept in the order they came, each with the stream that sent it.
TEST_F(InProcessHostTest, ScheduledOutputReportsAreRecorded) {
    input->notifyScheduledOutputChanged(CMIOExtensionScheduledOutput{7, 1'000});
    input->notifyScheduledOutputChanged(CMIOExtensionScheduledOutput{8, 2'000});
    const auto reports = host->scheduledOutputs();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].stream, input);
    EXPECT_EQ(reports[0].sequenceNumber, 7u);
    EXPECT_EQ(reports[0].hostTimeNs, 1'000u);
    EXPECT_EQ(reports[1].sequenceNumber, 8u);
    EXPECT_EQ(host->scheduledOutputCount(), 2u);
}

// Causes one event of each kind with the history off: each counter reads 1 while the list that
// goes with it stays empty.
TEST_F(InProcessHostTest, WithoutHistoryOnlyCountsAreKept) {
    // Takes the host made by SetUp() out of use before assemble() installs a second one with other
    // options.
    installation.reset();
    assemble(InProcessHost::Options{.hostThreads = 2, .keepHistory = false});
    const auto consumer = host->addConsumer();
    ASSERT_TRUE(consumer->start().ok);
    output->sendSampleBuffer(makeSample(), 0, 1);
    input->notifyScheduledOutputChanged(CMIOExtensionScheduledOutput{1, 1});
    request(makeClient());
    // Called to settle the host. The result is not looked at: no frame was queued, so the request
    // is simply held.
    takeAnswers();
    EXPECT_EQ(consumer->receivedCount(), 1u);
    EXPECT_THAT(consumer->receivedSamples(), IsEmpty());
    EXPECT_EQ(host->scheduledOutputCount(), 1u);
    EXPECT_THAT(host->scheduledOutputs(), IsEmpty());
    EXPECT_EQ(host->consumeRequestCount(), 1u);
    EXPECT_THAT(host->consumeRequests(), IsEmpty());
    EXPECT_EQ(host->hostThreadCount(), 2u);
}

// Three consumers and three apps go through twenty rounds each while another thread keeps sending.
// Each round ends with a stop or a leave, so however the calls interleave, both client lists must
// end up empty.
TEST_F(InProcessHostTest, RolesPlayedFromManyThreadsAtOnceLeaveConsistentLists) {
    std::vector<std::function<void()>> calls;
    std::vector<std::shared_ptr<Consumer>> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.push_back(host->addConsumer());
        // The call keeps its own shared reference. A reference to the vector's element would
        // dangle once a later push_back moves the elements.
        calls.emplace_back([consumer = consumers.back()] {
            for (int round = 0; round < 20; ++round) {
                EXPECT_TRUE(consumer->start().ok);
                EXPECT_TRUE(consumer->stop().ok);
            }
        });
        calls.emplace_back([this, app = makeClient()] {
            for (int round = 0; round < 20; ++round) {
                host->joinInput(app);
                host->leaveInput(app->clientID());
            }
        });
    }
    std::atomic<bool> sending{true};
    std::thread sender([&, sample = makeSample()] {
        while (sending.load()) {
            output->sendSampleBuffer(sample, 0, 1);  // as the device queue does meanwhile
        }
    });
    host->runConcurrently(std::move(calls));
    // Cleared only after the calls are done, so that frames are sent throughout the run, and
    // before the join, which would otherwise never return.
    sending = false;
    sender.join();
    EXPECT_THAT(output->streamingClients(), IsEmpty());
    EXPECT_THAT(host->inputClients(), IsEmpty());
    for (const auto& consumer : consumers) {
        EXPECT_FALSE(consumer->isStarted());
    }
}

// Linux lists each thread of the process as a directory named by its id. Names that start with a
// dot are the directory's own entries and are skipped. If the directory cannot be opened, the set
// is empty.
std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::strtol(entry->d_name, nullptr, 10));
            }
        }
        closedir(dir);
    }
    return ids;
}

// The threads of this process that were not among `before`. A joined thread leaves the task
// list a moment after its join returns (the kernel reaps it after waking the joiner), so a
// count that should reach `expected` is given a little while to get there.
std::size_t threadsBesides(const std::set<long>& before, std::size_t expected) {
    // Tries up to 2000 times, a millisecond apart, which gives the count at least two seconds. If
    // it never matches, the last count is returned, so the caller's EXPECT shows the real number.
    std::size_t count = 0;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const auto now = threadIds();
        count = static_cast<std::size_t>(
            std::count_if(now.begin(), now.end(), [&](long id) { return before.count(id) == 0; }));
        if (count == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count;
}

// Destroying the host must drop a held request and not complete it: what the completion captured
// is released, and the flag stays false.
TEST(InProcessHostLifetime, DestructionJoinsItsThreadsAndDropsHeldRequests) {
    std::thread([] {}).join();  // a sanitizer runtime may start a thread of its own at first
    const auto before = threadIds();
    auto host = InProcessHost::create(InProcessHost::Options{.hostThreads = 3});
    EXPECT_EQ(threadsBesides(before, 4), 4u);  // three host threads and the completion lane
    host->setConsumeAnswer(ConsumeAnswer::hold);
    auto captured = std::make_shared<int>(0);
    // Once the pointer has been moved into the completion, nothing else owns the int. This
    // therefore expires exactly when the last copy of the completion is destroyed.
    const std::weak_ptr<int> watch = captured;
    bool completed = false;
    host->consumeSampleBuffer(nullptr, makeClient(),
                              [&completed, captured = std::move(captured)](
                                  media::SampleBufferRef, std::uint64_t, std::uint32_t, bool,
                                  std::optional<Error>) { completed = true; });
    EXPECT_FALSE(watch.expired());
    // This host was never installed, so the test's reference is the one to drop, and the
    // destructor has run by the time the threads are counted.
    host.reset();
    EXPECT_EQ(threadsBesides(before, 0), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(completed);
}

// The same shutdown, brought about by stopService() while the host object lives on. That lets the
// test keep calling it and see that it stays quiet.
TEST(InProcessHostLifetime, StopServiceJoinsItsThreadsAndServesNobodyAfterwards) {
    std::thread([] {}).join();  // a sanitizer runtime may start a thread of its own at first
    const auto before = threadIds();
    auto host = InProcessHost::create(InProcessHost::Options{.hostThreads = 2});
    const auto installed = host->install();
    const auto consumer = host->addConsumer();
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = captured;
    host->consumeSampleBuffer(
        nullptr, makeClient(),
        [captured = std::move(captured)](media::SampleBufferRef, std::uint64_t, std::uint32_t, bool,
                                         std::optional<Error>) {});
    host->stopService();
    host->stopService();  // idempotent
    EXPECT_EQ(threadsBesides(before, 0), 0u);
    EXPECT_TRUE(watch.expired());  // the held request was released, never run
    // After the stop a frame is not even counted as sent.
    host->sendSampleBuffer(nullptr, makeSample(), 0, 0);
    EXPECT_EQ(host->sentSampleCount(), 0u);
    bool completed = false;
    // A request made after the stop is accepted without a crash or an answer: its completion is
    // not run.
    host->consumeSampleBuffer(nullptr, makeClient(),
                              [&completed](media::SampleBufferRef, std::uint64_t, std::uint32_t,
                                           bool, std::optional<Error>) { completed = true; });
    EXPECT_FALSE(completed);
}

// Compares with the host that was current at the start, whichever that was, so the test does not
// depend on what ran before it.
TEST(InProcessHostLifetime, InstallationRestoresTheHostBefore) {
    const auto before = currentCameraHost();
    {
        const auto host = InProcessHost::create();
        // Declared after the host and so destroyed before it: the host still exists while the
        // former one is put back.
        const auto installed = host->install();
        EXPECT_EQ(currentCameraHost(), host);
    }
    EXPECT_EQ(currentCameraHost(), before);
}

// Follows one frame under virtual time: a queue task makes the request, the host answers, and the
// completion submits a second queue task. A single runUntilIdle() has to carry all of it.
TEST(InProcessHostVirtualTime, AnAnswerReachesTheQueueWithinTheDrainThatMadeTheRequest) {
    // Installed before the queue is created, and uninstalled only after the inner block has
    // destroyed the queue and the host.
    const auto time = dispatch::VirtualTime::install();
    {
        const auto queue = dispatch::SerialQueue::create(
            "test.device", dispatch::QualityOfService::userInteractive);
        const auto host = InProcessHost::create();
        const auto installed = host->install();
        const ClientRef app = makeClient();
        // Queued beforehand, so that the request finds a frame and is answered instead of held.
        host->queueFrame(app->clientID(), makeSample());
        const auto stream = CMIOExtensionStream::create(
            "Input", Uuid::random(), StreamDirection::sink, StreamClockType::hostTime, nullptr);
        int accepted = 0;
        // As a consume tick does: the completion hands the buffer to the device queue.
        queue->async([&] {
            stream->consumeSampleBufferFromClient(
                app, [&](media::SampleBufferRef sample, std::uint64_t, std::uint32_t, bool,
                         std::optional<Error>) {
                    // The sample is captured by value, because the completion's parameter is gone
                    // by the time this task runs. The counter and the queue are captured by
                    // reference and live until the block ends.
                    queue->async([&, sample] { accepted += sample != nullptr; });
                });
        });
        time->runUntilIdle();  // one drain runs the request, the answer and the task it submitted
        EXPECT_EQ(accepted, 1);
    }
    dispatch::VirtualTime::uninstall();
}

}  // namespace
}  // namespace backends::inprocess
