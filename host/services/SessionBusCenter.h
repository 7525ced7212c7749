#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/notify/Notifications.h"

namespace host::services {

// Notifications carried by the session D-Bus, so that they reach other processes of the user
// (the companion app) as well as this one. A notification named N is the broadcast signal
//   path "/", interface <interface>, member "Posted", one string argument N.
// Posting emits it; registering for N adds the match
//   type='signal',interface='<interface>',member='Posted',arg0='N'
// and delivers each arrival on the registration's queue, arrivals while one still waits there
// counting as that one; cancelling removes the match. The bus delivers a broadcast to its sender
// too, so a process receives its own posts.
//
// One connection: made on the calling thread, then all its traffic runs on a thread of its own.
// Handlers never run there; each arrival is submitted to the registration's queue. Thread-safe.
class SessionBusCenter final : public notify::Center {
  public:
    struct Options {
        // The signal's interface: the product identifier followed by ".Notify".
        std::string interfaceName;
        // A D-Bus address; empty means the user's session bus (DBUS_SESSION_BUS_ADDRESS, or
        // the bus socket in XDG_RUNTIME_DIR).
        std::string address;
        // Bound on connecting and on each call to the bus daemon.
        std::chrono::milliseconds timeout{2000};
    };

    // Connects within the bound. Always yields a center; when the bus could not be reached it
    // is disconnected and every post and registration reports status::failed at once. `lost`
    // is called once, on the bus thread, when the open connection is lost, and never when the
    // center ends it; it must not block or call into the center.
    static std::shared_ptr<SessionBusCenter> connect(Options options,
                                                     std::function<void()> lost = {});

    ~SessionBusCenter() override;
    SessionBusCenter(const SessionBusCenter&) = delete;
    SessionBusCenter& operator=(const SessionBusCenter&) = delete;

    // Hands the signal to the bus thread and returns at once, never waiting on the bus:
    // status::ok once it is handed over, status::failed for a name that is not UTF-8 or when the
    // connection is lost. A signal the bus library then refuses is counted and logged once.
    // Any thread but the bus thread.
    std::uint32_t post(const std::string& name) override;
    // Returns once the bus daemon has accepted the match (or refused it, or the call timed
    // out), so that a post from any process after it returns is delivered. A name containing
    // a quote or a backslash cannot be put in a match and yields status::invalidName.
    std::uint32_t registerDispatch(const std::string& name, notify::Token* token,
                                   dispatch::SerialQueueRef queue,
                                   notify::Handler handler) override;
    // No handler runs after cancel returns, not even for an arrival already on the queue.
    std::uint32_t cancel(notify::Token token) override;

    // False when the connection was never made or has been lost; lost connections stay lost.
    bool connected() const;

  private:
    struct Loop;

    explicit SessionBusCenter(std::unique_ptr<Loop> loop);

    // Fixed after construction.
    const std::unique_ptr<Loop> loop_;
};

// The default signal interface: the product identifier followed by ".Notify".
std::string notifyInterfaceName();

// The match rule of a registration for the name.
std::string matchRule(const std::string& interfaceName, const std::string& name);

}  // namespace host::services
