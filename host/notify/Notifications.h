#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ProcessWide.h"
#include "host/ThreadSafety.h"
#include "host/dispatch/SerialQueue.h"

namespace host::notify {

// Process-wide notifications: a notification is a name and nothing else, and reaches every
// registration for that name in every process that the backend connects, the poster's included.
using Token = std::int32_t;
using Handler = std::function<void(Token)>;

// Statuses; 0 is success.
namespace status {
constexpr std::uint32_t ok = 0;
constexpr std::uint32_t invalidName = 1;
constexpr std::uint32_t invalidToken = 2;
constexpr std::uint32_t invalidRequest = 3;
constexpr std::uint32_t failed = 1000000;
}  // namespace status

// A backend that carries the notifications (in-process, or a message bus).
class Center {
  public:
    virtual ~Center() = default;
    virtual std::uint32_t post(const std::string& name) = 0;
    // On success writes a token of the registration into *token; the handler then runs on
    // the queue once per arrival of the name.
    virtual std::uint32_t registerDispatch(const std::string& name, Token* token,
                                           dispatch::SerialQueueRef queue, Handler handler) = 0;
    virtual std::uint32_t cancel(Token token) = 0;
};

// The process's backend; in-process until another is installed. nullptr restores that.
void installCenter(std::shared_ptr<Center> center);
std::shared_ptr<Center> currentCenter();
// A centre installed for a scope, the one before restored after it.
using ScopedCenter = ScopedInstall<Center, &installCenter, &currentCenter>;

// The operations the extension calls. Names are NUL-terminated UTF-8.
std::uint32_t post(const char* name);
std::uint32_t registerDispatch(const char* name, Token* token, dispatch::SerialQueueRef queue,
                               Handler handler);
std::uint32_t cancel(Token token);

// Delivers within this process only. Thread-safe.
class InProcessCenter final : public Center {
  public:
    std::uint32_t post(const std::string& name) override;
    std::uint32_t registerDispatch(const std::string& name, Token* token,
                                   dispatch::SerialQueueRef queue, Handler handler) override;
    std::uint32_t cancel(Token token) override;

    // Every name posted so far, in order (for tests).
    std::vector<std::string> posted() const;
    std::size_t registrationCount() const;

  private:
    struct Registration {
        Token token;
        std::string name;
        std::weak_ptr<dispatch::SerialQueue> queue;
        std::shared_ptr<Handler> handler;
    };

    mutable host::Mutex lock_;
    // Guarded by lock_.
    std::vector<Registration> registrations_ GUARDED_BY(lock_);
    std::vector<std::string> posted_ GUARDED_BY(lock_);
    Token nextToken_ GUARDED_BY(lock_) = 1;
};

}  // namespace host::notify
