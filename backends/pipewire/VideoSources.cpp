#include "backends/pipewire/VideoSources.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "backends/pipewire/Session.h"

namespace backends::pipewire {

std::optional<std::vector<VideoSourceNode>> listVideoSources(std::string* error) {
    std::string reason;
    std::unique_ptr<Session> session = Session::connect(&reason);
    if (!session) {
        if (error != nullptr) {
            *error = "Could not reach PipeWire: " + reason;
        }
        return std::nullopt;
    }
    struct Found {
        std::mutex lock;
        std::vector<VideoSourceNode> nodes;  // guarded by lock
        spa_hook hook{};
    } found;
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                      const spa_dict* props) {
            const auto lookup = [props](const char* key) {
                return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
            };
            const char* mediaClass = lookup(PW_KEY_MEDIA_CLASS);
            const char* name = lookup(PW_KEY_NODE_NAME);
            if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
                mediaClass == nullptr || std::strcmp(mediaClass, "Video/Source") != 0 ||
                name == nullptr) {
                return;
            }
            const char* description = lookup(PW_KEY_NODE_DESCRIPTION);
            const char* serial = lookup(PW_KEY_OBJECT_SERIAL);
            auto* into = static_cast<Found*>(data);
            std::lock_guard guard(into->lock);
            into->nodes.push_back(
                {name, description != nullptr ? description : "", serial != nullptr ? serial : ""});
        };
        return e;
    }();
    pw_registry* registry = nullptr;
    {
        Session::LoopLock lock(*session);
        registry = pw_core_get_registry(session->core(), PW_VERSION_REGISTRY, 0);
        if (registry != nullptr) {
            pw_registry_add_listener(registry, &found.hook, &events, &found);
        }
    }
    const bool answered = registry != nullptr && session->roundTrip(std::chrono::seconds(2));
    {
        Session::LoopLock lock(*session);
        if (registry != nullptr) {
            spa_hook_remove(&found.hook);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
    }
    if (!answered) {
        if (error != nullptr) {
            *error = "PipeWire did not answer";
        }
        return std::nullopt;
    }
    std::lock_guard guard(found.lock);
    std::sort(found.nodes.begin(), found.nodes.end(),
              [](const VideoSourceNode& a, const VideoSourceNode& b) { return a.name < b.name; });
    return std::move(found.nodes);
}

}  // namespace backends::pipewire
