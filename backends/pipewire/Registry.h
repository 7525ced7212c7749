#pragma once

#include "backends/HostNames.h"

#include <spa/utils/hook.h>

#include <cstdint>
#include <functional>
#include <memory>

struct pw_proxy;
struct pw_registry;
struct pw_link_info;
struct spa_dict;

namespace backends::pipewire {

class Session;

// A global of the daemon's that a node bound: its proxy and the one listener on it, which go
// together. Loop thread only (or the loop's lock), like every PipeWire object of the session.
class BoundObject {
  public:
    BoundObject() = default;
    explicit BoundObject(pw_proxy* proxy) : proxy_(proxy) {}
    // The listener first, then the proxy: no event reaches a listener being destroyed.
    ~BoundObject();
    BoundObject(BoundObject&& other) noexcept;
    BoundObject& operator=(BoundObject&& other) noexcept;

    explicit operator bool() const { return proxy_ != nullptr; }
    pw_proxy* get() const { return proxy_; }

    // Listens to the object's own events (a pw_node_events, pw_port_events, … table that
    // outlives the object) with `data`. Once per object, and after its last move: the listener
    // stays where it is.
    void listen(const void* events, void* data);

  private:
    void reset();

    pw_proxy* proxy_ = nullptr;
    spa_hook hook_{};
    bool listening_ = false;
};

// The daemon's registry as one node watches it: every global as it comes and goes, in the order
// the daemon sent them on the session's connection, and the binding of those the node follows.
// Each node has its own, so that nodes stay independent of each other. Made, used and
// destroyed on the loop thread or with the loop's lock held.
class Registry {
  public:
    struct Events {
        std::function<void(std::uint32_t id, const char* type, const spa_dict* props)> global;
        std::function<void(std::uint32_t id)> globalRemove;
    };

    // None when PipeWire refuses the registry proxy.
    static std::unique_ptr<Registry> open(Session& session, Events events);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The global bound as `type` at `version`; empty when PipeWire refuses.
    BoundObject bind(std::uint32_t id, const char* type, std::uint32_t version) const;
    // Asks the daemon to destroy the global (a link the node takes down).
    void destroy(std::uint32_t id) const;

    struct Key {};
    Registry(Key, pw_registry* registry, Events events);

  private:
    pw_registry* const registry_;
    const Events events_;
    spa_hook hook_{};
};

// A link bound for its info, which `onInfo` gets each time the daemon sends it. Loop thread.
class LinkWatch {
  public:
    using OnInfo = std::function<void(const pw_link_info& info)>;

    // None when the link cannot be bound.
    static std::unique_ptr<LinkWatch> bind(const Registry& registry, std::uint32_t id,
                                           OnInfo onInfo);

    struct Key {};
    LinkWatch(Key, BoundObject link, OnInfo onInfo);

  private:
    const OnInfo onInfo_;
    BoundObject link_;  // after onInfo_: its listener goes first
};

}  // namespace backends::pipewire
