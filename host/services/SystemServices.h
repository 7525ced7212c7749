#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "host/services/JournalSink.h"

namespace host::services {

// Which of the system's services the process ended up using.
struct SystemServices {
    // Notifications go over the session bus; otherwise they stay within the process.
    bool sessionBus = false;
    // Log lines go to the journal; otherwise to standard error.
    bool journal = false;
};

// What notifications do when no session bus answers.
enum class WithoutBus {
    fail,       // post and register report a non-zero status (the extension: nobody to tell)
    inProcess,  // they stay within the process (tools that play the companion app themselves)
};

// Installs the session-bus notification center when the user's session bus answers within the
// bound; otherwise as `without` says. True when the bus is in use.
bool installSessionBusNotifications(
    WithoutBus without, std::chrono::milliseconds busTimeout = std::chrono::milliseconds(2000));

// Called once at the top of main, before anything posts, registers or logs. Installs the
// session-bus notification center (reporting failures when no bus answers), and the journal sink
// when standard error is the journal's stream or the service manager started the process, and a
// journal runs (else the standard-error sink). Never blocks for longer than the bound.
SystemServices installSystemServices(
    std::string_view syslogIdentifier = kExtensionIdentifier,
    std::chrono::milliseconds busTimeout = std::chrono::milliseconds(2000));

// Tells the service manager that started the process (NOTIFY_SOCKET) a state change, such as
// "READY=1" or "STOPPING=1"; nothing when none did. Any thread.
void notifyServiceManager(const char* state);

}  // namespace host::services
