// travenly-floor-camera: the least a PipeWire camera can do. A Video/Source node, 1280 x 720 at
// 30 frames a second in NV12 or BGRA, that drives the graph with a buffer queued thirty times a
// second, each buffer filled once when it is first seen and never again. What it costs is the
// cost of being a PipeWire camera at all, the floor scripts/measure-cpu.sh measures the camera
// against. With --redraw it writes the whole picture into every buffer it queues, with streaming
// stores: the least a camera whose every pixel changes each frame can do.
//
// With --relay it is the least a relaying camera can do: a Video/Sink input node (named as the
// extension's, so that travenly-cam-feed links to it) takes 1280 x 720 BGRA frames, and each one
// goes out at once, on the data thread that brought it, in the camera's format: BGRA copied, or
// NV12 whose luma is each pixel's green byte and whose chroma is the blue and red bytes of each
// 2 x 2 block's first pixel. Every byte in is read and every byte out is written, past the cache,
// with no arithmetic: a floor below any true conversion.
//
// With --relay --device-queue the relaying goes through a thread of the camera's own that owns
// its state, as the extension's device queue does: each frame, written on the data thread, is
// handed to that thread and back before it is queued, and the thread's timer makes a request 90
// times a second (a strict timer with 1 ms of leeway cannot fall on the frames' own wakes). It
// does nothing else: the least a relaying camera built that way can do.
//
// With --data-thread its timer runs on PipeWire's data thread instead of the loop thread, and
// the buffer it queues there starts the graph cycle at once: the fewest wakes a frame a camera
// that drives the graph can have, one for its timer and one when its consumers end the cycle.
//
// Usage: travenly-floor-camera --format NV12|BGRA [--name NODE_NAME] [--redraw]
//                              [--data-thread]
//                              [--relay [--input-name NODE_NAME] [--device-queue]]
// Runs until SIGINT or SIGTERM.
#include <immintrin.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct Camera {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    pw_stream* input = nullptr;  // --relay only
    spa_hook listener{};
    spa_source* timer = nullptr;
    bool nv12 = true;
    bool redraw = false;
    std::uint32_t stride = 0;
    std::uint32_t frameBytes = 0;
    bool onDataThread = false;
    std::mutex fillLock;     // ticks may run on the data thread, buffers come and go on the loop's
    std::set<void*> filled;  // buffers whose memory holds the picture already; under fillLock
    std::atomic<std::uint64_t> sequence = 0;
    std::atomic<bool> streaming = false;  // written on the loop thread, read on the data thread

    // --device-queue only: the owning thread, woken by its timer and by frames handed to it.
    bool throughQueue = false;
    int queueTimer = -1;
    int queueWake = -1;
    std::atomic<bool> queueStop = false;
    std::atomic<pw_buffer*> handed = nullptr;  // a written output buffer on its way out
    std::atomic<std::uint64_t> requests = 0;   // the timer's, one a tick
};

constexpr std::uint32_t kInputStride = kWidth * 4;
constexpr std::uint32_t kInputBytes = kInputStride * kHeight;

// PipeWire's data loop, where the streams' buffers move.
pw_data_loop* dataLoop(const Camera& camera) {
    return pw_context_get_data_loop(pw_core_get_context(pw_stream_get_core(camera.stream)));
}

// The output buffer's chunk: a whole frame, or nothing when none was written.
void finishChunk(const Camera& camera, spa_data& plane, bool written) {
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<std::int32_t>(camera.stride);
    plane.chunk->size = written ? camera.frameBytes : 0;
}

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
        } else if (std::lock_guard guard(camera.fillLock);
                   camera.filled.insert(plane.data).second) {
            // A flat grey picture, NV12's chroma neutral: every byte 0x80.
            std::memset(plane.data, 0x80, camera.frameBytes);
        }
    }
    finishChunk(camera, plane, plane.data != nullptr);
    pw_stream_queue_buffer(camera.stream, buffer);
    if (!camera.onDataThread) {
        pw_stream_trigger_process(camera.stream);
    }
    ++camera.sequence;
}

// The camera's timer, 30 times a second, on the loop given; run on that loop's thread.
void startTicking(Camera& camera, pw_loop* loop) {
    camera.timer = pw_loop_add_timer(loop, onTick, &camera);
    timespec interval{0, 33'333'333};
    pw_loop_update_timer(loop, camera.timer, &interval, &interval, false);
}

// On the data thread: its own timer, from which a queued buffer starts the cycle where it is.
int addDataThreadTimer(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto& camera = *static_cast<Camera*>(data);
    startTicking(camera, pw_data_loop_get_loop(dataLoop(camera)));
    return 0;
}

int removeDataThreadTimer(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto& camera = *static_cast<Camera*>(data);
    pw_loop_destroy_source(pw_data_loop_get_loop(dataLoop(camera)), camera.timer);
    camera.timer = nullptr;
    return 0;
}

// As streamCopy, 32 bytes a store, as the extension copies where the processor has AVX2.
__attribute__((target("avx2"))) void streamCopy32(std::uint8_t* to, const std::uint8_t* from,
                                                  std::uint32_t bytes) {
    std::uint32_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const auto* in = reinterpret_cast<const __m256i*>(from + i);
        auto* out = reinterpret_cast<__m256i*>(to + i);
        const __m256i a = _mm256_load_si256(in);
        const __m256i b = _mm256_load_si256(in + 1);
        _mm256_stream_si256(out, a);
        _mm256_stream_si256(out + 1, b);
    }
    std::memcpy(to + i, from + i, bytes - i);
}

// Streams [from, from + bytes) to `to` past the cache; both 16-byte aligned but for a tail. The
// caller fences.
void streamCopy(std::uint8_t* to, const std::uint8_t* from, std::uint32_t bytes) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && ((reinterpret_cast<std::uintptr_t>(to) | reinterpret_cast<std::uintptr_t>(from)) &
                 31) == 0) {
        streamCopy32(to, from, bytes);
        return;
    }
    std::uint32_t i = 0;
    if (((reinterpret_cast<std::uintptr_t>(to) | reinterpret_cast<std::uintptr_t>(from)) & 15) ==
        0) {
        for (; i + 64 <= bytes; i += 64) {
            const auto* in = reinterpret_cast<const __m128i*>(from + i);
            auto* out = reinterpret_cast<__m128i*>(to + i);
            const __m128i a = _mm_load_si128(in);
            const __m128i b = _mm_load_si128(in + 1);
            const __m128i c = _mm_load_si128(in + 2);
            const __m128i d = _mm_load_si128(in + 3);
            _mm_stream_si128(out, a);
            _mm_stream_si128(out + 1, b);
            _mm_stream_si128(out + 2, c);
            _mm_stream_si128(out + 3, d);
        }
    }
    std::memcpy(to + i, from + i, bytes - i);
}

// One BGRA row to NV12 by picking bytes: luma from green, and on even rows chroma from the
// blue and red of every other pixel. 16 pixels a step; the width is a multiple of 16.
__attribute__((target("ssse3"))) void pickRow(std::uint8_t* luma, std::uint8_t* chroma,
                                              const std::uint8_t* bgra, std::uint32_t width) {
    // Mask k puts bytes of four pixels into lanes 4k..4k+3 and zeroes the rest.
    alignas(16) static const std::int8_t green[4][16] = {
        {1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 5, 9, 13}};
    alignas(16) static const std::int8_t blueRed[4][16] = {
        {0, 2, 8, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, 0, 2, 8, 10, -1, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 8, 10, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 8, 10}};
    for (std::uint32_t x = 0; x < width; x += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(bgra + 4 * x);
        __m128i y = _mm_setzero_si128();
        __m128i uv = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
            const __m128i pixels = _mm_loadu_si128(in + k);
            y = _mm_or_si128(
                y, _mm_shuffle_epi8(pixels,
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(green[k]))));
            if (chroma != nullptr) {
                uv = _mm_or_si128(
                    uv, _mm_shuffle_epi8(
                            pixels, _mm_load_si128(reinterpret_cast<const __m128i*>(blueRed[k]))));
            }
        }
        _mm_stream_si128(reinterpret_cast<__m128i*>(luma + x), y);
        if (chroma != nullptr) {
            // Pixels 0 and 2 of each four: eight blue-red pairs for these sixteen pixels.
            _mm_stream_si128(reinterpret_cast<__m128i*>(chroma + x), uv);
        }
    }
}

// One app frame into one output buffer, in the output's format.
void relayFrame(const Camera& camera, std::uint8_t* to, const std::uint8_t* from,
                std::uint32_t fromStride) {
    std::uint8_t* chroma = to + kWidth * kHeight;
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        if (camera.nv12) {
            pickRow(to + row * kWidth, (row & 1) == 0 ? chroma + row / 2 * kWidth : nullptr,
                    from + row * fromStride, kWidth);
        } else {
            streamCopy(to + row * camera.stride, from + row * fromStride, kInputStride);
        }
    }
    _mm_sfence();  // the streaming stores land before the buffer is queued
}

// On the data thread, from the owning thread: the buffer it was handed goes out.
int queueHanded(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto& camera = *static_cast<Camera*>(data);
    if (pw_buffer* out = camera.handed.exchange(nullptr)) {
        pw_stream_queue_buffer(camera.stream, out);
    }
    return 0;
}

int flushInvocations(spa_loop*, bool, std::uint32_t, const void*, size_t, void*) {
    return 0;
}

// On the data thread: a written output buffer to the owning thread, which sends it back.
void handToQueue(Camera& camera, pw_buffer* out) {
    if (pw_buffer* unsent = camera.handed.exchange(out)) {
        pw_stream_queue_buffer(camera.stream, unsent);  // the thread has not taken it yet
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(camera.queueWake, &one, sizeof(one));
}

// The owning thread: a request at each tick of its timer, and each frame handed to it back to
// the data thread.
void runQueue(Camera& camera) {
    pollfd fds[2] = {{camera.queueTimer, POLLIN, 0}, {camera.queueWake, POLLIN, 0}};
    while (!camera.queueStop.load()) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        std::uint64_t count = 0;
        if ((fds[0].revents & POLLIN) != 0 && read(camera.queueTimer, &count, sizeof(count)) > 0) {
            camera.requests += count;
        }
        if ((fds[1].revents & POLLIN) != 0 && read(camera.queueWake, &count, sizeof(count)) > 0) {
            pw_data_loop_invoke(dataLoop(camera), queueHanded, 0, nullptr, 0, false, &camera);
        }
    }
}

// The input's process step, on the data thread: the newest frame in goes out at once, and the
// queued output buffer starts the output's graph cycle.
void onInputProcess(void* data) {
    auto& camera = *static_cast<Camera*>(data);
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(camera.input)) {
        if (newest != nullptr) {
            pw_stream_queue_buffer(camera.input, newest);
        }
        newest = buffer;
    }
    if (newest == nullptr) {
        return;
    }
    const spa_data& in = newest->buffer->datas[0];
    const std::uint32_t inStride =
        in.chunk->stride > 0 ? static_cast<std::uint32_t>(in.chunk->stride) : kInputStride;
    const bool whole = in.data != nullptr && inStride >= kInputStride &&
                       in.chunk->offset <= in.maxsize &&
                       in.maxsize - in.chunk->offset >= inStride * (kHeight - 1) + kInputStride;
    if (camera.streaming.load() && whole) {
        if (pw_buffer* out = pw_stream_dequeue_buffer(camera.stream)) {
            spa_data& plane = out->buffer->datas[0];
            const bool fits = plane.data != nullptr && plane.maxsize >= camera.frameBytes &&
                              (reinterpret_cast<std::uintptr_t>(plane.data) & 15) == 0;
            if (fits) {
                relayFrame(camera, static_cast<std::uint8_t*>(plane.data),
                           static_cast<const std::uint8_t*>(in.data) + in.chunk->offset, inStride);
            }
            finishChunk(camera, plane, fits);
            if (camera.throughQueue) {
                handToQueue(camera, out);
            } else {
                pw_stream_queue_buffer(camera.stream, out);
            }
            ++camera.sequence;
        }
    }
    pw_stream_queue_buffer(camera.input, newest);
}

void onInputParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& camera = *static_cast<Camera*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(2, 2, 3), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(kInputBytes), static_cast<int>(kInputBytes),
                                 INT32_MAX),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(camera.input, params, 1);
}

void onInputStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "travenly-floor-camera: input: %s\n",
                     error != nullptr ? error : "error");
        pw_main_loop_quit(static_cast<Camera*>(data)->loop);
    }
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
    {
        std::lock_guard guard(camera.fillLock);
        camera.filled.clear();
    }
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
    auto& camera = *static_cast<Camera*>(data);
    std::lock_guard guard(camera.fillLock);
    camera.filled.erase(buffer->buffer->datas[0].data);
}

void onStop(void* data, int) {
    pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

}  // namespace

int main(int argc, char** argv) {
    std::string format = "NV12";
    std::string name = "floor-camera";
    std::string inputName = "travenly-cam-input";
    bool redraw = false;
    bool relay = false;
    bool onDataThread = false;
    bool throughQueue = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--redraw") == 0) {
            redraw = true;
        } else if (std::strcmp(argv[i], "--relay") == 0) {
            relay = true;
        } else if (std::strcmp(argv[i], "--data-thread") == 0) {
            onDataThread = true;
        } else if (std::strcmp(argv[i], "--device-queue") == 0) {
            throughQueue = true;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--input-name") == 0) {
            inputName = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--format") == 0) {
            format = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--name") == 0) {
            name = argv[++i];
        }
    }
    if ((format != "NV12" && format != "BGRA") || (relay && (redraw || onDataThread)) ||
        (throughQueue && !relay)) {
        std::fprintf(stderr,
                     "usage: travenly-floor-camera --format NV12|BGRA [--name NODE] [--redraw]\n"
                     "                             [--data-thread]\n"
                     "                             [--relay [--input-name NODE] "
                     "[--device-queue]]\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Camera camera;
    camera.nv12 = format == "NV12";
    camera.redraw = redraw;
    camera.onDataThread = onDataThread;
    camera.throughQueue = throughQueue;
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
    if (relay) {
        static const pw_stream_events inputEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onInputStateChanged;
            e.param_changed = onInputParamChanged;
            e.process = onInputProcess;
            return e;
        }();
        camera.input = pw_stream_new_simple(
            loop, inputName.c_str(),
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_MEDIA_CLASS, "Video/Sink", PW_KEY_NODE_NAME, inputName.c_str(),
                              nullptr),
            &inputEvents, &camera);
        spa_pod_builder inputBuilder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_video_info_raw inputInfo{};
        inputInfo.format = SPA_VIDEO_FORMAT_BGRA;
        inputInfo.size = SPA_RECTANGLE(kWidth, kHeight);
        inputInfo.framerate = SPA_FRACTION(30, 1);
        const spa_pod* inputParams[] = {
            spa_format_video_raw_build(&inputBuilder, SPA_PARAM_EnumFormat, &inputInfo)};
        const int connected = pw_stream_connect(
            camera.input, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            inputParams, 1);
        if (connected < 0) {
            std::fprintf(stderr, "travenly-floor-camera: input: %s\n", spa_strerror(connected));
            return 1;
        }
    } else if (onDataThread) {
        pw_data_loop_invoke(dataLoop(camera), addDataThreadTimer, 0, nullptr, 0, true, &camera);
    } else {
        startTicking(camera, loop);
    }
    std::thread queue;
    if (throughQueue) {
        camera.queueTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        camera.queueWake = eventfd(0, EFD_CLOEXEC);
        if (camera.queueTimer < 0 || camera.queueWake < 0) {
            std::perror("travenly-floor-camera: device queue");
            return 1;
        }
        const itimerspec period{{0, 11'111'111}, {0, 11'111'111}};
        timerfd_settime(camera.queueTimer, 0, &period, nullptr);
        queue = std::thread(runQueue, std::ref(camera));
    }
    pw_main_loop_run(camera.loop);
    if (queue.joinable()) {
        camera.queueStop = true;
        queue.join();
        // The data loop runs invocations in turn: once this one has run, none that the thread
        // made is left to touch the streams.
        pw_data_loop_invoke(dataLoop(camera), flushInvocations, 0, nullptr, 0, true, &camera);
        close(camera.queueTimer);
        close(camera.queueWake);
    }
    if (onDataThread) {
        pw_data_loop_invoke(dataLoop(camera), removeDataThreadTimer, 0, nullptr, 0, true, &camera);
    }
    if (camera.input != nullptr) {
        pw_stream_destroy(camera.input);
    }
    pw_stream_destroy(camera.stream);
    pw_main_loop_destroy(camera.loop);
    pw_deinit();
    std::printf("frames %llu\n", static_cast<unsigned long long>(camera.sequence.load()));
    if (throughQueue) {
        std::printf("requests %llu\n", static_cast<unsigned long long>(camera.requests.load()));
    }
    return 0;
}
