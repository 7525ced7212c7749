/*
 * Posts notifications by name through an in-process centre and checks who receives them, with
 * virtual time deciding when deliveries run. A typical test registers a callback on the serial
 * queue, posts, calls runUntilIdle and then reads what the callbacks recorded. Nothing reaches a
 * callback before runUntilIdle, so a test can cancel a registration or drop a queue between the
 * post and its delivery.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/dispatch/SerialQueue.h"
#include "host/dispatch/VirtualTime.h"
#include "host/notify/Notifications.h"

namespace host::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InProcessNotifications : public ::testing::Test {
  protected:
    void SetUp() override {
        // Virtual time is installed before the queue is created, and TearDown drops the queue
        // before uninstalling it, so the fixture holds a queue only while virtual time is in
        // place.
        time = dispatch::VirtualTime::install();
        center = std::make_shared<InProcessCenter>();
        installCenter(center);
        queue = dispatch::SerialQueue::create("test.notify", dispatch::QualityOfService::standard);
    }
    void TearDown() override {
        installCenter(nullptr);
        queue.reset();
        dispatch::VirtualTime::uninstall();
    }

    // Registers for the name; each delivery records the name and whether it ran on the queue.
    Token listen(const char* name) {
        Token token = 0;
        EXPECT_EQ(registerDispatch(name, &token, queue,
                                   [this, name](Token t) {
                                       // The callback keeps the bare name pointer and the
                                       // fixture's address, so both must outlive the registration;
                                       // the tests pass string literals.
                                       deliveries.push_back(name);
                                       tokens.push_back(t);
                                       // One delivery off the queue turns this false for good. It
                                       // stays true when nothing arrives, so it proves something
                                       // only next to a check of deliveries.
                                       onQueue = onQueue && queue->isCurrent();
                                   }),
                  status::ok);
        return token;
    }

    std::shared_ptr<dispatch::VirtualTime> time;
    std::shared_ptr<InProcessCenter> center;
    dispatch::SerialQueueRef queue;
    std::vector<std::string> deliveries;
    std::vector<Token> tokens;
    bool onQueue = true;
};

TEST_F(InProcessNotifications, PostReachesRegistrationsForThatNameOnlyOnTheirQueue) {
    const Token started = listen("group.consumers-started");
    listen("group.consumers-stopped");
    EXPECT_EQ(post("group.consumers-started"), status::ok);
    EXPECT_THAT(deliveries, IsEmpty());  // delivered on the queue, not inside post
    time->runUntilIdle();
    EXPECT_THAT(deliveries, ElementsAre("group.consumers-started"));
    EXPECT_THAT(tokens, ElementsAre(started));
    EXPECT_TRUE(onQueue);
    EXPECT_THAT(center->posted(), ElementsAre("group.consumers-started"));
}

TEST_F(InProcessNotifications, EveryRegistrationOfTheNameGetsEachPost) {
    listen("group.query-state");
    listen("group.query-state");
    post("group.query-state");
    post("group.query-state");
    time->runUntilIdle();
    // Two registrations times two posts gives four; identical registrations and identical posts
    // are not merged.
    EXPECT_EQ(deliveries.size(), 4u);
}

TEST_F(InProcessNotifications, CancelStopsDelivery) {
    const Token token = listen("group.query-state");
    EXPECT_EQ(cancel(token), status::ok);
    post("group.query-state");
    time->runUntilIdle();
    EXPECT_THAT(deliveries, IsEmpty());
    EXPECT_EQ(center->registrationCount(), 0u);
    EXPECT_EQ(cancel(token), status::invalidToken);
}

TEST_F(InProcessNotifications, APostAlreadyUnderWayIsNotDeliveredAfterCancel) {
    const Token token = listen("group.query-state");
    post("group.query-state");
    // The post has returned but its delivery has not run, so the cancellation has to count at
    // delivery time too.
    cancel(token);
    time->runUntilIdle();
    EXPECT_THAT(deliveries, IsEmpty());
}

TEST_F(InProcessNotifications, ARegistrationWhoseQueueIsGoneGetsNothing) {
    auto other = dispatch::SerialQueue::create("test.gone", dispatch::QualityOfService::standard);
    Token token = 0;
    bool delivered = false;
    registerDispatch("group.query-state", &token, other, [&](Token) { delivered = true; });
    other.reset();
    EXPECT_EQ(post("group.query-state"), status::ok);
    time->runUntilIdle();
    EXPECT_FALSE(delivered);
}

TEST_F(InProcessNotifications, RefusesMissingArguments) {
    Token token = 0;
    EXPECT_EQ(post(nullptr), status::invalidName);
    EXPECT_EQ(registerDispatch(nullptr, &token, queue, [](Token) {}), status::invalidName);
    EXPECT_EQ(registerDispatch("n", nullptr, queue, [](Token) {}), status::invalidRequest);
    EXPECT_EQ(registerDispatch("n", &token, nullptr, [](Token) {}), status::invalidRequest);
    EXPECT_EQ(registerDispatch("n", &token, queue, nullptr), status::invalidRequest);
    // Each refused call above lacks exactly one argument, and the zero shows that none of them
    // left a registration behind.
    EXPECT_EQ(center->registrationCount(), 0u);
}

}  // namespace
}  // namespace host::notify
