#include "tools/travenly-cam-feed/SourceDiscovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pipewire/pipewire.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <variant>

#include "host/pipewire/Sockets.h"

namespace feed {
namespace {

// One pass over the registry takes a round trip or two; longer only when the daemon is stuck.
constexpr int kRegistryBoundSeconds = 3;
// How often a camera not there yet is looked for again.
constexpr std::chrono::milliseconds kLookAgain{250};

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// PipeWire's interface calls are macros that cast in C style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
void listenToCore(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
    pw_core_add_listener(core, hook, events, data);
}
pw_registry* registryOf(pw_core* core) {
    return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
int syncWith(pw_core* core) {
    return pw_core_sync(core, PW_ID_CORE, 0);
}
void listenToRegistry(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                      void* data) {
    pw_registry_add_listener(registry, hook, events, data);
}
#pragma GCC diagnostic pop

struct LoopRelease {
    void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct ContextRelease {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreRelease {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct ProxyRelease {
    void operator()(pw_registry* registry) const {
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
};

// The main loop's thread only.
struct Listing {
    pw_main_loop* loop = nullptr;
    int sync = -1;
    bool done = false;
    int error = 0;
    std::vector<PipeWireVideoSource> sources;

    static void onGlobal(void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Listing*>(data);
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
            mediaClass == nullptr || std::strcmp(mediaClass, "Video/Source") != 0 ||
            name == nullptr) {
            return;
        }
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        self->sources.push_back(
            {name, description != nullptr ? description : "", serial != nullptr ? serial : ""});
    }
    static void onDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Listing*>(data);
        if (id == PW_ID_CORE && seq == self->sync) {
            self->done = true;
            pw_main_loop_quit(self->loop);
        }
    }
    static void onError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Listing*>(data);
        if (id == PW_ID_CORE) {
            self->error = res;
            pw_main_loop_quit(self->loop);
        }
    }
    static void onTimeout(void* data, std::uint64_t) {
        pw_main_loop_quit(static_cast<Listing*>(data)->loop);
    }
};

}  // namespace

std::optional<std::vector<PipeWireVideoSource>> pipewireVideoSources(std::string* failure) {
    pw_init(nullptr, nullptr);
    Listing listing;
    const std::unique_ptr<pw_main_loop, LoopRelease> loop(pw_main_loop_new(nullptr));
    if (!loop) {
        *failure = std::string("no PipeWire loop: ") + std::strerror(errno);
        return std::nullopt;
    }
    listing.loop = loop.get();
    const std::unique_ptr<pw_context, ContextRelease> context(
        pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
    if (!context) {
        *failure = std::string("no PipeWire context: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::unique_ptr<pw_core, CoreRelease> core(pw_context_connect(
        context.get(), pw_properties_new(PW_KEY_APP_NAME, "Travenly Cam Feed", nullptr), 0));
    if (!core) {
        const host::pipewire::SocketEnvironment environment =
            host::pipewire::SocketEnvironment::current();
        *failure = "PipeWire is not reachable: " + host::pipewire::unreachableSockets(environment);
        return std::nullopt;
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = &Listing::onDone;
        events.error = &Listing::onError;
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &Listing::onGlobal;
        return events;
    }();
    spa_hook coreListener{};
    spa_hook registryListener{};
    listenToCore(core.get(), &coreListener, &coreEvents, &listing);
    const std::unique_ptr<pw_registry, ProxyRelease> registry(registryOf(core.get()));
    if (!registry) {
        *failure = std::string("no PipeWire registry: ") + std::strerror(errno);
        return std::nullopt;
    }
    listenToRegistry(registry.get(), &registryListener, &registryEvents, &listing);
    listing.sync = syncWith(core.get());
    spa_source* timer =
        pw_loop_add_timer(pw_main_loop_get_loop(loop.get()), &Listing::onTimeout, &listing);
    timespec bound{kRegistryBoundSeconds, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(loop.get()), timer, &bound, nullptr, false);
    pw_main_loop_run(loop.get());
    pw_loop_destroy_source(pw_main_loop_get_loop(loop.get()), timer);
    spa_hook_remove(&registryListener);
    spa_hook_remove(&coreListener);
    if (!listing.done) {
        *failure = listing.error != 0
                       ? std::string("PipeWire failed: ") + std::strerror(-listing.error)
                       : "PipeWire did not list its nodes within " +
                             std::to_string(kRegistryBoundSeconds) + " s";
        return std::nullopt;
    }
    std::sort(
        listing.sources.begin(), listing.sources.end(),
        [](const PipeWireVideoSource& a, const PipeWireVideoSource& b) { return a.name < b.name; });
    return std::move(listing.sources);
}

std::vector<CaptureDevice> captureDevices() {
    std::vector<CaptureDevice> devices;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5 ||
            !std::all_of(name.begin() + 5, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string path = entry.path().string();
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        v4l2_capability capability{};
        const bool asked = ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
        close(fd);
        if (!asked) {
            continue;
        }
        // A device node says what it does itself; the card's capabilities cover all its nodes
        // (metadata nodes among them).
        const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                       ? capability.device_caps
                                       : capability.capabilities;
        if ((caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) == 0) {
            continue;
        }
        const auto* card = reinterpret_cast<const char*>(capability.card);
        devices.push_back({path, std::string(card, strnlen(card, sizeof capability.card))});
    }
    // By number: video2 before video10.
    std::sort(devices.begin(), devices.end(), [](const CaptureDevice& a, const CaptureDevice& b) {
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    return devices;
}

std::string checkPipeWireSource(const std::string& target, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::string failure;
        if (const auto sources = pipewireVideoSources(&failure)) {
            const auto found = findPipeWireSource(target, *sources);
            const auto* message = std::get_if<std::string>(&found);
            if (message == nullptr) {
                return {};
            }
            failure = *message;
            if (std::any_of(sources->begin(), sources->end(), [&](const PipeWireVideoSource& s) {
                    return s.name == target || s.serial == target;
                })) {
                return failure;  // there, and refused: waiting changes nothing
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return failure;
        }
        std::this_thread::sleep_for(kLookAgain);
    }
}

}  // namespace feed
