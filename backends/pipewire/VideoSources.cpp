/*
 * Takes a snapshot of the camera nodes: it opens a session, lets a registry callback collect the
 * nodes that match, waits for one round trip, then sorts what arrived. The callback and the
 * function share the node list under a mutex. The registry is both opened and dropped under the
 * session's loop lock, but the wait between them runs with that lock released.
 */
#include "backends/pipewire/VideoSources.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "backends/pipewire/Registry.h"
#include "backends/pipewire/Session.h"

namespace backends::pipewire {

host::Result<std::vector<VideoSourceNode>> listVideoSources() {
    host::Result<std::unique_ptr<Session>> connected = Session::connect();
    if (!connected) {
        return host::failure("Could not reach PipeWire: " + connected.error().message);
    }
    const std::unique_ptr<Session>& session = *connected;
    std::mutex lock;
    std::vector<VideoSourceNode> nodes;  // guarded by lock
    const auto onGlobal = [&](std::uint32_t, const char* type, const spa_dict* props) {
        const auto lookup = [props](const char* key) {
            return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
        };
        const char* mediaClass = lookup(PW_KEY_MEDIA_CLASS);
        const char* name = lookup(PW_KEY_NODE_NAME);
        // A node without a name is skipped, since the name is the sort key; a missing description
        // or serial only becomes an empty string.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || mediaClass == nullptr ||
            std::strcmp(mediaClass, "Video/Source") != 0 || name == nullptr) {
            return;
        }
        const char* description = lookup(PW_KEY_NODE_DESCRIPTION);
        const char* serial = lookup(PW_KEY_OBJECT_SERIAL);
        std::lock_guard guard(lock);
        nodes.push_back(
            {name, description != nullptr ? description : "", serial != nullptr ? serial : ""});
    };
    std::unique_ptr<Registry> registry;
    {
        Session::LoopLock guard(*session);
        registry = Registry::open(*session, {onGlobal, {}});
    }
    // A null registry skips the wait and ends in the same failure as a round trip that got no
    // answer.
    const bool answered = registry != nullptr && session->roundTrip(std::chrono::seconds(2));
    {
        // Dropped before either return, because the callback holds references to the mutex and
        // list on this stack.
        Session::LoopLock guard(*session);
        registry.reset();
    }
    if (!answered) {
        return host::failure("PipeWire did not answer");
    }
    std::lock_guard guard(lock);
    std::sort(nodes.begin(), nodes.end(),
              [](const VideoSourceNode& a, const VideoSourceNode& b) { return a.name < b.name; });
    return nodes;
}

}  // namespace backends::pipewire
