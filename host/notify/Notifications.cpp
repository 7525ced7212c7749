/*
 * Routes named notifications from free functions to the installed centre, and supplies the centre
 * that delivers inside the process. The free functions for posting and registering reject null or
 * incomplete arguments before they look up the centre. In the in-process centre one lock guards
 * the registrations, the record of posts and the token counter; a post collects its targets under
 * that lock and queues their handlers after releasing it.
 */
#include "host/notify/Notifications.h"

#include <algorithm>

#include "host/ProcessWide.h"

namespace host::notify {
namespace {

ProcessWide<Center>& centerSlot() {
    // Allocated once and never deleted, so the slot stays usable while other static objects are
    // destroyed at exit.
    static auto* slot = new ProcessWide<Center>(
        []() -> std::shared_ptr<Center> { return std::make_shared<InProcessCenter>(); });
    return *slot;
}

}  // namespace

void installCenter(std::shared_ptr<Center> center) {
    centerSlot().install(std::move(center));
}

std::shared_ptr<Center> currentCenter() {
    return centerSlot().current();
}

std::uint32_t post(const char* name) {
    if (name == nullptr) {
        return status::invalidName;
    }
    return currentCenter()->post(name);
}

std::uint32_t registerDispatch(const char* name, Token* token, dispatch::SerialQueueRef queue,
                               Handler handler) {
    if (name == nullptr) {
        return status::invalidName;
    }
    if (token == nullptr || !queue || !handler) {
        return status::invalidRequest;
    }
    return currentCenter()->registerDispatch(name, token, std::move(queue), std::move(handler));
}

std::uint32_t cancel(Token token) {
    // The token is looked up in the centre current now; InProcessCenter finds only tokens that it
    // issued itself.
    return currentCenter()->cancel(token);
}

std::uint32_t InProcessCenter::post(const std::string& name) {
    // Filled under the lock and used after it, so a handler that posts, registers or cancels does
    // not meet a lock still held by this post.
    std::vector<std::pair<Token, std::pair<dispatch::SerialQueueRef, std::shared_ptr<Handler>>>>
        due;
    {
        host::MutexLock guard(lock_);
        posted_.push_back(name);
        for (const Registration& r : registrations_) {
            if (r.name == name) {
                // The registration holds its queue weakly: one whose queue is gone is skipped here
                // but stays listed until it is cancelled.
                if (auto queue = r.queue.lock()) {
                    due.push_back({r.token, {std::move(queue), r.handler}});
                }
            }
        }
    }
    // The task holds the handler weakly: a registration cancelled before the task runs gets
    // nothing, as if the post had come after the cancel.
    for (auto& [token, target] : due) {
        target.first->async([token = token, weakHandler = std::weak_ptr<Handler>(target.second)] {
            if (const auto handler = weakHandler.lock()) {
                (*handler)(token);
            }
        });
    }
    return status::ok;
}

std::uint32_t InProcessCenter::registerDispatch(const std::string& name, Token* token,
                                                dispatch::SerialQueueRef queue, Handler handler) {
    // The lock is held until *token is written, so a post cannot find the registration while the
    // caller's token is still unset.
    host::MutexLock guard(lock_);
    const Token issued = nextToken_++;
    registrations_.push_back(
        Registration{issued, name, queue, std::make_shared<Handler>(std::move(handler))});
    *token = issued;
    return status::ok;
}

std::uint32_t InProcessCenter::cancel(Token token) {
    host::MutexLock guard(lock_);
    // Tokens come from a counter that starts at 1: cancelling token 1 twice gives ok, then
    // invalidToken.
    const auto removed =
        std::erase_if(registrations_, [token](const Registration& r) { return r.token == token; });
    return removed > 0 ? status::ok : status::invalidToken;
}

std::vector<std::string> InProcessCenter::posted() const {
    host::MutexLock guard(lock_);
    return posted_;
}

std::size_t InProcessCenter::registrationCount() const {
    host::MutexLock guard(lock_);
    return registrations_.size();
}

}  // namespace host::notify
