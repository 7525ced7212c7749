#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/dispatch/SerialQueue.h"

namespace host::dispatch {

// Test-controlled time. While installed, the host clock reads the virtual time, queues made
// from then on run no thread of their own, and tasks and timer ticks run only when the test
// drains them, on the test's thread. So a test advances time by exact nanoseconds and sees
// every tick that falls due, in deadline order.
//
// Install before making any queue; uninstall after the last one is gone.
class VirtualTime {
  public:
    // Installs virtual time starting at startNs.
    static std::shared_ptr<VirtualTime> install(std::uint64_t startNs = 1'000'000'000);
    static void uninstall();
    static bool isInstalled();

    std::uint64_t nowNs() const;

    // The serial queues made since install that are still alive, in order of creation: what a
    // test knows of queues it cannot reach.
    struct QueueInfo {
        std::string label;
        QualityOfService qualityOfService = QualityOfService::unspecified;
    };
    std::vector<QueueInfo> queues() const;

    // Runs every queued task, and whatever those tasks submit, at the current time.
    void runUntilIdle();
    // Moves the time forward, running each timer tick at its deadline and draining the queues
    // after each, then drains once more at the new time.
    void advanceBy(std::uint64_t ns);
    void advanceTo(std::uint64_t ns);

    VirtualTime() = default;
};

}  // namespace host::dispatch
