// The device's query-state registration as a companion app meets it: over a real session bus,
// asked with dbus-send from another process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/DeviceSource.h"
#include "host/dispatch/SerialQueue.h"
#include "host/log/Logger.h"
#include "host/notify/Notifications.h"
#include "host/services/SessionBusCenter.h"
#include "tests/linux/BusFixture.h"

namespace {

using testsupport::DbusDaemon;
using testsupport::Inbox;
namespace status = host::notify::status;

// Puts both sides on one private bus: the device uses the installed notification center, the app
// has a connection of its own, and each question comes from a separate dbus-send process. Answers
// thus cross the bus before they reach the inbox.
class DeviceOverSessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon = DbusDaemon::start();
        if (!daemon) {
            // Skipping here also skips the test body, but TearDown() still runs.
            GTEST_SKIP() << "dbus-daemon is not installed or did not start";
        }
        host::log::installSink(log);
        auto bus = host::services::SessionBusCenter::connect(
            {host::services::notifyInterfaceName(), daemon->address(), std::chrono::seconds(5)});
        ASSERT_TRUE(bus->connected());
        host::notify::installCenter(bus);
        // The companion app's side: its own connection, listening for the two answers.
        app = host::services::SessionBusCenter::connect(
            {host::services::notifyInterfaceName(), daemon->address(), std::chrono::seconds(5)});
        for (const std::string& name :
             {device::consumersStartedName(), device::consumersStoppedName()}) {
            host::notify::Token token = -1;
            // The callback runs later on appQueue, so it copies the name, which would otherwise
            // dangle once the loop's list is gone. Inbox does its own locking for the test thread.
            ASSERT_EQ(app->registerDispatch(name, &token, appQueue,
                                            [this, name](host::notify::Token) { inbox.add(name); }),
                      status::ok);
        }
    }

    void TearDown() override {
        host::notify::installCenter(nullptr);
        host::log::installSink(nullptr);
    }

    void askFromOutside() {
        // The address in the environment sends the signal to the test's daemon and not to the
        // user's session bus. A run that fails to start or times out gives nullopt, which does not
        // equal 0 and so fails too.
        ASSERT_EQ(testsupport::run({"dbus-send", "--session", "--type=signal", "/",
                                    host::services::notifyInterfaceName() + ".Posted",
                                    "string:" + device::queryStateName()},
                                   {"DBUS_SESSION_BUS_ADDRESS=" + daemon->address()}),
                  0);
    }

    // Members are destroyed in reverse order: the app's connection is released first, then its
    // queue, then the inbox its callbacks write to, and the daemon last.
    std::unique_ptr<DbusDaemon> daemon;
    std::shared_ptr<host::log::CaptureSink> log = std::make_shared<host::log::CaptureSink>();
    Inbox inbox;
    host::dispatch::SerialQueueRef appQueue = host::dispatch::SerialQueue::create("test.app", {});
    std::shared_ptr<host::services::SessionBusCenter> app;
};

TEST_F(DeviceOverSessionBus,
       QueryStateIsAnsweredWithStoppedAtStartUpAndStartedWhileAConsumerStreams) {
    const std::string& started = device::consumersStartedName();
    const std::string& stopped = device::consumersStoppedName();
    auto source = device::DeviceSource::create("Travenly Cam", device::Components::standard());
    // The output stream's source, as the host calls it.
    const auto output = source->hostDevice()->streams().at(0)->source();

    askFromOutside();
    ASSERT_TRUE(inbox.waitFor(stopped, 1));
    // Checked after the stopped answer has arrived, so the question is known to have been handled.
    EXPECT_EQ(inbox.count(started), 0u);

    ASSERT_TRUE(output->startStream(nullptr));
    ASSERT_TRUE(inbox.waitFor(started, 1));  // the first consumer's own announcement
    askFromOutside();
    // Counts are cumulative: one announcement from startStream() plus one answer make two.
    ASSERT_TRUE(inbox.waitFor(started, 2));

    ASSERT_TRUE(output->stopStream(nullptr));
    ASSERT_TRUE(inbox.waitFor(stopped, 2));
    askFromOutside();
    // The third stopped follows the answer at start-up and the announcement from stopStream().
    ASSERT_TRUE(inbox.waitFor(stopped, 3));

    // The waits accept more labels than asked for, so this full comparison catches extra ones
    // received so far as well as a wrong order. Waiting after each step is what makes the order
    // predictable.
    EXPECT_EQ(inbox.labels(),
              (std::vector<std::string>{stopped, started, started, stopped, stopped}));
}

}  // namespace
