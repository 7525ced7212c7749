// A PipeWire consumer of the camera for tests, where exact control is needed: links itself to a
// node by name (no session manager needed), asks for one format, counts and times what arrives,
// and can hold buffers as a deep pipeline does. Prints "key value" lines on standard output.
//
//   travenly-pw-test-consumer --target NODE --format BGRA|NV12 --seconds S
//                             [--name NODE_NAME] [--hold N] [--keep N] [--no-link] [--vanish]
//                             [--trace] [--stamp]
//
// --hold N keeps the first N buffers for good; --keep N keeps the last N frames, giving the
// oldest back as each new one comes, as a pipeline that works on a frame while it shows another.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string target = "travenly-cam-output";
    std::string format = "BGRA";
    std::string name = "travenly-test-consumer";
    double seconds = 3.0;
    // With hold and keep both 0, onProcess gives each buffer back before it returns.
    unsigned hold = 0;
    unsigned keep = 0;
    bool link = true;
    bool vanish = false;  // exit without returning held buffers or saying goodbye
    bool trace = false;   // one line per frame: its arrival and its centre
    bool stamp = false;   // latency from a host time in the frame's first eight bytes (BGRA)
};

// Passed as data to all the callbacks. The stream is connected without the real-time flag, so they
// run on the main loop's thread like everything else here and the fields need no lock. The
// callbacks collect the results, and main prints them once the loop has ended.
struct Consumer {
    Options options;
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    pw_proxy* link = nullptr;
    spa_hook registryListener{};
    spa_hook streamListener{};
    spa_hook linkListener{};
    // The link needs this id, the port's and our own. They come from different events, so each
    // starts as SPA_ID_INVALID, and maybeLink is called whenever one is filled in.
    std::uint32_t targetId = SPA_ID_INVALID;
    std::uint32_t targetPort = SPA_ID_INVALID;  // its output port: a free one is not looked for
    std::uint32_t ownId = SPA_ID_INVALID;
    bool linkAsked = false;

    std::uint64_t frames = 0;
    std::uint64_t withHeader = 0;
    std::uint64_t seqGaps = 0;  // sequence numbers missing between frames received
    std::uint64_t lastSeq = 0;
    std::uint64_t firstGapFrame = 0;  // the frame that came after the first missing one
    bool seqSeen = false;
    std::uint64_t firstFrameNs = 0;
    std::uint64_t startNs = 0;
    std::vector<double> latenciesUs;
    std::deque<pw_buffer*> held;
    std::uint32_t stride = 0;
    std::uint32_t size = 0;
    // Raw bytes of the pixel at column 640, row 360, from the last frame big enough to hold it: B,
    // G, R, A for BGRA. For NV12 only the first byte is used, as the luma, and the chroma pair
    // goes into centreChroma.
    unsigned char centre[4] = {0, 0, 0, 0};
    unsigned char centreChroma[2] = {0, 0};
    std::string negotiated;
    // The last state reported, empty if no link was made.
    std::string linkState;
};

std::uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Safe to call at any time: it does nothing until all three ids are known, and nothing again once
// the link has been asked for. So the callers needn't care which id came last.
void maybeLink(Consumer& c) {
    if (!c.options.link || c.linkAsked || c.targetId == SPA_ID_INVALID ||
        c.targetPort == SPA_ID_INVALID || c.ownId == SPA_ID_INVALID) {
        return;
    }
    c.linkAsked = true;
    const std::string out = std::to_string(c.targetId);
    const std::string outPort = std::to_string(c.targetPort);
    const std::string in = std::to_string(c.ownId);
    // The output side names node and port, the input side only the node, which leaves the choice
    // of its port to the link factory. Without linger the link disappears together with this
    // client.
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, out.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPort.c_str(),
        PW_KEY_LINK_INPUT_NODE, in.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
    c.link = static_cast<pw_proxy*>(pw_core_create_object(
        c.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    // Creating the link only reads the dict, so the properties are still ours to free.
    pw_properties_free(props);
    static const pw_link_events events = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = [](void* data, const pw_link_info* info) {
            auto* self = static_cast<Consumer*>(data);
            self->linkState = pw_link_state_as_string(info->state);
            if (info->state == PW_LINK_STATE_ERROR) {
                // Flushed at once, so that a test reading a pipe sees the error while the consumer
                // is still running.
                std::printf("link-error %s\n", info->error != nullptr ? info->error : "");
                std::fflush(stdout);
            }
        };
        return e;
    }();
    pw_proxy_add_object_listener(c.link, &c.linkListener, &events, &c);
}

void onProcess(void* data) {
    auto& c = *static_cast<Consumer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(c.stream);
    if (buffer == nullptr) {
        return;
    }
    const std::uint64_t now = nowNs();
    spa_buffer* spa = buffer->buffer;
    // An empty or unmapped buffer isn't counted as a frame, but it still goes through the holding
    // and returning below, since it was dequeued like the others. The test of n_datas comes first,
    // because datas[0] exists only if it passes.
    if (spa->n_datas >= 1 && spa->datas[0].chunk->size > 0 && spa->datas[0].data != nullptr) {
        ++c.frames;
        if (c.frames == 1) {
            c.firstFrameNs = now;
        }
        const spa_data& d = spa->datas[0];
        c.stride = static_cast<std::uint32_t>(d.chunk->stride);
        c.size = d.chunk->size;
        // The frame starts at the chunk's offset and the chunk's size counts from there, so the
        // positions below are compared with the size alone.
        const auto* bytes = static_cast<const unsigned char*>(d.data) + d.chunk->offset;
        if (c.options.format == "BGRA") {
            // Row 360, column 640, at four bytes a pixel. With a stride of 5120 that is 360 × 5120
            // + 2560 = 1,845,760, well inside the 3,686,400 bytes of a full frame. The stride is
            // the producer's, so the check below is needed before reading.
            const std::size_t at = 360 * static_cast<std::size_t>(c.stride) + 640 * 4;
            if (at + 4 <= d.chunk->size) {
                std::memcpy(c.centre, bytes + at, 4);
            }
        } else {
            // The luma plane has one byte a pixel: with a stride of 1280 the centre is at 360 ×
            // 1280 + 640 = 461,440.
            const std::size_t luma = 360 * static_cast<std::size_t>(c.stride) + 640;
            // The chroma plane follows the 720 luma rows and has half as many, with the two chroma
            // bytes of a pixel pair side by side. Luma row 360 therefore belongs to chroma row
            // 180, while the byte column stays 640: 921,600 + 230,400 + 640 = 1,152,640 for a
            // stride of 1280.
            const std::size_t chroma =
                720 * static_cast<std::size_t>(c.stride) + 180 * std::size_t{c.stride} + 640;
            // One check covers both reads, because the chroma position lies behind the luma one.
            if (chroma + 2 <= d.chunk->size) {
                c.centre[0] = bytes[luma];
                std::memcpy(c.centreChroma, bytes + chroma, 2);
            }
        }
        if (c.options.trace) {
            std::printf("frame %.1f %u %u %u %u %u %u\n",
                        static_cast<double>(now - c.startNs) / 1e6, c.centre[0], c.centre[1],
                        c.centre[2], c.centre[3], c.centreChroma[0], c.centreChroma[1]);
        }
        // The eight bytes are copied out because the frame's data needn't be aligned for a 64-bit
        // read.
        if (c.options.stamp && d.chunk->size >= 8) {
            std::uint64_t queuedNs = 0;
            std::memcpy(&queuedNs, bytes, sizeof queuedNs);
            // Pixels that carry no time would read as a random number; only a value between our
            // start and now is accepted. It also keeps the unsigned subtraction from wrapping.
            if (queuedNs > c.startNs && queuedNs <= now) {
                c.latenciesUs.push_back(static_cast<double>(now - queuedNs) / 1000.0);
            }
        }
        if (auto* h = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
            ++c.withHeader;
            // The first header has nothing to be compared with. After that, 10 following 7 adds 2,
            // for the missing 8 and 9; a number that repeats or goes back adds nothing but becomes
            // the new lastSeq.
            if (c.seqSeen && h->seq > c.lastSeq + 1) {
                // Has to be tested before seqGaps grows, since 0 is what tells the first gap from
                // later ones.
                if (c.seqGaps == 0) {
                    c.firstGapFrame = c.frames;
                }
                c.seqGaps += h->seq - c.lastSeq - 1;
            }
            c.seqSeen = true;
            c.lastSeq = h->seq;
            // Comparable only if the producer takes its pts from the monotonic clock too. A pts of
            // 0 or one in the future is left out, and with --stamp the header isn't used, so the
            // two kinds of latency never mix in one list.
            if (!c.options.stamp && h->pts > 0 && static_cast<std::uint64_t>(h->pts) <= now) {
                c.latenciesUs.push_back(
                    static_cast<double>(now - static_cast<std::uint64_t>(h->pts)) / 1000.0);
            }
        }
    }
    if (c.held.size() < c.options.hold) {
        c.held.push_back(buffer);  // a deep pipeline keeps it
        return;
    }
    // With --keep 2, frames 1 and 2 stay here; frame 3 makes the queue three long, so frame 1 goes
    // back and 2 and 3 remain.
    if (c.options.keep > 0) {
        c.held.push_back(buffer);
        if (c.held.size() > c.options.keep) {
            pw_stream_queue_buffer(c.stream, c.held.front());
            c.held.pop_front();
        }
        return;
    }
    pw_stream_queue_buffer(c.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& c = *static_cast<Consumer*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::printf("stream-error %s\n", error != nullptr ? error : "");
        std::fflush(stdout);
    }
    // The stream has no node id until the daemon has made its node, so each state change asks
    // again until there is one. maybeLink returns by itself while the id is still invalid.
    if (c.ownId == SPA_ID_INVALID) {
        c.ownId = pw_stream_get_node_id(c.stream);
        maybeLink(c);
    }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& c = *static_cast<Consumer*>(data);
    // A null param means that the format was cleared, so there is nothing to record or answer.
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) >= 0) {
        // Becomes for instance "NV12 1280x720 matrix M range R", where M and R are the plain
        // numbers of the SPA enums.
        c.negotiated = std::string(info.format == SPA_VIDEO_FORMAT_BGRA   ? "BGRA"
                                   : info.format == SPA_VIDEO_FORMAT_NV12 ? "NV12"
                                                                          : "other") +
                       " " + std::to_string(info.size.width) + "x" +
                       std::to_string(info.size.height) + " matrix " +
                       std::to_string(info.color_matrix) + " range " +
                       std::to_string(info.color_range);
    }
    // As GStreamer's source does: ask for the header with the presentation time.
    std::uint8_t storage[256];
    // The pod is built inside storage and params[0] points into it, so storage has to live until
    // the update call below has returned.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(c.stream, params, 1);
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
    auto& c = *static_cast<Consumer*>(data);
    if (props == nullptr) {
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        // Ports count only once the target node is known; this relies on the registry announcing a
        // node before its ports. Monitor and input ports of other nodes fall out here because
        // their node id differs.
        if (node != nullptr && direction != nullptr && std::strcmp(direction, "out") == 0 &&
            std::strtoul(node, nullptr, 10) == c.targetId) {
            c.targetPort = id;
            maybeLink(c);
        }
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name != nullptr && c.options.target == name) {
        c.targetId = id;
        maybeLink(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Consumer c;
    // A key with a value needs an argument after it, so the loop normally ends before the last
    // argument; the extra conditions let a plain flag stand there. A trailing "--hold" without its
    // number ends the loop and leaves the default.
    for (int i = 1; i + 1 < argc ||
                    (i < argc && argv[i][0] == '-' && std::strncmp(argv[i], "--no-", 5) == 0) ||
                    (i < argc && (std::strcmp(argv[i], "--vanish") == 0 ||
                                  std::strcmp(argv[i], "--trace") == 0 ||
                                  std::strcmp(argv[i], "--stamp") == 0));
         ++i) {
        const std::string key = argv[i];
        if (key == "--no-link") {
            c.options.link = false;
            continue;
        }
        if (key == "--vanish") {
            c.options.vanish = true;
            continue;
        }
        if (key == "--trace") {
            c.options.trace = true;
            continue;
        }
        if (key == "--stamp") {
            c.options.stamp = true;
            continue;
        }
        const std::string value = argv[++i];
        if (key == "--target") {
            c.options.target = value;
        } else if (key == "--format") {
            c.options.format = value;
        } else if (key == "--seconds") {
            c.options.seconds = std::atof(value.c_str());
        } else if (key == "--name") {
            c.options.name = value;
        } else if (key == "--hold") {
            c.options.hold = static_cast<unsigned>(std::atoi(value.c_str()));
        } else if (key == "--keep") {
            c.options.keep = static_cast<unsigned>(std::atoi(value.c_str()));
        }
    }
    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(nullptr);
    pw_context* context = pw_context_new(pw_main_loop_get_loop(c.loop), nullptr, 0);
    c.core = pw_context_connect(context, nullptr, 0);
    if (c.core == nullptr) {
        std::printf("error no-daemon\n");
        return 2;
    }
    // first-frame-ms and the trace count from here, after the connection to the daemon, so
    // starting up and connecting aren't part of them.
    c.startNs = nowNs();
    c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        return e;
    }();
    // The listener gets the objects that already exist as well as later ones, so the target may be
    // started before or after this program.
    pw_registry_add_listener(c.registry, &c.registryListener, &registryEvents, &c);

    c.stream = pw_stream_new(c.core, c.options.name.c_str(),
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                               PW_KEY_NODE_NAME, c.options.name.c_str(), nullptr));
    static const pw_stream_events streamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        return e;
    }();
    pw_stream_add_listener(c.stream, &c.streamListener, &streamEvents, &c);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_rectangle size{1280, 720};
    const spa_fraction rate{30, 1};
    const spa_pod* params[1];
    // One fixed value for each property and no ranges, so the negotiation either arrives at
    // exactly this format, size and rate or fails.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(c.options.format == "NV12" ? SPA_VIDEO_FORMAT_NV12 : SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
    // No autoconnect flag: the stream waits for the link that maybeLink makes, or with --no-link
    // for someone else's. MAP_BUFFERS is what gives onProcess a data pointer it can read.
    pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS), params, 1);

    spa_source* stop = pw_loop_add_timer(
        pw_main_loop_get_loop(c.loop),
        [](void* data, std::uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
        c.loop);
    // Splits the seconds into whole seconds and the rest: 2.5 becomes 2 s and 500,000,000 ns.
    // Without an interval the timer fires once, and its callback ends the loop.
    timespec after{};
    after.tv_sec = static_cast<time_t>(c.options.seconds);
    after.tv_nsec =
        static_cast<long>((c.options.seconds - static_cast<double>(after.tv_sec)) * 1e9);
    pw_loop_update_timer(pw_main_loop_get_loop(c.loop), stop, &after, nullptr, false);
    pw_main_loop_run(c.loop);

    std::sort(c.latenciesUs.begin(), c.latenciesUs.end());
    // Expects the sorted list and rounds the position down: of 100 samples, 0.99 gives 98.01 and
    // so element 98, and 1.0 gives the last. The test for an empty list comes first because size()
    // - 1 would wrap; -1 then stands for no samples.
    auto percentile = [&](double p) {
        if (c.latenciesUs.empty()) {
            return -1.0;
        }
        const auto at = static_cast<std::size_t>(p * static_cast<double>(c.latenciesUs.size() - 1));
        return c.latenciesUs[at];
    };
    const double firstMs =
        c.frames > 0 ? static_cast<double>(c.firstFrameNs - c.startNs) / 1e6 : -1.0;
    // Measured from the first frame to now, so the wait for the link doesn't lower the rate: 90
    // frames in 3 s give 30.00.
    const double spanS = c.frames > 0 ? static_cast<double>(nowNs() - c.firstFrameNs) / 1e9 : 0.0;
    std::printf("frames %llu\n", static_cast<unsigned long long>(c.frames));
    std::printf("fps %.2f\n", spanS > 0 ? static_cast<double>(c.frames) / spanS : 0.0);
    std::printf("first-frame-ms %.1f\n", firstMs);
    std::printf("headers %llu\n", static_cast<unsigned long long>(c.withHeader));
    std::printf("seq-gaps %llu\n", static_cast<unsigned long long>(c.seqGaps));
    std::printf("first-gap-frame %llu\n", static_cast<unsigned long long>(c.firstGapFrame));
    std::printf("latency-median-us %.1f\n", percentile(0.5));
    std::printf("latency-p99-us %.1f\n", percentile(0.99));
    std::printf("latency-max-us %.1f\n", percentile(1.0));
    std::printf("latency-samples %zu\n", c.latenciesUs.size());
    std::printf("stride %u\n", c.stride);
    std::printf("size %u\n", c.size);
    std::printf("negotiated %s\n", c.negotiated.c_str());
    std::printf("link %s\n", c.linkState.c_str());
    std::printf("centre %u %u %u %u\n", c.centre[0], c.centre[1], c.centre[2], c.centre[3]);
    std::printf("chroma %u %u\n", c.centreChroma[0], c.centreChroma[1]);
    // Needed before _Exit below, which doesn't promise to flush standard output.
    std::fflush(stdout);
    if (c.options.vanish) {
        // Ends the process without destructors, exit handlers or the teardown below, so the daemon
        // learns of it only by the closed connection.
        std::_Exit(0);
    }

    // The buffers belong to the stream, so they go back while it still exists.
    for (pw_buffer* b : c.held) {
        pw_stream_queue_buffer(c.stream, b);
    }
    // Each hook is removed before its object is destroyed, so no callback reaches the consumer
    // during the teardown. The proxies go before the connection, and the loop goes last.
    spa_hook_remove(&c.streamListener);
    pw_stream_destroy(c.stream);
    if (c.link != nullptr) {
        spa_hook_remove(&c.linkListener);
        pw_proxy_destroy(c.link);
    }
    spa_hook_remove(&c.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
    pw_core_disconnect(c.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    pw_deinit();
    return 0;
}
