// Notifications over a real session bus daemon that each test starts for itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <optional>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/BuildSettings.h"
#include "host/dispatch/SerialQueue.h"
#include "host/log/Logger.h"
#include "host/notify/Notifications.h"
#include "host/services/SessionBusCenter.h"
#include "host/services/SystemServices.h"
#include "tests/linux/BusFixture.h"

namespace {

// Points DBUS_SESSION_BUS_ADDRESS at a bus for the scope, and puts the old value back after.
class ScopedBusAddress {
  public:
    explicit ScopedBusAddress(const std::string& address) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned. An empty optional records that the variable was not set,
        // which differs from being set to an empty string.
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            saved_ = previous;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress() {
        if (saved_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    // A copy would put the old value back a second time, possibly in the middle of another scope.
    ScopedBusAddress(const ScopedBusAddress&) = delete;
    ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

  private:
    std::optional<std::string> saved_;
};

using host::services::SessionBusCenter;
using testsupport::Child;
using testsupport::DbusDaemon;
using testsupport::Inbox;
using Clock = std::chrono::steady_clock;
namespace status = host::notify::status;

const std::string kGroup = host::settings::appGroupIdentifier;
const std::string kStarted = kGroup + ".consumers-started";
const std::string kStopped = kGroup + ".consumers-stopped";
const std::string kQueryState = kGroup + ".query-state";
// Not one of the system's names: posted last, so that its arrival shows that everything
// posted before it from the same connection has been delivered.
const std::string kFence = kGroup + ".test-fence";

// Each test gets its own daemon, inbox and queue. Handlers run on the queue and add a label to the
// inbox, and the test thread waits for labels there. The centers are locals of the test bodies, so
// they are gone before the inbox that the handlers reach through this.
class SessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the helpers and tests can use
        // daemon without a null check.
        daemon = DbusDaemon::start();
        if (!daemon) {
            GTEST_SKIP() << "dbus-daemon is not installed or did not start";
        }
    }

    std::shared_ptr<SessionBusCenter> connect() {
        auto center = SessionBusCenter::connect(
            {host::services::notifyInterfaceName(), daemon->address(), std::chrono::seconds(5)});
        EXPECT_TRUE(center->connected());
        return center;
    }

    // Registers for the name; each arrival is recorded as the label.
    host::notify::Token listen(SessionBusCenter& center, const std::string& name,
                               std::string label) {
        // The tests rely on -1 to tell an untouched token: a registration that fails leaves it as
        // it was.
        host::notify::Token token = -1;
        EXPECT_EQ(center.registerDispatch(
                      name, &token, queue,
                      [this, label = std::move(label)](host::notify::Token) { inbox.add(label); }),
                  status::ok)
            << name;
        return token;
    }

    std::vector<std::string> busEnvironment() const {
        // Given to child processes so that their --session option leads to this test's daemon; the
        // environment of the test process itself is not changed.
        return {"DBUS_SESSION_BUS_ADDRESS=" + daemon->address()};
    }

    std::unique_ptr<DbusDaemon> daemon;
    Inbox inbox;
    host::dispatch::SerialQueueRef queue =
        host::dispatch::SerialQueue::create("test.notifications", {});
};

TEST_F(SessionBus, EachNameReachesAnotherConnectionAndThePosterOnce) {
    auto poster = connect();
    auto other = connect();
    // Both connections also listen for the fence, because each needs its own proof that everything
    // sent earlier has arrived.
    for (const std::string& name : {kStarted, kStopped, kQueryState, kFence}) {
        listen(*poster, name, "poster " + name);
        listen(*other, name, "other " + name);
    }
    for (const std::string& name : {kStarted, kStopped, kQueryState}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(poster->post(name), status::ok);
        EXPECT_TRUE(inbox.waitFor("poster " + name));
        EXPECT_TRUE(inbox.waitFor("other " + name));
    }
    // Waiting for the first arrival of a name would not reveal a duplicate still on its way. Once
    // the fence has arrived on both connections, the counts are final and must be exactly one.
    poster->post(kFence);
    ASSERT_TRUE(inbox.waitFor("poster " + kFence));
    ASSERT_TRUE(inbox.waitFor("other " + kFence));
    for (const std::string& name : {kStarted, kStopped, kQueryState}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(inbox.count("poster " + name), 1u);
        EXPECT_EQ(inbox.count("other " + name), 1u);
    }
}

TEST_F(SessionBus, RegistrationHearsNothingOfTheOtherNames) {
    auto poster = connect();
    auto listener = connect();
    for (const std::string& name : {kStarted, kStopped, kQueryState}) {
        SCOPED_TRACE(name);
        // The labels carry the name because the inbox keeps the arrivals of earlier rounds: with a
        // plain "fence", the second round's wait would be satisfied by the first round's arrival.
        const std::string label = "only " + name;
        const auto token = listen(*listener, name, label);
        const auto fence = listen(*listener, kFence, "fence " + name);
        // In the kStarted round, for example, kStopped and kQueryState are posted and then the
        // fence. An absence can be checked only after the fence, since before it a wrong delivery
        // might merely be late.
        for (const std::string& otherName : {kStarted, kStopped, kQueryState}) {
            if (otherName != name) {
                poster->post(otherName);
            }
        }
        poster->post(kFence);
        ASSERT_TRUE(inbox.waitFor("fence " + name));
        EXPECT_EQ(inbox.count(label), 0u);
        // Both registrations end with the round, so what arrives in the next one comes from its
        // own two.
        listener->cancel(token);
        listener->cancel(fence);
    }
}

TEST_F(SessionBus, CancelStopsDeliveryAndForgetsTheToken) {
    auto poster = connect();
    auto listener = connect();
    // Two registrations for one name on one connection: cancelling the first must leave the second
    // working.
    const auto cancelled = listen(*listener, kQueryState, "cancelled");
    listen(*listener, kQueryState, "kept");
    poster->post(kQueryState);
    ASSERT_TRUE(inbox.waitFor("cancelled"));
    ASSERT_TRUE(inbox.waitFor("kept"));

    EXPECT_EQ(listener->cancel(cancelled), status::ok);
    poster->post(kQueryState);
    // The inbox counts from the start of the test, so the second "kept" shows that the post after
    // the cancel was delivered, while "cancelled" has to stay at one.
    ASSERT_TRUE(inbox.waitFor("kept", 2));
    EXPECT_EQ(inbox.count("cancelled"), 1u);
    // A token that was already cancelled is answered like a number that was not handed out.
    EXPECT_EQ(listener->cancel(cancelled), status::invalidToken);
    EXPECT_EQ(listener->cancel(12345), status::invalidToken);
}

TEST_F(SessionBus, CancelAlsoDropsAnArrivalAlreadyWaitingOnTheQueue) {
    auto poster = connect();
    auto listener = connect();
    // The registration under test has a queue of its own that can be blocked, while the fence is
    // recorded on the fixture's queue. On a shared queue the fence would be stuck behind the gate
    // as well.
    auto busyQueue = host::dispatch::SerialQueue::create("test.busy", {});
    host::notify::Token waiting = -1;
    ASSERT_EQ(listener->registerDispatch(kQueryState, &waiting, busyQueue,
                                         [this](host::notify::Token) { inbox.add("late"); }),
              status::ok);
    listen(*listener, kFence, "fence");

    std::promise<void> gate;
    // Holds the serial queue until the gate opens, so a later arrival can be queued but not run.
    // If an assertion below ends the test early, destroying the promise also makes the future
    // ready, and the queue is not left blocked.
    busyQueue->async([opened = gate.get_future().share()] { opened.wait(); });
    poster->post(kQueryState);
    poster->post(kFence);
    // The fence came after the query on the same connection, so the query's arrival is queued.
    ASSERT_TRUE(inbox.waitFor("fence"));
    // The cancel happens while the queue is still held. It must not wait for the queue to drain,
    // because the gate opens only after it returns.
    EXPECT_EQ(listener->cancel(waiting), status::ok);
    gate.set_value();
    // The queue is serial and this block is added after the arrival, so once "drained" is recorded
    // the arrival has had its turn and must have been dropped.
    busyQueue->async([this] { inbox.add("drained"); });
    ASSERT_TRUE(inbox.waitFor("drained"));
    EXPECT_EQ(inbox.count("late"), 0u);
}

TEST_F(SessionBus, HandlersRunOnTheRegistrationsQueue) {
    auto center = connect();
    host::notify::Token token = -1;
    bool onQueue = false;
    ASSERT_EQ(center->registerDispatch(kStarted, &token, queue,
                                       [&](host::notify::Token given) {
                                           // The result is stored before inbox.add, so it is set
                                           // by the time waitFor returns. token is captured by
                                           // reference and already holds its value, because the
                                           // post comes after the registration has returned.
                                           onQueue = queue->isCurrent() && given == token;
                                           inbox.add("ran");
                                       }),
              status::ok);
    center->post(kStarted);
    ASSERT_TRUE(inbox.waitFor("ran"));
    EXPECT_TRUE(onQueue);
}

TEST_F(SessionBus, NameThatCannotStandInAMatchIsRefused) {
    auto center = connect();
    host::notify::Token token = -1;
    // Values in a D-Bus match rule stand between apostrophes, so the one in "it's" would end the
    // value early. Such a name is refused as invalid and the token stays untouched.
    for (const char* name : {"it's", "back\\slash"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(center->registerDispatch(name, &token, queue, [](host::notify::Token) {}),
                  status::invalidName);
        EXPECT_EQ(token, -1);
    }
}

TEST_F(SessionBus, APostTheBusLibraryRefusesReportsFailure) {
    auto center = connect();
    // A D-Bus string must be UTF-8: the library will not build this signal.
    EXPECT_EQ(center->post("bad\xff" + kStarted), status::failed);
    // The refused post must not harm the connection: an ordinary one right after it still
    // succeeds.
    EXPECT_EQ(center->post(kStarted), status::ok);
}

TEST_F(SessionBus, SignalFromDbusSendReachesARegistration) {
    auto center = connect();
    listen(*center, kQueryState, "asked");
    // What a companion app runs: the interface is the product identifier and ".Notify".
    const auto sent = testsupport::run(
        {"dbus-send", "--session", "--type=signal", "/",
         host::services::notifyInterfaceName() + ".Posted", "string:" + kQueryState},
        busEnvironment());
    // Status 0 only says that dbus-send sent its signal; the wait below shows that the center
    // understood it.
    ASSERT_EQ(sent, 0);
    EXPECT_TRUE(inbox.waitFor("asked"));
}

TEST_F(SessionBus, PostIsSeenByDbusMonitorAsTheDocumentedSignal) {
    auto center = connect();
    const std::string interfaceName = host::services::notifyInterfaceName();
    auto monitor = Child::spawn(
        {"dbus-monitor", "--session", "type='signal',interface='" + interfaceName + "'"},
        busEnvironment());
    ASSERT_TRUE(monitor);
    // The monitor gives no sign of being ready, so the post repeats until it shows.
    const std::string expected = "path=/; interface=" + interfaceName + "; member=Posted\n" +
                                 "   string \"" + kStarted + "\"";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (monitor->output().find(expected) == std::string::npos && Clock::now() < deadline) {
        center->post(kStarted);
        // Reading for up to 100 ms also spaces out the posts. A false result ends the loop before
        // the deadline, and the check below judges what was read until then.
        if (!monitor->readFor(std::chrono::milliseconds(100))) {
            break;
        }
    }
    EXPECT_NE(monitor->output().find(expected), std::string::npos) << monitor->output();
}

TEST_F(SessionBus, LostDaemonMakesPostsAndRegistrationsFailInsteadOfHanging) {
    auto center = connect();
    listen(*center, kQueryState, "asked");
    daemon->stop();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The center notices the loss some time after stop() returns, so its state is polled, with a
    // deadline in case it does not change.
    while (center->connected() && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(center->connected());
    // Any status but ok will do: what counts is that the caller learns of the failure and gets
    // control back.
    EXPECT_NE(center->post(kStarted), status::ok);
    host::notify::Token token = -1;
    EXPECT_NE(center->registerDispatch(kStarted, &token, queue, [](host::notify::Token) {}),
              status::ok);
    EXPECT_EQ(token, -1);
}

TEST_F(SessionBus, ALostConnectionIsReportedOnceAndOneTheCenterEndsNever) {
    const SessionBusCenter::Options options{host::services::notifyInterfaceName(),
                                            daemon->address(), std::chrono::seconds(5)};
    std::atomic<int> closedLost{0};
    // The temporary center is destroyed at once. That joins its bus thread, so no callback can
    // come later and the count read next is final.
    SessionBusCenter::connect(options, [&closedLost] { ++closedLost; }).reset();
    EXPECT_EQ(closedLost.load(), 0);

    // The callback runs on another thread than the test, hence the atomic. It counts before it
    // adds to the inbox, so the count is there when the wait returns. The counter is declared
    // before the center and therefore outlives it.
    std::atomic<int> lost{0};
    auto center = SessionBusCenter::connect(options, [this, &lost] {
        ++lost;
        inbox.add("lost");
    });
    ASSERT_TRUE(center->connected());
    daemon->stop();
    EXPECT_TRUE(inbox.waitFor("lost"));
    EXPECT_FALSE(center->connected());
    center.reset();  // joins the bus thread: whatever it was to report has been reported
    EXPECT_EQ(lost.load(), 1);
}

TEST_F(SessionBus, InstalledServicesCarryTheProcessNotificationsOverTheBus) {
    // The address has to be in place before the services are installed. Locals are destroyed in
    // reverse order, so the previous sink and center are back before the old address is.
    const ScopedBusAddress address(daemon->address());
    // What installSystemServices installs is put back however the test ends.
    const host::notify::ScopedCenter centre(nullptr);
    const host::log::ScopedSink sink(nullptr);
    const auto installed = host::services::installSystemServices();
    EXPECT_TRUE(installed.sessionBus);

    host::notify::Token token = -1;
    // The registration goes through the process-wide functions and not through a center held by
    // the test. dbus-send is another process, so its signal can arrive only if the installed
    // center is really on the bus.
    ASSERT_EQ(host::notify::registerDispatch(kQueryState.c_str(), &token, queue,
                                             [this](host::notify::Token) { inbox.add("asked"); }),
              status::ok);
    ASSERT_EQ(testsupport::run(
                  {"dbus-send", "--session", "--type=signal", "/",
                   host::services::notifyInterfaceName() + ".Posted", "string:" + kQueryState},
                  busEnvironment()),
              0);
    EXPECT_TRUE(inbox.waitFor("asked"));
    // The handler refers to the fixture through this, so the registration is ended before the test
    // returns.
    host::notify::cancel(token);
}

// A socket that accepts connections into its backlog and never answers.
class SilentListener {
  public:
    // listen() without accept() is enough: the kernel completes connections into the backlog, so a
    // client connects and then waits for an answer that does not come.
    explicit SilentListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminating null. The address was zeroed and one byte is held back, so
        // the path stays terminated at any length.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // The chain stops at the first failure, so bind and listen are not tried on a descriptor
        // that was not opened.
        bound_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 4) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

TEST(SessionBusUnreachable, ReportsFailureWithinTheBoundAndTheCallerGoesOn) {
    testsupport::TempDir dir;
    SilentListener silent(dir.path() + "/silent");
    ASSERT_TRUE(silent.bound());
    struct Case {
        const char* what;
        std::string address;
    };
    // Three different points of failure: no socket to connect to, a connection whose handshake
    // gets no reply, and a text that cannot be parsed as an address. Only the second depends on
    // the time limit to end.
    for (const Case& c : {Case{"no socket", "unix:path=" + dir.path() + "/absent"},
                          Case{"daemon that never answers", "unix:path=" + dir.path() + "/silent"},
                          Case{"not an address", "nonsense"}}) {
        SCOPED_TRACE(c.what);
        const auto begin = Clock::now();
        auto center = SessionBusCenter::connect(
            {host::services::notifyInterfaceName(), c.address, std::chrono::milliseconds(300)});
        EXPECT_FALSE(center->connected());
        EXPECT_NE(center->post(kStarted), status::ok);
        host::notify::Token token = -1;
        EXPECT_NE(center->registerDispatch(kQueryState, &token,
                                           host::dispatch::SerialQueue::create("test", {}),
                                           [](host::notify::Token) {}),
                  status::ok);
        EXPECT_EQ(token, -1);
        // The measured time covers the connection attempt and also the post and the registration
        // after it. Two seconds leave room over the 300 ms limit on a busy machine and still catch
        // a call that hangs.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    }
}

TEST(SessionBusUnreachable, TheExtensionReportsFailuresAndToolsKeepTheInProcessCenter) {
    testsupport::TempDir dir;
    const ScopedBusAddress address("unix:path=" + dir.path() + "/absent");
    const host::notify::ScopedCenter centre(nullptr);
    const host::log::ScopedSink sink(nullptr);

    const auto installed = host::services::installSystemServices();
    EXPECT_FALSE(installed.sessionBus);
    // Without a bus the process is left with notifications that report failure, so a post nobody
    // can receive is not taken for a success.
    EXPECT_NE(host::notify::post(kStarted.c_str()), status::ok);
    host::notify::Token token = -1;
    EXPECT_NE(host::notify::registerDispatch(kQueryState.c_str(), &token,
                                             host::dispatch::SerialQueue::create("test", {}),
                                             [](host::notify::Token) {}),
              status::ok);

    // Clears the center installed above, so that the one found below cannot be left over from it.
    host::notify::installCenter(nullptr);
    // False is returned here too, as no bus was reached, but this choice puts an in-process center
    // in place; the cast below checks its type.
    EXPECT_FALSE(host::services::installSessionBusNotifications(
        host::services::WithoutBus::inProcess, std::chrono::milliseconds(300)));
    EXPECT_NE(
        std::dynamic_pointer_cast<host::notify::InProcessCenter>(host::notify::currentCenter()),
        nullptr);
}

}  // namespace
