// Preloaded into a producer (gst-launch-1.0 with pipewiresink) for the latency measurement: each
// buffer the producer queues gets the host time of that moment in its first eight bytes, so the
// consumer of the input can tell how long the frame took from the producer's queue to it.
#include <dlfcn.h>
#include <pipewire/stream.h>

#include <cstdint>
#include <cstring>
#include <ctime>

extern "C" int pw_stream_queue_buffer(pw_stream* stream, pw_buffer* buffer) {
    using Real = int (*)(pw_stream*, pw_buffer*);
    // The plugin loads libpipewire privately, out of RTLD_NEXT's reach: ask the loaded library.
    static const Real real = [] {
        void* library = dlopen("libpipewire-0.3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        return reinterpret_cast<Real>(dlsym(library, "pw_stream_queue_buffer"));
    }();
    spa_buffer* spa = buffer != nullptr ? buffer->buffer : nullptr;
    if (spa != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr &&
        spa->datas[0].chunk != nullptr &&
        spa->datas[0].maxsize >= spa->datas[0].chunk->offset + 8u) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                 static_cast<std::uint64_t>(now.tv_nsec);
        std::memcpy(static_cast<std::uint8_t*>(spa->datas[0].data) + spa->datas[0].chunk->offset,
                    &ns, sizeof ns);
    }
    return real(stream, buffer);
}
