/*
 * Checks the camera object model: identifiers, typed property sets, and the device, stream and
 * provider objects under different installed hosts. The client-list tests change a stream's list
 * and record which notices reach an observer, in what order and on which thread; an observation
 * lasts as long as the object returned for it. The object tests first put a host in place, either
 * a null one or an in-process one told to refuse, because additions, sample requests and service
 * start all depend on the host installed at that moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "backends/inprocess/InProcessHost.h"
#include "host/cmio/CameraHost.h"
#include "host/cmio/Device.h"
#include "host/cmio/Properties.h"
#include "host/cmio/Provider.h"
#include "host/cmio/Stream.h"
#include "host/cmio/Uuid.h"
#include "host/log/Logger.h"

namespace host::cmio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    const auto lower = Uuid::parse("311abdde-78f5-4bf8-9219-836a74eeff09");
    const auto upper = Uuid::parse("311ABDDE-78F5-4BF8-9219-836A74EEFF09");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->text(), "311ABDDE-78F5-4BF8-9219-836A74EEFF09");
    // The first and last bytes pin the byte order: bytes follow the text from left to right, so
    // "31" lands in bytes[0] and "09" in bytes[15].
    EXPECT_EQ(lower->bytes[0], 0x31);
    EXPECT_EQ(lower->bytes[15], 0x09);
}

TEST(Uuid, RefusesAnythingButThe8_4_4_4_12Form) {
    // Each text breaks one rule: empty, one digit short, one digit long, a dash replaced by a
    // digit, a dash moved by one place, a letter that is not hexadecimal, and braces. The last
    // four keep the proper length of 36, so a check of the length alone would let them through.
    for (const char* text :
         {"", "311ABDDE-78F5-4BF8-9219-836A74EEFF0", "311ABDDE-78F5-4BF8-9219-836A74EEFF090",
          "311ABDDE078F5-4BF8-9219-836A74EEFF09", "311ABDD-E78F5-4BF8-9219-836A74EEFF09",
          "311ABDDE-78F5-4BF8-9219-836A74EEFG09", "{11ABDDE-78F5-4BF8-9219-836A74EEFF0}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse(text));
    }
}

TEST(Uuid, RandomOnesAreVersion4AndDistinct) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    for (const Uuid& u : {a, b}) {
        // In a random UUID the upper half of byte 6 holds the version, 4, and the top two bits of
        // byte 8 hold the variant, binary 10, which is 2 after the shift by 6.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] >> 6, 2);
        EXPECT_EQ(Uuid::parse(u.text()), u);
    }
}

TEST(Properties, StartEmptyAndReadOnlyValuesOfTheRightType) {
    CMIOExtensionStreamProperties properties;
    EXPECT_TRUE(properties.empty());
    EXPECT_FALSE(properties.activeFormatIndex());

    properties.setActiveFormatIndex(1);
    properties.setFrameDuration(media::Time::make(1, 30));
    EXPECT_EQ(properties.activeFormatIndex(), 1);
    EXPECT_EQ(properties.frameDuration(), media::Time::make(1, 30));
    // Two distinct keys were set, so the size counts keys that are present, not keys that could
    // be.
    EXPECT_EQ(properties.size(), 2u);

    // A peer may send any type for any key: the typed reads then find nothing.
    properties.set(property::streamActiveFormatIndex, std::string("1"));
    properties.set(property::streamFrameDuration, std::int64_t{33});
    // The key stays present with its mistyped value. Presence and a readable value are therefore
    // separate questions, and a caller has to test the typed result rather than rely on has().
    EXPECT_TRUE(properties.has(property::streamActiveFormatIndex));
    EXPECT_FALSE(properties.activeFormatIndex());
    EXPECT_FALSE(properties.frameDuration());

    CMIOExtensionDeviceProperties device;
    device.setModel("Model");
    device.setTransportType(0x76697274);
    EXPECT_EQ(device.model(), "Model");
    EXPECT_EQ(device.transportType(), 0x76697274);
    CMIOExtensionProviderProperties provider;
    // A number under the name key goes in through the untyped set(), and the typed name() then
    // gives nothing instead of converting it.
    provider.set(property::providerName, 3.5);
    EXPECT_FALSE(provider.name());
}

// A stream with nothing behind it: only its client list is exercised.
StreamRef makeStream() {
    return CMIOExtensionStream::create("Input", Uuid::random(), StreamDirection::sink,
                                       StreamClockType::hostTime, nullptr);
}

ClientRef client() {
    return backends::inprocess::makeClient();
}

TEST(StreamingClients, PriorObservationSeesTheListBeforeAndAfterEachChange) {
    const StreamRef stream = makeStream();
    const ClientRef a = client();
    std::vector<std::pair<ChangeNotice, std::size_t>> seen;
    std::vector<std::thread::id> threads;
    const auto observation =
        stream->observeStreamingClients(ObservingOptions{.prior = true}, [&](ChangeNotice n) {
            // The callback reads the list back from the stream that is notifying it, so the count
            // shows what a client would see at that moment: still the old list in the before
            // notice, already the new one in the after notice.
            seen.emplace_back(n, stream->streamingClients().size());
            threads.push_back(std::this_thread::get_id());
        });
    // The first change is made on another thread and the second on the test's own, so the recorded
    // ids can tell the two apart. The join comes before the second change, which keeps the two
    // vectors free of concurrent writes.
    std::thread host([&] { stream->setStreamingClients({a}); });
    const std::thread::id hostId = host.get_id();
    host.join();
    stream->setStreamingClients({});
    using Seen = std::pair<ChangeNotice, std::size_t>;
    EXPECT_THAT(
        seen, ElementsAre(Seen{ChangeNotice::beforeChange, 0}, Seen{ChangeNotice::afterChange, 1},
                          Seen{ChangeNotice::beforeChange, 1}, Seen{ChangeNotice::afterChange, 0}));
    // Notices run on the thread that makes the change.
    EXPECT_THAT(threads, ElementsAre(hostId, hostId, std::this_thread::get_id(),
                                     std::this_thread::get_id()));
}

TEST(StreamingClients, WithoutPriorOnlyAfterNoticesAndInitialAtOnce) {
    const StreamRef stream = makeStream();
    std::vector<ChangeNotice> plain;
    std::vector<ChangeNotice> initial;
    const auto a = stream->observeStreamingClients({}, [&](ChangeNotice n) { plain.push_back(n); });
    // Asking for the initial notice makes the callback run inside this call, before any change,
    // which is why one entry is already there at the next check. The plain observer gets nothing
    // until the list changes.
    const auto b = stream->observeStreamingClients(ObservingOptions{.initial = true},
                                                   [&](ChangeNotice n) { initial.push_back(n); });
    EXPECT_THAT(initial, ElementsAre(ChangeNotice::afterChange));
    stream->setStreamingClients({client()});
    EXPECT_THAT(plain, ElementsAre(ChangeNotice::afterChange));
    EXPECT_THAT(initial, ElementsAre(ChangeNotice::afterChange, ChangeNotice::afterChange));
}

TEST(StreamingClients, NoNoticeAfterTheObservationIsDestroyed) {
    const StreamRef stream = makeStream();
    int notices = 0;
    auto observation = stream->observeStreamingClients(ObservingOptions{.prior = true},
                                                       [&](ChangeNotice) { ++notices; });
    // The two halves of a change are sent by hand so that the observation can end between them.
    // The before notice counts as 1; the after notice and the whole later change find no observer,
    // so the count stays there.
    stream->willChangeStreamingClients();
    observation.reset();
    stream->didChangeStreamingClients();
    stream->setStreamingClients({client()});
    EXPECT_EQ(notices, 1);
}

TEST(StreamingClients, AnObservationMayEndInsideItsOwnNotice) {
    const StreamRef stream = makeStream();
    int notices = 0;
    // Declared ahead of the assignment because the callback captures it by reference and resets
    // it. No initial notice is requested, so the callback cannot run before the assignment has
    // finished.
    std::unique_ptr<ClientsObservation> observation;
    observation =
        stream->observeStreamingClients(ObservingOptions{.prior = true}, [&](ChangeNotice) {
            ++notices;
            // This destroys the observation while its callback is still running. The stream must
            // tolerate losing an observer in the middle of sending, and must not deliver the after
            // notice of the same change: the count ends at 1, not 2.
            observation.reset();
        });
    stream->setStreamingClients({client()});
    EXPECT_EQ(notices, 1);
}

TEST(StreamingClients, AnObservationOutlivingItsStreamEndsQuietly) {
    StreamRef stream = makeStream();
    auto observation = stream->observeStreamingClients({}, [](ChangeNotice) {});
    stream.reset();
    observation.reset();  // nothing to detach from; must not touch the stream
}

TEST(CameraObjects, WithNoHostInstalledEverythingIsAcceptedAndNothingConsumed) {
    const ScopedCameraHost none(nullptr);
    const StreamRef stream = makeStream();
    const auto device =
        CMIOExtensionDevice::create("Camera", Uuid::random(), std::nullopt, nullptr);
    Error error;
    EXPECT_TRUE(device->addStream(stream, &error));
    EXPECT_THAT(device->streams(), ElementsAre(stream));
    bool completed = false;
    // The completion has to run before this call returns, since the flag is checked straight
    // afterwards. It gets a null sample, so a caller is still answered although no host is there
    // to supply frames.
    stream->consumeSampleBufferFromClient(
        client(), [&](media::SampleBufferRef sample, std::uint64_t, std::uint32_t, bool,
                      std::optional<Error>) { completed = sample == nullptr; });
    EXPECT_TRUE(completed);
}

TEST(CameraObjects, StartingTheServiceOnTheDetachedHostSaysThatNobodyIsServed) {
    const ScopedCameraHost detached(nullptr);
    const auto capture = std::make_shared<log::CaptureSink>();
    // The sink is installed before the service starts, so the one record expected below is the one
    // that startService writes.
    const log::ScopedSink logged(capture);
    const auto provider = CMIOExtensionProvider::create(nullptr, nullptr);
    CMIOExtensionProvider::startService(provider);
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_EQ(capture->records()[0].level, log::Level::error);
    EXPECT_EQ(capture->records()[0].message,
              "No camera host serves this process: the camera is published to nobody");
}

TEST(CameraObjects, ObjectsHoldTheirSourcesWeakly) {
    struct Source final : CMIOExtensionDeviceSource {
        CMIOExtensionDeviceProperties devicePropertiesForProperties(const PropertySet&,
                                                                    Error*) override {
            return {};
        }
        bool setDeviceProperties(const CMIOExtensionDeviceProperties&, Error*) override {
            return true;
        }
        PropertySet availableProperties() override { return {}; }
    };
    auto source = std::make_shared<Source>();
    const auto device = CMIOExtensionDevice::create("Camera", Uuid::random(), "legacy", source);
    EXPECT_EQ(device->source(), source);
    EXPECT_EQ(device->localizedName(), "Camera");
    EXPECT_EQ(device->legacyDeviceID(), "legacy");
    // This drops the only strong reference. Had the device kept a strong one of its own, source()
    // would still return the object here.
    source.reset();
    EXPECT_EQ(device->source(), nullptr);
}

TEST(CameraObjects, RefusedAdditionsAreNotKeptAndCarryTheHostsError) {
    const auto host = backends::inprocess::InProcessHost::create();
    const auto installed = host->install();
    // Both refusals are set before anything is added, and each has its own text, so the errors
    // below show that a stream and a device are refused separately.
    host->rejectAddStream("No room for streams");
    host->rejectAddDevice("No room for devices");
    const auto device =
        CMIOExtensionDevice::create("Camera", Uuid::random(), std::nullopt, nullptr);
    const auto provider = CMIOExtensionProvider::create(nullptr, nullptr);
    Error error;
    // The new stream is held by nothing but this call, and the empty list afterwards shows that
    // the device did not keep it despite the refusal.
    EXPECT_FALSE(device->addStream(makeStream(), &error));
    EXPECT_EQ(error.localizedDescription, "No room for streams");
    EXPECT_THAT(device->streams(), IsEmpty());
    EXPECT_FALSE(provider->addDevice(device, &error));
    EXPECT_EQ(error.localizedDescription, "No room for devices");
    EXPECT_THAT(provider->devices(), IsEmpty());
    EXPECT_FALSE(provider->addDevice(nullptr, &error));
    EXPECT_FALSE(device->addStream(nullptr, nullptr));  // no out-slot: still refused, no crash
}

}  // namespace
}  // namespace host::cmio
