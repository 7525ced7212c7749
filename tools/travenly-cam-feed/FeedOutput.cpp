#include "tools/travenly-cam-feed/FeedOutput.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <map>
#include "backends/pipewire/Refusals.h"
#include "backends/pipewire/Sockets.h"

namespace feed {
namespace {

constexpr const char* kFeedNodeName = "travenly-cam-feed";
constexpr std::size_t kStride = static_cast<std::size_t>(kWidth) * 4;
constexpr std::size_t kFrameBytes = kStride * static_cast<std::size_t>(kHeight);

timespec timespecOf(std::chrono::nanoseconds d) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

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
pw_proxy* bindNode(pw_registry* registry, std::uint32_t id) {
    return static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
}
void listenToNode(pw_proxy* node, spa_hook* hook, const pw_node_events* events, void* data) {
    pw_node_add_listener(reinterpret_cast<pw_node*>(node), hook, events, data);
}
#pragma GCC diagnostic pop

bool same(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The buffer's chunk and header for a frame written (or not): where its bytes are, its time and
// its number.
void describeFrame(spa_buffer* data, bool written, std::uint64_t ptsNs, std::uint64_t sequence) {
    spa_data& plane = data->datas[0];
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<std::int32_t>(kStride);
    plane.chunk->size = written ? static_cast<std::uint32_t>(kFrameBytes) : 0;
    plane.chunk->flags = written ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(data, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = static_cast<std::int64_t>(ptsNs);
        header->dts_offset = 0;
        header->seq = sequence;
    }
}

}  // namespace

struct FeedOutput::Connection {
    explicit Connection(Settings given) : settings(std::move(given)) {}

    // Fixed after construction.
    const Settings settings;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;

    // Loop thread, or another thread holding the loop lock.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool formatReady = false;
    bool coreLost = false;
    bool streamFailed = false;
    // Counts changes of the stream's buffers (a new stream, a new format).
    std::uint64_t bufferGeneration = 0;
    int initialSync = -1;
    // Every node that answers to the input's name, by registry id, with its serial; the stream
    // targets the newest. The input node of an extension that is restarting may linger a moment
    // beside its successor's.
    std::map<std::uint32_t, std::uint64_t> inputs;
    std::uint32_t inputId = SPA_ID_INVALID;
    // The input node bound, for what it says in its properties about producers it refused.
    pw_proxy* inputProxy = nullptr;
    spa_hook inputListener{};
    std::string inputRefusals;
    // Nodes named as ours, by registry id, with their serials: one of them is our stream's.
    std::map<std::uint32_t, std::uint64_t> feedNodes;
    bool refusalReported = false;
    std::string inputSerial;
    Link link = Link::waiting;
    bool linkReported = false;
    std::uint64_t sequence = 0;

    // Loop lock held.
    void report(Link now) {
        if (linkReported && now == link) {
            return;
        }
        linkReported = true;
        link = now;
        if (settings.changed) {
            settings.changed(now);
        }
    }

    // Loop lock held: the next attempt at the connection or the stream, after the delay.
    void retryAfter(std::chrono::nanoseconds delay) {
        timespec value = timespecOf(delay);
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, nullptr, false);
    }

    // Loop lock held.
    void connect() {
        pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Travenly Cam Feed", nullptr);
        if (!settings.appId.empty()) {
            pw_properties_set(props, PW_KEY_APP_ID, settings.appId.c_str());
        }
        core = pw_context_connect(context, props, 0);
        if (core == nullptr) {
            if (backends::pipewire::socketRefused(
                    backends::pipewire::SocketEnvironment::current())) {
                report(Link::refused);  // no retry: the feed says so and stops
                return;
            }
            report(Link::noPipeWire);
            retryAfter(settings.retry);
            return;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = &Connection::onCoreError;
            events.done = &Connection::onCoreDone;
            return events;
        }();
        listenToCore(core, &coreListener, &coreEvents, this);
        registry = registryOf(core);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = &Connection::onGlobal;
            events.global_remove = &Connection::onGlobalRemove;
            return events;
        }();
        listenToRegistry(registry, &registryListener, &registryEvents, this);
        // The registry's first answer lists every node; only after it is the input known absent.
        initialSync = syncWith(core);
    }

    // Loop lock held.
    void disconnect() {
        dropStream();
        unbindInput();
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core != nullptr) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        inputId = SPA_ID_INVALID;
        inputs.clear();
        feedNodes.clear();
    }

    // Loop lock held.
    void unbindInput() {
        if (inputProxy != nullptr) {
            spa_hook_remove(&inputListener);
            pw_proxy_destroy(inputProxy);
            inputProxy = nullptr;
        }
        inputRefusals.clear();
    }

    // Loop lock held: listens to what the input node says of producers it refused.
    void bindInput(std::uint32_t id) {
        unbindInput();
        inputProxy = bindNode(registry, id);
        if (inputProxy == nullptr) {
            return;
        }
        static const pw_node_events nodeEvents = [] {
            pw_node_events events{};
            events.version = PW_VERSION_NODE_EVENTS;
            events.info = &Connection::onInputInfo;
            return events;
        }();
        listenToNode(inputProxy, &inputListener, &nodeEvents, this);
    }

    // Loop lock held: when the input node names our stream's node among those it refused, the
    // feed says why and stops; being linked again would only be refused again.
    void checkRefused() {
        if (refusalReported || stream == nullptr || inputRefusals.empty()) {
            return;
        }
        const auto own = feedNodes.find(pw_stream_get_node_id(stream));
        if (own == feedNodes.end()) {
            return;
        }
        if (auto reason = backends::pipewire::refusalOf(inputRefusals, own->second)) {
            refusalReported = true;
            if (settings.refused) {
                settings.refused(std::move(*reason));
            }
        }
    }

    // Loop lock held: targets the newest input node, remaking the stream when that changes.
    void chooseInput() {
        std::uint32_t newest = SPA_ID_INVALID;
        std::uint64_t newestSerial = 0;
        for (const auto& [id, serial] : inputs) {
            if (newest == SPA_ID_INVALID || serial > newestSerial) {
                newest = id;
                newestSerial = serial;
            }
        }
        if (newest == inputId) {
            return;
        }
        dropStream();
        unbindInput();
        inputId = newest;
        if (newest == SPA_ID_INVALID) {
            report(Link::waiting);
            return;
        }
        bindInput(newest);
        inputSerial = std::to_string(newestSerial);
        makeStream();
    }

    // Loop lock held.
    void dropStream() {
        if (stream == nullptr) {
            return;
        }
        spa_hook_remove(&streamListener);
        streamFailed = false;
        ++bufferGeneration;
        pw_stream_destroy(stream);
        stream = nullptr;
        formatReady = false;
    }

    // Loop lock held: a stream to the input node, which must be known.
    void makeStream() {
        if (stream != nullptr || core == nullptr || inputId == SPA_ID_INVALID) {
            return;
        }
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME,
            kFeedNodeName, PW_KEY_NODE_DESCRIPTION, "Travenly Cam Feed", PW_KEY_MEDIA_NAME,
            "Travenly Cam Feed", PW_KEY_TARGET_OBJECT, inputSerial.c_str(), nullptr);
        stream = pw_stream_new(core, kFeedNodeName, props);
        if (stream == nullptr) {
            retryAfter(settings.retry);
            return;
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &Connection::onStreamState;
            events.param_changed = &Connection::onParamChanged;
            return events;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_video_info_raw format{};
        format.format = SPA_VIDEO_FORMAT_BGRA;
        format.size =
            SPA_RECTANGLE(static_cast<std::uint32_t>(kWidth), static_cast<std::uint32_t>(kHeight));
        format.framerate = SPA_FRACTION(static_cast<std::uint32_t>(kFramesPerSecond), 1);
        const spa_pod* params[1] = {
            spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        // The feed can drive the graph, one cycle per frame it sends and none while it sends
        // nothing. Where the input keeps a clock of its own (a driver in its group), the feed
        // follows it instead, and its idle cycles are handled on PipeWire's data thread, never
        // on the loop's. The session manager must never move it to another sink.
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DRIVER |
            PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            dropStream();
            retryAfter(settings.retry);
        }
    }

    // Loop thread callbacks.
    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Connection*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            // The daemon is gone. The core is torn down from the timer, outside its own callback.
            self->coreLost = true;
            self->report(Link::noPipeWire);
            self->retryAfter(std::chrono::milliseconds(1));
        }
    }

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Connection*>(data);
        if (id == PW_ID_CORE && seq == self->initialSync && self->inputId == SPA_ID_INVALID) {
            self->report(Link::waiting);
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        auto* self = static_cast<Connection*>(data);
        if (same(type, PW_TYPE_INTERFACE_Node) &&
            same(lookup(props, PW_KEY_NODE_NAME), kFeedNodeName)) {
            if (const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL)) {
                self->feedNodes[id] = std::strtoull(serial, nullptr, 10);
                self->checkRefused();
            }
            return;
        }
        if (!same(type, PW_TYPE_INTERFACE_Node) ||
            !same(lookup(props, PW_KEY_NODE_NAME), self->settings.inputNode.c_str()) ||
            !same(lookup(props, PW_KEY_MEDIA_CLASS), "Video/Sink")) {
            return;
        }
        // The target is named by serial, which is never reused, so that a stale target cannot
        // match a newer node that took the old one's id.
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        if (serial == nullptr) {
            return;
        }
        self->inputs[id] = std::strtoull(serial, nullptr, 10);
        self->chooseInput();
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Connection*>(data);
        self->feedNodes.erase(id);
        if (self->inputs.erase(id) > 0) {
            self->chooseInput();
        }
    }

    static void onInputInfo(void* data, const pw_node_info* info) {
        auto* self = static_cast<Connection*>(data);
        if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) {
            return;
        }
        const char* refusals = lookup(info->props, backends::pipewire::kRefusedProducersKey);
        self->inputRefusals = refusals != nullptr ? refusals : "";
        self->checkRefused();
    }

    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Connection*>(data);
        switch (state) {
            case PW_STREAM_STATE_STREAMING:
                self->report(Link::linked);
                break;
            case PW_STREAM_STATE_PAUSED:
                self->checkRefused();  // the stream's node id is known from here on
                break;
            case PW_STREAM_STATE_ERROR:
            case PW_STREAM_STATE_UNCONNECTED:
                // The session manager removed our node, or the daemon refused it: try afresh,
                // from the timer, since a stream is not destroyed inside its own callback.
                self->streamFailed = true;
                self->report(Link::waiting);
                self->retryAfter(self->settings.retry);
                break;
            default:
                // A linked stream can pause for a moment while the graph around it changes; only
                // losing the node, the stream or PipeWire counts as losing the camera.
                break;
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Connection*>(data);
        if (id != SPA_PARAM_Format) {
            return;
        }
        self->formatReady = false;
        ++self->bufferGeneration;
        if (param == nullptr) {
            return;
        }
        spa_video_info_raw format{};
        if (spa_format_video_raw_parse(param, &format) < 0 ||
            format.format != SPA_VIDEO_FORMAT_BGRA ||
            format.size.width != static_cast<std::uint32_t>(kWidth) ||
            format.size.height != static_cast<std::uint32_t>(kHeight)) {
            return;
        }
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(2, 2, 4), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(kFrameBytes)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(kStride)),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        pw_stream_update_params(self->stream, params, 2);
        self->formatReady = true;
    }

    static void onTimer(void* data, std::uint64_t) {
        auto* self = static_cast<Connection*>(data);
        if (self->coreLost) {
            self->coreLost = false;
            self->disconnect();
            self->retryAfter(self->settings.retry);
            return;
        }
        if (self->core == nullptr) {
            self->connect();
            return;
        }
        if (self->streamFailed) {
            self->streamFailed = false;
            self->dropStream();
        }
        self->makeStream();
    }
};

std::unique_ptr<FeedOutput> FeedOutput::start(Settings settings) {
    pw_init(nullptr, nullptr);
    auto connection = std::make_unique<Connection>(std::move(settings));
    connection->loop = pw_thread_loop_new("travenly-feed-pw", nullptr);
    if (connection->loop == nullptr) {
        return nullptr;
    }
    // Its frame buffers are not locked in memory, as the camera's are not.
    connection->context = pw_context_new(pw_thread_loop_get_loop(connection->loop),
                                         pw_properties_new("mem.allow-mlock", "false", nullptr), 0);
    if (connection->context == nullptr) {
        pw_thread_loop_destroy(connection->loop);
        return nullptr;
    }
    connection->timer = pw_loop_add_timer(pw_thread_loop_get_loop(connection->loop),
                                          &Connection::onTimer, connection.get());
    pw_thread_loop_lock(connection->loop);
    connection->connect();
    pw_thread_loop_unlock(connection->loop);
    pw_thread_loop_start(connection->loop);
    return std::unique_ptr<FeedOutput>(new FeedOutput(std::move(connection)));
}

FeedOutput::FeedOutput(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

FeedOutput::~FeedOutput() {
    Connection& c = *connection_;
    pw_thread_loop_stop(c.loop);
    c.disconnect();
    pw_loop_destroy_source(pw_thread_loop_get_loop(c.loop), c.timer);
    pw_context_destroy(c.context);
    pw_thread_loop_destroy(c.loop);
}

void FeedOutput::writeFrame(const Frame& frame, std::uint8_t* out) {
    Held* record = nullptr;
    for (Held& h : held_) {
        if (h.buffer == out || (record == nullptr && h.buffer == nullptr)) {
            record = &h;
        }
    }
    const auto copyRows = [&](int top, int rows, int left, int width) {
        const auto offset = static_cast<std::size_t>(left) * 4;
        const auto bytes = static_cast<std::size_t>(width) * 4;
        for (int row = top; row < top + rows; ++row) {
            std::memcpy(out + static_cast<std::size_t>(row) * kStride + offset,
                        frame.pixels + static_cast<std::size_t>(row) * frame.stride + offset,
                        bytes);
        }
    };
    if (frame.still && record != nullptr && record->buffer == out &&
        record->source == frame.pixels) {
        // The buffer holds this picture already; only the last paint is undone.
        const Rect& old = record->painted;
        copyRows(old.y, old.height, old.x, old.width);
    } else if (frame.stride == kStride) {
        std::memcpy(out, frame.pixels, kFrameBytes);
    } else {
        copyRows(0, kHeight, 0, kWidth);
    }
    Rect painted;
    if (frame.painter.paint != nullptr) {
        painted = frame.painter.paint(frame.painter.context, out, kStride);
    }
    if (record != nullptr) {
        *record = {out, frame.still ? frame.pixels : nullptr, painted};
    }
}

bool FeedOutput::send(const Frame& frame) {
    std::lock_guard sender(sendLock_);
    Connection& c = *connection_;

    // Held throughout: the loop thread takes a stream's buffers away (its link or its format
    // gone) under this lock, unmapping their memory, so a frame is never written into one that
    // is going.
    pw_thread_loop_lock(c.loop);
    pw_stream* stream = c.link == Link::linked && c.formatReady ? c.stream : nullptr;
    pw_buffer* buffer = stream != nullptr ? pw_stream_dequeue_buffer(stream) : nullptr;
    const std::uint64_t sequence = c.sequence++;
    const std::uint64_t generation = c.bufferGeneration;
    if (buffer == nullptr) {
        pw_thread_loop_unlock(c.loop);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (generation != heldGeneration_) {
        // New buffers: nothing is known of what they hold.
        held_.fill({});
        heldGeneration_ = generation;
    }

    spa_buffer* data = buffer->buffer;
    spa_data& plane = data->datas[0];
    const bool fits =
        plane.data != nullptr && plane.maxsize >= kFrameBytes && frame.stride >= kStride;
    if (fits) {
        writeFrame(frame, static_cast<std::uint8_t*>(plane.data));
    }
    describeFrame(data, fits, frame.ptsNs, sequence);

    // Queueing starts the buffer's graph cycle while the stream drives; trigger_process would
    // do the same and wake the loop thread once a frame for its trigger_done event.
    const bool queued = pw_stream_queue_buffer(stream, buffer) >= 0 && fits;
    pw_thread_loop_unlock(c.loop);
    (queued ? sent_ : dropped_).fetch_add(1, std::memory_order_relaxed);
    return queued;
}

}  // namespace feed
