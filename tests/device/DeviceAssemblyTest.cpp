/*
 * Checks what DeviceSource::create builds and what is left once the source is destroyed: the host
 * device, its two streams and their formats, the notification registration and the device
 * properties. Most tests need just the harness, which supplies the queues, log and notifications
 * that the camera uses. Replaceable component factories let a test make the placeholder card fail
 * or detect that it was made. The last test installs an in-process host that refuses streams and
 * expects the process to end.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "backends/inprocess/InProcessHost.h"
#include "device/DeviceSource.h"
#include "tests/support/Harness.h"

namespace {

using namespace host::cmio;

// Standard components, except that the card factory returns null. This drives the failure path in
// one test and spares others from building a card they do not look at.
device::Components withoutCard() {
    auto components = device::Components::standard();
    components.makePlaceholder = [](std::int64_t, std::int64_t,
                                    const std::vector<placeholder::Colour>&) {
        return std::unique_ptr<placeholder::Placeholder>{};
    };
    return components;
}

class DeviceAssemblyTest : public ::testing::Test {
  protected:
    // As a fixture member the harness outlives the sources, which are locals of the test bodies,
    // so a camera is torn down while its log, queues and notifications still exist.
    testsupport::Harness harness;
};

TEST_F(DeviceAssemblyTest, BuildsTheDeviceWithItsTwoStreamsAndFormats) {
    auto source = device::DeviceSource::create("Travenly Cam");
    // Start-up work queued by create must have run before the log and the notifications are
    // checked for being empty.
    harness.drain();
    const DeviceRef& device = source->hostDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->localizedName(), "Travenly Cam");
    EXPECT_EQ(device->deviceID().text(), "311ABDDE-78F5-4BF8-9219-836A74EEFF09");
    EXPECT_FALSE(device->legacyDeviceID().has_value());
    // The device leads back to the very source that made it, not to a copy or wrapper.
    EXPECT_EQ(device->source().get(), source.get());
    const auto queues = harness.time().queues();
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].label, "com.morvex.TravenlyCam.camera.device");
    EXPECT_EQ(queues[0].qualityOfService, host::dispatch::QualityOfService::userInteractive);

    const auto streamsAdded = device->streams();
    // The indexes below rely on this order, output first and input second; the teardown test also
    // takes the input as stream 1.
    ASSERT_EQ(streamsAdded.size(), 2u);
    const StreamRef& output = streamsAdded[0];
    const StreamRef& input = streamsAdded[1];
    EXPECT_EQ(output->localizedName(), "Travenly Cam Output");
    EXPECT_EQ(output->streamID().text(), "D492C0AA-E117-4503-B0C9-98C1DFA347D2");
    EXPECT_EQ(output->direction(), StreamDirection::source);
    EXPECT_NE(dynamic_cast<streams::StreamSource*>(output->source().get()), nullptr);
    EXPECT_EQ(input->localizedName(), "Travenly Cam Input");
    EXPECT_EQ(input->streamID().text(), "DC1B290B-C88A-42F9-92DE-9D47C0DF6921");
    EXPECT_EQ(input->direction(), StreamDirection::sink);
    EXPECT_EQ(input->clockType(), StreamClockType::hostTime);
    EXPECT_NE(dynamic_cast<streams::StreamSink*>(input->source().get()), nullptr);

    const auto outputFormats = output->source()->formats();
    ASSERT_EQ(outputFormats.size(), 2u);
    // The order matters as much as the codes: clients choose a format by its index, and the
    // forwarding tests use 0 for BGRA and 1 for 420v.
    const std::uint32_t codes[] = {0x42475241, 0x34323076};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outputFormats[i]->formatDescription->codecType(), codes[i]);
        EXPECT_EQ(outputFormats[i]->formatDescription->width(), 1280);
        EXPECT_EQ(outputFormats[i]->formatDescription->height(), 720);
        // Equal shortest and longest durations of 1/30 s leave one frame rate, 30 per second.
        EXPECT_EQ(outputFormats[i]->minFrameDuration, host::media::Time::make(1, 30));
        EXPECT_EQ(outputFormats[i]->maxFrameDuration, host::media::Time::make(1, 30));
    }
    const auto inputFormats = input->source()->formats();
    ASSERT_EQ(inputFormats.size(), 1u);
    EXPECT_EQ(inputFormats[0]->formatDescription->codecType(), host::media::pixelformat::bgra);
    EXPECT_EQ(inputFormats[0]->formatDescription->width(), 1280);
    EXPECT_EQ(inputFormats[0]->formatDescription->height(), 720);

    // At start-up: one sink-client update that finds nobody, a registration, nothing posted.
    EXPECT_TRUE(harness.log().messages().empty());
    // The single registration is the one for query-state; the teardown test checks that it goes
    // away with the device.
    EXPECT_EQ(harness.notifications().registrationCount(), 1u);
    EXPECT_TRUE(harness.notifications().posted().empty());
}

TEST_F(DeviceAssemblyTest, ComesUpWithoutItsCardWhenTheCardCannotBeMade) {
    auto source = device::DeviceSource::create("Travenly Cam", withoutCard());
    // The whole log is compared, so a missing card costs exactly one error message and nothing
    // else is reported.
    EXPECT_EQ(harness.log().messages(),
              std::vector<std::string>{"Could not set up the placeholder card"});
    EXPECT_EQ(harness.log().records()[0].level, host::log::Level::error);
    EXPECT_EQ(source->hostDevice()->streams().size(), 2u);
}

TEST_F(DeviceAssemblyTest, TeardownCancelsTheRegistrationAndLateCallbacksDoNothing) {
    auto source = device::DeviceSource::create("Travenly Cam", withoutCard());
    // Holding the input stream keeps it alive after its device source has gone, so that a client
    // change can still be delivered to it.
    auto input = source->hostDevice()->streams().at(1);
    std::weak_ptr<device::DeviceSource> weak = source;
    source.reset();
    // Expiry shows that nothing the test still holds, the stream included, keeps a strong
    // reference to the source. A cycle through the streams would leave it alive and registered.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(harness.notifications().registrationCount(), 0u);
    // A query-state or a client change that arrives now finds no device and does nothing.
    host::notify::post(device::queryStateName().c_str());
    input->setStreamingClients({std::make_shared<CMIOExtensionClient>(Uuid::random())});
    harness.drain();
    // The query the test posted is the one entry. A live device would have added its consumer
    // state as an answer.
    EXPECT_EQ(harness.notifications().posted(), std::vector<std::string>{device::queryStateName()});
}

TEST_F(DeviceAssemblyTest, NotificationNamesDeriveFromTheApplicationGroup) {
    EXPECT_EQ(device::consumersStartedName(),
              "MX7Q2K9D4T.com.morvex.TravenlyCam.consumers-started");
    EXPECT_EQ(device::consumersStoppedName(),
              "MX7Q2K9D4T.com.morvex.TravenlyCam.consumers-stopped");
    EXPECT_EQ(device::queryStateName(), "MX7Q2K9D4T.com.morvex.TravenlyCam.query-state");
}

TEST_F(DeviceAssemblyTest, DevicePropertiesAreConstants) {
    auto source = device::DeviceSource::create("Travenly Cam", withoutCard());
    EXPECT_EQ(source->availableProperties(),
              (PropertySet{property::deviceTransportType, property::deviceModel}));
    struct Case {
        const char* name;
        // The set asked for goes in; an empty optional in the two fields after it means that the
        // property must be absent from the answer.
        PropertySet asked;
        std::optional<std::int64_t> transport;
        std::optional<std::string> model;
    };
    const std::string model = "Travenly Virtual Camera";
    for (const Case& c :
         {Case{"empty", {}, {}, {}}, Case{"other", {"Other"}, {}, {}},
          Case{"model", {property::deviceModel}, {}, model},
          Case{
              "both", {property::deviceModel, property::deviceTransportType}, 0x76697274, model}}) {
        SCOPED_TRACE(c.name);
        // Filled with recognisable values so that a write to the error on a successful call shows
        // up as a code other than 7.
        Error untouched{"none", 7, "untouched"};
        const auto props = source->devicePropertiesForProperties(c.asked, &untouched);
        EXPECT_EQ(props.transportType(), c.transport);
        EXPECT_EQ(props.model(), c.model);
        // The size catches extra entries that the two getters would not reveal: "both" gives 1 + 1
        // = 2, while "other", an unknown name, gives 0.
        EXPECT_EQ(props.size(), (c.transport ? 1u : 0u) + (c.model ? 1u : 0u));
        EXPECT_EQ(untouched.code, 7);
    }
    CMIOExtensionDeviceProperties change;
    change.setModel("Other");
    change.setTransportType(1);
    // Setting reports success but changes nothing: the model read back is still the constant. The
    // null error pointer must be accepted too.
    EXPECT_TRUE(source->setDeviceProperties(change, nullptr));
    EXPECT_EQ(source->devicePropertiesForProperties({property::deviceModel}, nullptr).model(),
              model);
}

using DeviceAssemblyDeathTest = DeviceAssemblyTest;

TEST_F(DeviceAssemblyDeathTest, ARefusedStreamStopsTheProcessBeforeTheCardAndRegistration) {
    // In this style the child process runs the test again from its beginning, so the host is
    // created, installed and told to refuse in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the host runs threads of its own
    auto host = backends::inprocess::InProcessHost::create();
    auto installation = host->install();
    // The refusal has to be in place before create runs, since the streams are added during it.
    host->rejectAddStream("stream slots are full",
                          backends::inprocess::InProcessHost::Times::always);
    EXPECT_DEATH(
        {
            // Anything that ran after the refusal would show in the output the pattern pins.
            auto components = device::Components::standard();
            components.makePlaceholder = [](std::int64_t, std::int64_t,
                                            const std::vector<placeholder::Colour>&) {
                // EXPECT_DEATH matches what the child writes to standard error, so the marker has
                // to go there. The anchored pattern leaves no room for this extra text, so a card
                // made before the exit fails the test.
                std::fputs("card made\n", stderr);
                return std::unique_ptr<placeholder::Placeholder>{};
            };
            auto source = device::DeviceSource::create("Travenly Cam", components);
        },
        "^Fatal error: Failed to add streams: stream slots are full\n$");
}

}  // namespace
