/*
 * Virtual time is installed first and removed last, so the log sink and the notification centre
 * are created, installed and taken out while it is in place.
 */
#include "tests/support/Harness.h"

namespace testsupport {

Harness::Harness(std::uint64_t startNs)
    : time_(host::dispatch::VirtualTime::install(startNs)),
      log_(std::make_shared<host::log::CaptureSink>()),
      notifications_(std::make_shared<host::notify::InProcessCenter>()) {
    host::log::installSink(log_);
    host::notify::installCenter(notifications_);
}

Harness::~Harness() {
    host::notify::installCenter(nullptr);
    host::log::installSink(nullptr);
    host::dispatch::VirtualTime::uninstall();
}

}  // namespace testsupport
