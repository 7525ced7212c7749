#include "host/services/SystemServices.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "host/log/Logger.h"
#include "host/notify/Notifications.h"
#include "host/services/SessionBusCenter.h"

namespace host::services {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

}  // namespace

SystemServices installSystemServices(std::string_view syslogIdentifier,
                                     std::chrono::milliseconds busTimeout) {
    SystemServices installed;

    // The journal library drops entries silently when no journal listens, so a service
    // started where none runs keeps writing to standard error.
    installed.journal =
        logsToJournal(std::getenv("JOURNAL_STREAM"), std::getenv("INVOCATION_ID"), STDERR_FILENO) &&
        access(kJournalSocket, F_OK) == 0;
    if (installed.journal) {
        log::installSink(std::make_shared<JournalSink>(std::string(syslogIdentifier)));
    } else {
        log::installSink(std::make_shared<log::StderrSink>());
    }

    installed.sessionBus = installSessionBusNotifications(WithoutBus::fail, busTimeout);
    return installed;
}

bool installSessionBusNotifications(WithoutBus without, std::chrono::milliseconds busTimeout) {
    auto bus = SessionBusCenter::connect({notifyInterfaceName(), {}, busTimeout});
    // Read before the move below, which leaves bus null.
    const bool connected = bus->connected();
    // With WithoutBus::fail even a disconnected center is installed, so later posts report
    // status::failed; with inProcess it is dropped and the center in place stays.
    if (connected || without == WithoutBus::fail) {
        notify::installCenter(std::move(bus));
    }
    return connected;
}

void notifyServiceManager(const char* state) {
    // A manager that cannot be told is no reason to stop: it times the start out itself.
    sd_notify(0, state);
}

}  // namespace host::services
