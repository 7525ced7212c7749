// A PipeWire video producer for the input node's tests: a solid BGRA colour, 1280 × 720 at 30
// frames a second, with the chunk's offset, size and stride as the test asks (also wrong ones),
// and the host time of each queued buffer in its header.
//
//   travenly-test-producer NAME B G R A [--driver] [--stride N] [--size N] [--offset N]
//                          [--frames N] [--target NODE] [--own-memory short|shrink]
//
// --target names the node it is meant for (target.object), for whoever links it.
// --driver: the producer drives the graph, one cycle per frame (as pipewiresink mode=provide);
// otherwise it queues on its own clock and the graph's driver takes the buffers (the default
// mode). Prints "node ID" once its node exists. With --frames it falls silent after that many
// frames and stays linked until it is killed.
// --own-memory: the producer allocates its buffers itself, as unsealed memfds: "short" ones half
// the size they claim, or ones it truncates to nothing after ten frames ("shrink"), as a
// producer that means harm would.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t width = 1280;
constexpr std::uint32_t height = 720;
// 1280 × 720 × 4 = 3,686,400 bytes, with rows of 5120 bytes and no padding.
constexpr std::uint32_t frameBytes = width * height * 4;

// One instance is the data of all the callbacks. Timer and stream events both run on the main
// loop's thread, so nothing here is locked. onTimer sets the pace, and fillAndQueue does the work
// in either mode.
struct Producer {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    bool driver = false;
    std::int64_t stride = 4 * width;  // written into the chunk; 0 leaves it to the format
    // Like stride and offset, only a claim put into the chunk; what is really written doesn't
    // depend on it. 64 bits wide so that any 32-bit value can be given, signed or not.
    std::int64_t size = frameBytes;
    std::int64_t offset = 0;
    // Negative means no limit; 0 sends nothing at all.
    long frames = -1;
    std::string target;
    long sent = 0;
    bool announced = false;
    bool streaming = false;
    // One finished row of the colour, copied into each line of a frame.
    std::vector<std::uint8_t> row;
    std::string ownMemory;  // empty: PipeWire allocates the buffers
    struct Block {
        int fd = -1;
        void* data = nullptr;
        std::size_t bytes = 0;  // of the file; the block claims frameBytes
    };
    // Holds just the buffers whose memory was allocated here, so it stays empty when PipeWire
    // allocates.
    std::map<pw_buffer*, Block> blocks;
    bool shrunk = false;
};

constexpr long kShrinkAfter = 10;

// Called for each buffer the stream gets. With our own memory the daemon leaves the data fields to
// us, and they are filled in here before the buffer is used.
void onAddBuffer(void* data, pw_buffer* buffer) {
    auto& p = *static_cast<Producer*>(data);
    if (p.ownMemory.empty()) {
        return;
    }
    Producer::Block block;
    // Half is 1,843,200 bytes, exactly 360 of the 720 rows.
    block.bytes = p.ownMemory == "short" ? frameBytes / 2 : frameBytes;
    block.fd = memfd_create("travenly-test-producer", MFD_CLOEXEC);
    if (block.fd < 0 || ftruncate(block.fd, static_cast<off_t>(block.bytes)) != 0) {
        return;
    }
    // Maps the full frame even if the file is shorter. Touching a page wholly beyond the file's
    // end raises SIGBUS, which is why the block remembers the file's real length for fillAndQueue.
    block.data = mmap(nullptr, frameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, block.fd, 0);
    spa_data& d = buffer->buffer->datas[0];
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = block.fd;
    d.mapoffset = 0;
    d.maxsize = frameBytes;
    d.data = block.data;
    p.blocks[buffer] = block;
}

void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto& p = *static_cast<Producer*>(data);
    // Buffers that PipeWire allocated aren't in the map, and their memory isn't ours to unmap or
    // close.
    const auto found = p.blocks.find(buffer);
    if (found != p.blocks.end()) {
        munmap(found->second.data, frameBytes);
        close(found->second.fd);
        p.blocks.erase(found);
    }
}

// The same clock that a consumer on this machine can read, so it can subtract the pts from its own
// time.
std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void fillAndQueue(Producer& p) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(p.stream);
    // No free buffer: this frame is dropped and sent isn't raised, so the sequence numbers have no
    // gap from it.
    if (buffer == nullptr) {
        return;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& data = spa->datas[0];
    // Happens once, with ten frames already sent and before the eleventh is filled. It cuts the
    // files of all the buffers, including those a consumer has at that moment.
    if (!p.ownMemory.empty() && p.ownMemory == "shrink" && !p.shrunk && p.sent >= kShrinkAfter) {
        p.shrunk = true;
        for (auto& [b, block] : p.blocks) {
            // Recorded along with the cut, so that no row is written into the emptied mapping
            // below. The buffer is still queued with the usual chunk.
            block.bytes = 0;
            (void)ftruncate(block.fd, 0);
        }
    }
    std::size_t writable = data.maxsize;
    if (const auto found = p.blocks.find(buffer); found != p.blocks.end()) {
        writable = found->second.bytes;
    }
    if (data.data != nullptr) {
        auto* bytes = static_cast<std::uint8_t*>(data.data);
        const std::size_t rowBytes = p.row.size();
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * rowBytes;
            // Only whole rows that fit are written. For a short block row 359 ends at 360 × 5120 =
            // 1,843,200 and is the last one; after the shrink none fit.
            if (at + rowBytes <= writable) {
                std::memcpy(bytes + at, p.row.data(), rowBytes);
            }
        }
    }
    // The rows above always start at 0 and lie 5120 bytes apart, whatever is claimed here. The
    // casts keep the low 32 bits, so an offset of -1 goes out as 4,294,967,295.
    data.chunk->offset = static_cast<std::uint32_t>(p.offset);
    data.chunk->size = static_cast<std::uint32_t>(p.size);
    data.chunk->stride = static_cast<std::int32_t>(p.stride);
    data.chunk->flags = 0;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr) {
        header->flags = 0;
        // Counts from 0 and goes up by one for each queued buffer, so a consumer can tell lost
        // frames by the jumps.
        header->seq = static_cast<std::uint64_t>(p.sent);
        header->dts_offset = 0;
        header->pts = monotonicNs();
    }
    pw_stream_queue_buffer(p.stream, buffer);
    ++p.sent;
}

// Ticks from the start of the program, but does nothing while the stream isn't streaming or after
// the limit. The timer keeps running then, so the process and its link stay.
void onTimer(void* data, std::uint64_t) {
    auto& p = *static_cast<Producer*>(data);
    if (!p.streaming || (p.frames >= 0 && p.sent >= p.frames)) {
        return;
    }
    // As driver, the trigger starts a graph cycle and the frame is filled when onProcess is called
    // in it. Otherwise the frame is queued right here, and onProcess ignores the graph's calls so
    // that no frame is sent twice.
    if (p.driver) {
        pw_stream_trigger_process(p.stream);
    } else {
        fillAndQueue(p);
    }
}

void onProcess(void* data) {
    auto& p = *static_cast<Producer*>(data);
    if (p.driver) {
        fillAndQueue(p);
    }
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& p = *static_cast<Producer*>(data);
    // The node id is known only after the daemon has made the node, so it is looked for at each
    // state change and printed once. Flushed, because a test waits for this line on a pipe.
    if (!p.announced && pw_stream_get_node_id(p.stream) != SPA_ID_INVALID) {
        p.announced = true;
        std::printf("node %u\n", pw_stream_get_node_id(p.stream));
        std::fflush(stdout);
    }
    // Goes back to false on a pause, which stops onTimer until the stream runs again.
    p.streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "stream error: %s\n", error != nullptr ? error : "?");
        pw_main_loop_quit(p.loop);
    }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& p = *static_cast<Producer*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[2];
    // Asks for four buffers and accepts two to eight, each a single block. Size and stride here
    // are the true ones of the frame, not those given for the chunk.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<std::int32_t>(frameBytes)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<std::int32_t>(4 * width))));
    // Without this request fillAndQueue may find no header to put the sequence number and time in.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<std::int32_t>(sizeof(spa_meta_header)))));
    pw_stream_update_params(p.stream, params, 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s NAME B G R A [options]\n", argv[0]);
        return 2;
    }
    Producer p;
    const char* name = argv[1];
    std::uint8_t pixel[4];
    for (int i = 0; i < 4; ++i) {
        // Base 0 takes decimal, 0x and octal. Only the low byte is kept, so 300 becomes 44.
        pixel[i] = static_cast<std::uint8_t>(std::strtol(argv[2 + i], nullptr, 0));
    }
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that lacks its value matches none of the branches below and is reported as
        // unknown.
        const bool hasValue = i + 1 < argc;
        if (option == "--driver") {
            p.driver = true;
        } else if (option == "--stride" && hasValue) {
            p.stride = std::strtoll(argv[++i], nullptr, 0);
        } else if (option == "--size" && hasValue) {
            p.size = std::strtoll(argv[++i], nullptr, 0);
        } else if (option == "--offset" && hasValue) {
            p.offset = std::strtoll(argv[++i], nullptr, 0);
        } else if (option == "--target" && hasValue) {
            p.target = argv[++i];
        } else if (option == "--own-memory" && hasValue) {
            p.ownMemory = argv[++i];
            if (p.ownMemory != "short" && p.ownMemory != "shrink") {
                std::fprintf(stderr, "--own-memory takes short or shrink\n");
                return 2;
            }
        } else if (option == "--frames" && hasValue) {
            p.frames = std::strtol(argv[++i], nullptr, 0);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    p.row.resize(std::size_t{4} * width);
    for (std::uint32_t x = 0; x < width; ++x) {
        std::memcpy(p.row.data() + 4 * x, pixel, 4);
    }

    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(nullptr);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_MEDIA_CLASS, "Stream/Output/Video",
                                             PW_KEY_NODE_NAME, name, nullptr);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        e.add_buffer = onAddBuffer;
        e.remove_buffer = onRemoveBuffer;
        return e;
    }();
    // The stream takes over props, and it makes its own connection to the daemon on this loop. p
    // must outlive the stream, as its callbacks get a pointer to it.
    p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), name, props, &events, &p);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRA;
    info.size.width = width;
    info.size.height = height;
    info.framerate.num = 30;
    info.framerate.denom = 1;
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Collected as an integer, because C++ doesn't turn the result of | back into the enum.
    // MAP_BUFFERS gives fillAndQueue a pointer to the memory PipeWire allocates.
    std::uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS;
    if (p.driver) {
        flags |= PW_STREAM_FLAG_DRIVER;
    }
    if (!p.ownMemory.empty()) {
        // Tells PipeWire to leave the memory to the add_buffer callback.
        flags |= PW_STREAM_FLAG_ALLOC_BUFFERS;
    }
    if (pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(flags), params, 1) < 0) {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }
    if (!p.target.empty()) {
        // After connecting, as pipewiresink does: connect itself sets the target from its id.
        const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_TARGET_OBJECT, p.target.c_str());
        const spa_dict dict = SPA_DICT_INIT(&item, 1);
        pw_stream_update_properties(p.stream, &dict);
    }
    p.timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), onTimer, &p);
    // 33,333,333 ns, used both for the first tick and as the interval between the later ones.
    timespec interval{0, 1'000'000'000 / 30};
    pw_loop_update_timer(pw_main_loop_get_loop(p.loop), p.timer, &interval, &interval, false);
    // Returns only when a stream error quits the loop; otherwise the producer runs until it is
    // killed.
    pw_main_loop_run(p.loop);

    // The stream lives on the loop, so it is destroyed first.
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
