// travenly-floor-camera: the least a PipeWire camera can do. A Video/Source node, 1280 x 720 at
// 30 frames a second in NV12 or BGRA, that drives the graph with a buffer queued thirty times a
// second, each buffer filled once when it is first seen and never again. What it costs is the
// cost of being a PipeWire camera at all, the floor scripts/measure-cpu.sh measures the camera
// against. With --redraw it writes the whole picture into every buffer it queues, with streaming
// stores: the least a camera whose every pixel changes each frame can do.
//
// Usage: travenly-floor-camera --format NV12|BGRA [--name NODE_NAME] [--redraw]
// Runs until SIGINT or SIGTERM.
#include <emmintrin.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct Camera {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    bool nv12 = true;
    bool redraw = false;
    std::uint32_t stride = 0;
    std::uint32_t frameBytes = 0;
    std::set<void*> filled;  // buffers whose memory holds the picture already
    std::uint64_t sequence = 0;
    bool streaming = false;
};

// A new picture, a flat grey of the frame's number, written past the cache as a camera hands
// frames on; the bench's NV12 write floor writes the same way.
void drawFrame(std::uint8_t* to, std::uint32_t bytes, std::uint64_t sequence) {
    const int grey = 0x40 + static_cast<int>(sequence & 0x3F);
    const __m128i value = _mm_set1_epi8(static_cast<char>(grey));
    std::uint32_t i = 0;
    if ((reinterpret_cast<std::uintptr_t>(to) & 15) == 0) {
        for (; i + 16 <= bytes; i += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), value);
        }
        _mm_sfence();
    }
    std::memset(to + i, grey, bytes - i);
}

void onTick(void* data, std::uint64_t) {
    auto& camera = *static_cast<Camera*>(data);
    if (!camera.streaming) {
        return;
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(camera.stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data != nullptr && plane.maxsize >= camera.frameBytes) {
        if (camera.redraw) {
            drawFrame(static_cast<std::uint8_t*>(plane.data), camera.frameBytes, camera.sequence);
        } else if (camera.filled.insert(plane.data).second) {
            // A flat grey picture, NV12's chroma neutral: every byte 0x80.
            std::memset(plane.data, 0x80, camera.frameBytes);
        }
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<std::int32_t>(camera.stride);
    plane.chunk->size = plane.data != nullptr ? camera.frameBytes : 0;
    pw_stream_queue_buffer(camera.stream, buffer);
    pw_stream_trigger_process(camera.stream);
    ++camera.sequence;
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& camera = *static_cast<Camera*>(data);
    camera.streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "travenly-floor-camera: %s\n", error != nullptr ? error : "error");
        pw_main_loop_quit(camera.loop);
    }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& camera = *static_cast<Camera*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    camera.filled.clear();
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(camera.frameBytes)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(camera.stride)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    pw_stream_update_params(camera.stream, params, 1);
}

void onRemoveBuffer(void* data, pw_buffer* buffer) {
    static_cast<Camera*>(data)->filled.erase(buffer->buffer->datas[0].data);
}

void onStop(void* data, int) {
    pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

}  // namespace

int main(int argc, char** argv) {
    std::string format = "NV12";
    std::string name = "floor-camera";
    bool redraw = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--redraw") == 0) {
            redraw = true;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--format") == 0) {
            format = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--name") == 0) {
            name = argv[++i];
        }
    }
    if (format != "NV12" && format != "BGRA") {
        std::fprintf(stderr,
                     "usage: travenly-floor-camera --format NV12|BGRA [--name NODE] [--redraw]\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Camera camera;
    camera.nv12 = format == "NV12";
    camera.redraw = redraw;
    camera.stride = camera.nv12 ? kWidth : kWidth * 4;
    camera.frameBytes = camera.nv12 ? kWidth * kHeight * 3 / 2 : kWidth * kHeight * 4;
    camera.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(camera.loop);
    pw_loop_add_signal(loop, SIGINT, onStop, camera.loop);
    pw_loop_add_signal(loop, SIGTERM, onStop, camera.loop);

    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.remove_buffer = onRemoveBuffer;
        return e;
    }();
    camera.stream = pw_stream_new_simple(
        loop, name.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_NODE_NAME, name.c_str(), nullptr),
        &events, &camera);

    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_video_info_raw info{};
    info.format = camera.nv12 ? SPA_VIDEO_FORMAT_NV12 : SPA_VIDEO_FORMAT_BGRA;
    info.size = SPA_RECTANGLE(kWidth, kHeight);
    info.framerate = SPA_FRACTION(30, 1);
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int result = pw_stream_connect(
        camera.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    if (result < 0) {
        std::fprintf(stderr, "travenly-floor-camera: %s\n", spa_strerror(result));
        return 1;
    }
    camera.timer = pw_loop_add_timer(loop, onTick, &camera);
    timespec interval{0, 33'333'333};
    pw_loop_update_timer(loop, camera.timer, &interval, &interval, false);
    pw_main_loop_run(camera.loop);
    pw_stream_destroy(camera.stream);
    pw_main_loop_destroy(camera.loop);
    pw_deinit();
    std::printf("frames %llu\n", static_cast<unsigned long long>(camera.sequence));
    return 0;
}
