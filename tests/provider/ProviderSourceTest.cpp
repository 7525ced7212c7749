/*
 * Exercises the provider source from start-up to a refused device: what it registers and logs,
 * which properties it answers, how it treats clients, and how the process ends when the host
 * refuses the device. The first three tests share a harness fixture and drain it as their last
 * step. The last one also installs a host of its own that refuses the device, and lets a child
 * process do the dying.
 */
#include <gtest/gtest.h>

#include "backends/inprocess/InProcessHost.h"
#include "provider/ProviderSource.h"
#include "tests/support/Harness.h"

namespace {

using namespace host::cmio;

class ProviderSourceTest : public ::testing::Test {
  protected:
    testsupport::Harness harness;
};

TEST_F(ProviderSourceTest, StartUpAddsTheDeviceAndLogsTheStartedLineOnce) {
    auto source = provider::ProviderSource::create(nullptr);
    ASSERT_TRUE(source->provider);
    EXPECT_EQ(source->provider->source().get(), source.get());
    EXPECT_EQ(source->provider->clientQueue(), nullptr);
    // Must stop the test on failure, since the next line indexes element 0.
    ASSERT_EQ(source->provider->devices().size(), 1u);
    EXPECT_EQ(source->provider->devices()[0], source->deviceSource->hostDevice());
    EXPECT_EQ(source->deviceSource->hostDevice()->localizedName(), "Travenly Cam");
    EXPECT_EQ(harness.log().count("Travenly Cam extension started"), 1u);
    EXPECT_EQ(harness.log().messages().back(), "Travenly Cam extension started");
    harness.drain();
}

TEST_F(ProviderSourceTest, PropertiesAreTheNameAndManufacturerAndNothingChangesThem) {
    auto source = provider::ProviderSource::create(nullptr);
    EXPECT_EQ(source->availableProperties(),
              (PropertySet{property::providerName, property::providerManufacturer}));
    struct Case {
        const char* name;
        PropertySet asked;
        std::optional<std::string> providerName;
        std::optional<std::string> manufacturer;
    };
    // An empty optional means the property must be absent from the answer. "others" asks for two
    // names the provider does not offer and expects 0 entries; "both" expects 1 + 1 = 2.
    for (const Case& c :
         {Case{"empty", {}, {}, {}}, Case{"others", {property::deviceModel, "x"}, {}, {}},
          Case{"manufacturer", {property::providerManufacturer}, {}, "Morvex"},
          Case{"both",
               {property::providerName, property::providerManufacturer},
               "Travenly Cam",
               "Morvex"}}) {
        SCOPED_TRACE(c.name);
        const auto props = source->providerPropertiesForProperties(c.asked, nullptr);
        EXPECT_EQ(props.name(), c.providerName);
        EXPECT_EQ(props.manufacturer(), c.manufacturer);
        // The size check catches extra entries that the two getters would not show.
        EXPECT_EQ(props.size(), (c.providerName ? 1u : 0u) + (c.manufacturer ? 1u : 0u));
    }
    CMIOExtensionProviderProperties change;
    change.setName("Other");
    change.setManufacturer("Other");
    // Filled in beforehand so that a write to the error on a successful call shows up as a changed
    // code.
    Error untouched{"none", 1, "untouched"};
    EXPECT_TRUE(source->setProviderProperties(change, &untouched));
    EXPECT_EQ(untouched.code, 1);
    const auto after = source->providerPropertiesForProperties(
        {property::providerName, property::providerManufacturer}, nullptr);
    EXPECT_EQ(after.name(), "Travenly Cam");
    EXPECT_EQ(after.manufacturer(), "Morvex");
    harness.drain();
}

TEST_F(ProviderSourceTest, EveryClientIsAcceptedAndDisconnectsAreHarmless) {
    auto source = provider::ProviderSource::create(nullptr);
    const auto client = std::make_shared<CMIOExtensionClient>(Uuid::random());
    Error untouched{"none", 1, "untouched"};
    EXPECT_TRUE(source->connectClient(client, &untouched));
    // The same client connects again with no disconnect between, and must still be accepted.
    EXPECT_TRUE(source->connectClient(client, &untouched));
    EXPECT_EQ(untouched.code, 1);
    // This client never connected.
    source->disconnectClient(std::make_shared<CMIOExtensionClient>(Uuid::random()));
    source->disconnectClient(client);
    harness.drain();
}

using ProviderSourceDeathTest = ProviderSourceTest;

// The threadsafe style runs the test binary again for the child, so the set-up above EXPECT_DEATH
// happens there too.
TEST_F(ProviderSourceDeathTest, ARefusedDeviceStopsTheProcessWithoutTheStartedLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the host runs threads of its own
    auto host = backends::inprocess::InProcessHost::create();
    auto installation = host->install();
    host->rejectAddDevice("the host is not accepting devices");
    // The statement runs only in the child, so the parent keeps its own log sink. EXPECT_DEATH
    // matches the child's stderr, and the pattern is anchored at both ends: a started line logged
    // there before the fatal message would fail the match.
    EXPECT_DEATH(
        {
            host::log::installSink(std::make_shared<host::log::StderrSink>());
            auto source = provider::ProviderSource::create(nullptr);
        },
        "^Fatal error: Failed to add device: the host is not accepting devices\n$");
}

}  // namespace
