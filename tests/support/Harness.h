#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/dispatch/VirtualTime.h"
#include "host/log/Logger.h"
#include "host/notify/Notifications.h"

namespace testsupport {

// The process-wide services a test of the camera runs against: virtual time (so queues and
// timers run only when the test drains them), a capture of every log line and an in-process
// notification centre. Installed for the object's life.
class Harness {
  public:
    explicit Harness(std::uint64_t startNs = 1'000'000'000);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    host::dispatch::VirtualTime& time() { return *time_; }
    host::log::CaptureSink& log() { return *log_; }
    host::notify::InProcessCenter& notifications() { return *notifications_; }

    // Drains the queues at the current time.
    void drain() { time_->runUntilIdle(); }
    void advance(std::uint64_t ns) { time_->advanceBy(ns); }
    std::uint64_t now() const { return time_->nowNs(); }

  private:
    std::shared_ptr<host::dispatch::VirtualTime> time_;
    std::shared_ptr<host::log::CaptureSink> log_;
    std::shared_ptr<host::notify::InProcessCenter> notifications_;
};

}  // namespace testsupport
