#include "host/services/SessionBusCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "host/BuildSettings.h"
#include "host/dispatch/WorkerThread.h"
#include "host/log/ExtensionLogger.h"

namespace host::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/";
// Arrivals the bus thread handles before it runs the commands waiting again.
constexpr int kProcessBatch = 64;
constexpr const char* kMember = "Posted";

struct BusRelease {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusRef = std::unique_ptr<sd_bus, BusRelease>;

struct SlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotRef = std::unique_ptr<sd_bus_slot, SlotRelease>;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

std::uint64_t microseconds(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// A value in a D-Bus address: bytes outside the optionally-escaped set become %XX.
std::string escapeAddressValue(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '_' ||
                           byte == '/' || byte == '.' || byte == '*';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime == '/') {
        return "unix:path=" + escapeAddressValue(std::string(runtime) + "/bus");
    }
    return {};
}

// Opens a client connection and waits, within the bound, until the daemon has answered Hello.
BusRef openBus(const std::string& address, std::chrono::milliseconds timeout) {
    if (address.empty()) {
        return nullptr;
    }
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        return nullptr;
    }
    BusRef bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_set_description(raw, "travenly-cam") < 0 ||
        sd_bus_set_method_call_timeout(raw, microseconds(timeout)) < 0 || sd_bus_start(raw) < 0) {
        return nullptr;
    }
    const auto deadline = Clock::now() + timeout;
    while (sd_bus_is_ready(raw) <= 0) {
        const int processed = sd_bus_process(raw, nullptr);
        if (processed < 0 || sd_bus_is_open(raw) <= 0) {
            return nullptr;
        }
        if (processed > 0) {
            continue;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero() || sd_bus_wait(raw, microseconds(left)) < 0) {
            return nullptr;
        }
    }
    return bus;
}

// Milliseconds from now until an absolute CLOCK_MONOTONIC deadline in microseconds; -1 for none.
int pollTimeoutMs(std::uint64_t deadlineUs) {
    if (deadlineUs == std::numeric_limits<std::uint64_t>::max()) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (deadlineUs <= nowUs) {
        return 0;
    }
    const std::uint64_t ms = (deadlineUs - nowUs + 999u) / 1000u;
    return ms > 60'000u ? 60'000 : static_cast<int>(ms);
}

// Whether the bytes are UTF-8 as D-Bus takes it: no overlong forms, no surrogates, nothing past
// U+10FFFF, no NUL.
bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1Fu, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0Fu, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

struct SessionBusCenter::Loop {
    using Done = std::shared_ptr<std::promise<std::uint32_t>>;

    struct Registration {
        std::string name;
        std::weak_ptr<dispatch::SerialQueue> queue;
        std::shared_ptr<notify::Handler> handler;
        // Set while an arrival waits on the queue: those that come meanwhile are that one.
        std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
    };

    // Sent without an answer: the poster (the device queue) never waits on the bus.
    struct Post {
        std::string name;
    };
    struct AddMatch {
        notify::Token token;
        std::string rule;
        Done done;
    };
    struct RemoveMatch {
        notify::Token token;
    };
    using Command = std::variant<Post, AddMatch, RemoveMatch>;

    // A match on the bus, installed or waiting for the daemon's answer. Lives on the bus thread.
    struct Match {
        Loop* loop = nullptr;
        notify::Token token = 0;
        SlotRef slot;
        Done done;  // set until the daemon answers
        bool refused = false;

        void finish(std::uint32_t status) {
            if (done) {
                done->set_value(status);
                done.reset();
            }
        }
        ~Match() { finish(notify::status::failed); }
    };

    Loop(std::string interface, std::chrono::milliseconds bound, std::function<void()> onLost,
         BusRef openedBus, UniqueFd fd)
        : interfaceName(std::move(interface)),
          timeout(bound),
          lost(std::move(onLost)),
          wake(std::move(fd)),
          bus(std::move(openedBus)),
          open(bus != nullptr) {}

    // Fixed after construction.
    const std::string interfaceName;
    const std::chrono::milliseconds timeout;
    const std::function<void()> lost;
    const UniqueFd wake;

    // Touched only by the bus thread once it runs (by the constructor before that).
    BusRef bus;
    std::map<notify::Token, std::unique_ptr<Match>> matches;
    std::uint64_t failedPosts = 0;  // logged at the first

    mutable std::mutex lock;
    // Guarded by lock.
    bool open = false;
    std::deque<Command> commands;
    std::map<notify::Token, Registration> registrations;
    notify::Token nextToken = 1;
    bool stopping = false;

    // Started once after construction when the bus is open; stopped by stop().
    std::optional<dispatch::WorkerThread> thread;

    // Any thread. Queues a command for the bus thread; false when the bus is not open or the
    // center is stopping.
    bool submit(Command command) {
        {
            std::lock_guard guard(lock);
            // Once stopping, the bus thread may have run its last commands: nothing would
            // answer a new one.
            if (!open || stopping) {
                return false;
            }
            commands.push_back(std::move(command));
        }
        wakeUp();
        return true;
    }

    void wakeUp() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    }

    // The owner's thread: what is queued is still sent, within the bound, before the bus closes.
    void stop() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        if (thread) {
            thread->stop();
        }
    }

    // Runs on the bus thread: hands one arrival to its registration's queue. The task holds the
    // handler weakly, so a registration cancelled before the task runs gets nothing.
    // Arrivals while one waits on the queue are answered by it: a flood from any process of the
    // user puts one task on the queue, not one per signal.
    void deliver(notify::Token token) {
        std::shared_ptr<dispatch::SerialQueue> queue;
        std::weak_ptr<notify::Handler> handler;
        std::shared_ptr<std::atomic<bool>> pending;
        {
            std::lock_guard guard(lock);
            const auto found = registrations.find(token);
            if (found == registrations.end()) {
                return;
            }
            queue = found->second.queue.lock();
            handler = found->second.handler;
            pending = found->second.pending;
        }
        if (queue && !pending->exchange(true, std::memory_order_acq_rel)) {
            queue->async([token, weakHandler = std::move(handler), pending] {
                // Cleared first: an arrival while the handler runs is answered again.
                pending->store(false, std::memory_order_release);
                if (const auto running = weakHandler.lock()) {
                    (*running)(token);
                }
            });
        }
    }

    static int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
        const Match* match = static_cast<const Match*>(userdata);
        match->loop->deliver(match->token);
        return 0;
    }

    static int onInstalled(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        Match* match = static_cast<Match*>(userdata);
        match->refused = sd_bus_message_is_method_error(reply, nullptr) > 0;
        match->finish(match->refused ? notify::status::failed : notify::status::ok);
        return 0;
    }

    // Runs on the bus thread.
    void execute(Command& command, bool live) {
        if (auto* post = std::get_if<Post>(&command)) {
            // The bus library refuses a signal it cannot queue (a full outgoing queue); the
            // poster has gone on, so the failure is counted here.
            const int sent = live ? sd_bus_emit_signal(bus.get(), kPath, interfaceName.c_str(),
                                                       kMember, "s", post->name.c_str())
                                  : -ENOTCONN;
            if (sent < 0 && failedPosts++ == 0) {
                log::extensionLogger().log(
                    log::Level::error,
                    "Could not send a notification on the session bus: %{public}s",
                    {std::string(std::strerror(-sent))});
            }
        } else if (auto* add = std::get_if<AddMatch>(&command)) {
            auto match = std::make_unique<Match>();
            match->loop = this;
            match->token = add->token;
            match->done = std::move(add->done);
            sd_bus_slot* slot = nullptr;
            if (live && sd_bus_add_match_async(bus.get(), &slot, add->rule.c_str(), &onSignal,
                                               &onInstalled, match.get()) >= 0) {
                match->slot.reset(slot);
                matches[add->token] = std::move(match);
            }
            // Otherwise the match is dropped here and its waiter learns of the failure.
        } else if (auto* remove = std::get_if<RemoveMatch>(&command)) {
            matches.erase(remove->token);
        }
    }

    // Runs on the bus thread after the bus closed: nothing more can be sent.
    void lose() {
        std::deque<Command> stranded;
        {
            std::lock_guard guard(lock);
            open = false;
            stranded.swap(commands);
        }
        for (Command& command : stranded) {
            execute(command, false);
        }
        matches.clear();
    }

    // The bus thread's loop: runs commands, lets sd-bus read and write, sleeps in poll.
    void run(const dispatch::StopFlag& stop) {
        bool live = true;
        for (;;) {
            std::deque<Command> due;
            bool stopNow = false;
            {
                std::lock_guard guard(lock);
                due.swap(commands);
                stopNow = stop.requested();
            }
            for (Command& command : due) {
                execute(command, live);
            }
            if (stopNow) {
                break;
            }
            int events = 0;
            int timeoutMs = -1;
            if (live) {
                // A bounded batch, then the commands again: a flood of arrivals must not hold
                // back what this process sends.
                int processed = 0;
                int batch = 0;
                while (batch < kProcessBatch &&
                       (processed = sd_bus_process(bus.get(), nullptr)) > 0) {
                    ++batch;
                }
                std::erase_if(matches, [](const auto& entry) { return entry.second->refused; });
                if (processed < 0 || sd_bus_is_open(bus.get()) <= 0) {
                    log::extensionLogger().log(
                        log::Level::error, "Lost the session bus: %{public}s",
                        {std::string(processed < 0 ? std::strerror(-processed) : "it closed")});
                    live = false;
                    lose();
                    if (lost) {
                        lost();
                    }
                    continue;
                }
                events = sd_bus_get_events(bus.get());
                std::uint64_t deadlineUs = std::numeric_limits<std::uint64_t>::max();
                sd_bus_get_timeout(bus.get(), &deadlineUs);
                timeoutMs = batch == kProcessBatch ? 0 : pollTimeoutMs(deadlineUs);
            }
            pollfd fds[2] = {{wake.get(), POLLIN, 0},
                             {live ? sd_bus_get_fd(bus.get()) : -1,
                              static_cast<short>(events > 0 ? events : 0), 0}};
            ::poll(fds, live ? 2 : 1, timeoutMs);
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t drained = ::read(wake.get(), &count, sizeof count);
            }
        }
        matches.clear();
        if (live) {
            flush();
        }
        bus.reset();
    }

    // Runs on the bus thread: sends what is queued, within the bound, before the bus closes.
    void flush() {
        const auto deadline = Clock::now() + timeout;
        while (sd_bus_process(bus.get(), nullptr) >= 0 && sd_bus_is_open(bus.get()) > 0 &&
               (sd_bus_get_events(bus.get()) & POLLOUT) != 0) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero() || sd_bus_wait(bus.get(), microseconds(left)) < 0) {
                return;
            }
        }
    }
};

std::shared_ptr<SessionBusCenter> SessionBusCenter::connect(Options options,
                                                            std::function<void()> lost) {
    const std::string address = options.address.empty() ? sessionBusAddress() : options.address;
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    BusRef bus;
    if (wake.get() >= 0 && sd_bus_interface_name_is_valid(options.interfaceName.c_str()) > 0) {
        bus = openBus(address, options.timeout);
    }
    auto loop = std::make_unique<Loop>(std::move(options.interfaceName), options.timeout,
                                       std::move(lost), std::move(bus), std::move(wake));
    if (loop->open) {
        Loop* running = loop.get();
        loop->thread.emplace(
            "travenly-bus", dispatch::QualityOfService::unspecified,
            [running](const dispatch::StopFlag& stop) { running->run(stop); },
            [running] { running->wakeUp(); });
    }
    return std::shared_ptr<SessionBusCenter>(new SessionBusCenter(std::move(loop)));
}

SessionBusCenter::SessionBusCenter(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

SessionBusCenter::~SessionBusCenter() {
    loop_->stop();
}

bool SessionBusCenter::connected() const {
    std::lock_guard guard(loop_->lock);
    return loop_->open;
}

std::uint32_t SessionBusCenter::post(const std::string& name) {
    // A D-Bus string is UTF-8: the bus library would refuse to build any other signal.
    if (!validUtf8(name) || !loop_->submit(Loop::Post{name})) {
        return notify::status::failed;
    }
    return notify::status::ok;
}

std::uint32_t SessionBusCenter::registerDispatch(const std::string& name, notify::Token* token,
                                                 dispatch::SerialQueueRef queue,
                                                 notify::Handler handler) {
    if (name.find_first_of("'\\") != std::string::npos) {
        return notify::status::invalidName;
    }
    if (token == nullptr || !queue || !handler) {
        return notify::status::invalidRequest;
    }
    Loop& loop = *loop_;
    auto done = std::make_shared<std::promise<std::uint32_t>>();
    std::future<std::uint32_t> answer = done->get_future();
    notify::Token issued = 0;
    {
        std::lock_guard guard(loop.lock);
        if (!loop.open) {
            return notify::status::failed;
        }
        issued = loop.nextToken;
        loop.nextToken = issued == std::numeric_limits<notify::Token>::max() ? 1 : issued + 1;
        // In the table before the match exists, so that no arrival after installation is missed.
        loop.registrations[issued] =
            Loop::Registration{name, queue, std::make_shared<notify::Handler>(std::move(handler))};
        loop.commands.push_back(
            Loop::AddMatch{issued, matchRule(loop.interfaceName, name), std::move(done)});
    }
    loop.wakeUp();
    // The daemon's answer comes within the call bound; the margin covers a bus thread that is
    // busy with the queue ahead of the command.
    std::uint32_t result = notify::status::failed;
    if (answer.wait_for(2 * loop.timeout + std::chrono::seconds(1)) == std::future_status::ready) {
        result = answer.get();
    }
    if (result != notify::status::ok) {
        {
            std::lock_guard guard(loop.lock);
            loop.registrations.erase(issued);
        }
        loop.submit(Loop::RemoveMatch{issued});
        return result;
    }
    *token = issued;
    return notify::status::ok;
}

std::uint32_t SessionBusCenter::cancel(notify::Token token) {
    {
        std::lock_guard guard(loop_->lock);
        if (loop_->registrations.erase(token) == 0) {
            return notify::status::invalidToken;
        }
    }
    loop_->submit(Loop::RemoveMatch{token});
    return notify::status::ok;
}

std::string notifyInterfaceName() {
    return std::string(settings::productIdentifier) + ".Notify";
}

std::string matchRule(const std::string& interfaceName, const std::string& name) {
    return "type='signal',interface='" + interfaceName + "',member='" + kMember + "',arg0='" +
           name + "'";
}

}  // namespace host::services
