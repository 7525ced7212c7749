/*
 * Wraps PipeWire proxies and their C event tables in owning C++ objects. Registry forwards
 * arriving and departing globals to its callbacks, and its bind hands out a BoundObject that owns
 * the new proxy. LinkWatch takes such an object for a link, keeps it as a member and listens on
 * it. PipeWire holds plain pointers to the hooks, the tables and the listening object, so
 * addresses must stay fixed from the moment of listening until the hook is removed.
 */
#include "backends/pipewire/Registry.h"

#include <pipewire/pipewire.h>

#include <cassert>
#include <utility>

#include "backends/pipewire/Session.h"

namespace backends::pipewire {

BoundObject::~BoundObject() {
    reset();
}

BoundObject::BoundObject(BoundObject&& other) noexcept {
    *this = std::move(other);
}

BoundObject& BoundObject::operator=(BoundObject&& other) noexcept {
    // A listening hook is linked into the proxy's list by its address, so it cannot move.
    assert(!other.listening_ && "a bound object is moved only before it listens");
    // Without this test a self-move would destroy the proxy it is meant to keep.
    if (this != &other) {
        reset();
        // Only the proxy changes hands. The source is left empty, so its destructor does nothing,
        // and the hook here stays unused until listen.
        proxy_ = std::exchange(other.proxy_, nullptr);
    }
    return *this;
}

void BoundObject::listen(const void* events, void* data) {
    if (proxy_ == nullptr || listening_) {
        return;
    }
    listening_ = true;
    pw_proxy_add_object_listener(proxy_, &hook_, events, data);
}

void BoundObject::reset() {
    // Only a hook that was added may be removed, since removal unlinks it from the proxy's list.
    if (listening_) {
        spa_hook_remove(&hook_);
        hook_ = spa_hook{};
        listening_ = false;
    }
    if (proxy_ != nullptr) {
        pw_proxy_destroy(std::exchange(proxy_, nullptr));
    }
}

std::unique_ptr<Registry> Registry::open(Session& session, Events events) {
    pw_registry* registry = pw_core_get_registry(session.core(), PW_VERSION_REGISTRY, 0);
    if (registry == nullptr) {
        return nullptr;
    }
    return std::make_unique<Registry>(Key{}, registry, std::move(events));
}

Registry::Registry(Key, pw_registry* registry, Events events)
    : registry_(registry), events_(std::move(events)) {
    // One static table serves every Registry, because the listener keeps a pointer to it. The data
    // pointer tells the instances apart.
    static const pw_registry_events table = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                           std::uint32_t, const spa_dict* props) {
            const auto* self = static_cast<const Registry*>(data);
            // Either callback may be left empty; calling an empty std::function would throw
            // through PipeWire's C code.
            if (type != nullptr && self->events_.global) {
                self->events_.global(id, type, props);
            }
        };
        events.global_remove = [](void* data, std::uint32_t id) {
            const auto* self = static_cast<const Registry*>(data);
            if (self->events_.globalRemove) {
                self->events_.globalRemove(id);
            }
        };
        return events;
    }();
    // Added last, when the members that the callbacks read are already set.
    pw_registry_add_listener(registry_, &hook_, &table, this);
}

Registry::~Registry() {
    // The hook lives in this object, so it leaves the proxy's list before the proxy and the object
    // go.
    spa_hook_remove(&hook_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

BoundObject Registry::bind(std::uint32_t id, const char* type, std::uint32_t version) const {
    return BoundObject(static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0)));
}

void Registry::destroy(std::uint32_t id) const {
    pw_registry_destroy(registry_, id);
}

std::unique_ptr<LinkWatch> LinkWatch::bind(const Registry& registry, std::uint32_t id,
                                           OnInfo onInfo) {
    BoundObject link = registry.bind(id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK);
    if (!link) {
        return nullptr;
    }
    return std::make_unique<LinkWatch>(Key{}, std::move(link), std::move(onInfo));
}

LinkWatch::LinkWatch(Key, BoundObject link, OnInfo onInfo)
    : onInfo_(std::move(onInfo)), link_(std::move(link)) {
    static const pw_link_events table = [] {
        pw_link_events events{};
        events.version = PW_VERSION_LINK_EVENTS;
        events.info = [](void* data, const pw_link_info* info) {
            if (info != nullptr) {
                // Called without a test for emptiness, so onInfo must hold a callable.
                static_cast<const LinkWatch*>(data)->onInfo_(*info);
            }
        };
        return events;
    }();
    // Listens on the member, not the parameter: the object has made its last move by now.
    link_.listen(&table, this);
}

}  // namespace backends::pipewire
