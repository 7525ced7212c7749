#include "tools/travenly-cam-feed/SourcePipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <malloc.h>
#include <pipewire/keys.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/travenly-cam-feed/SourceDiscovery.h"

namespace feed {
namespace {

// Decoding a file up to its first frame, or opening a device, takes longer than this only when
// something is wrong with it.
constexpr GstClockTime kOpenBound = 10 * GST_SECOND;

// A PipeWire camera named but not there yet is waited for this long: at login the feed may start
// before WirePlumber has published the cameras.
constexpr std::chrono::seconds kCameraWait{5};

// The test pattern's clock glides across the picture once every this many seconds.
constexpr double kGlidePeriodSeconds = 12.0;

std::uint64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

struct CapsRelease {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsRef = std::unique_ptr<GstCaps, CapsRelease>;

struct MessageRelease {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using MessageRef = std::unique_ptr<GstMessage, MessageRelease>;

struct BusRelease {
    void operator()(GstBus* bus) const { gst_object_unref(bus); }
};
using BusRef = std::unique_ptr<GstBus, BusRelease>;
struct BufferRelease {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using GstBufferRef = std::unique_ptr<GstBuffer, BufferRelease>;

// The text of an error message, with what it names when GStreamer says it.
std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    g_free(debug);
    return text;
}

// Makes the element, or records that GStreamer lacks it.
GstElement* make(const char* factory, std::string& missing) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr && missing.empty()) {
        missing = factory;
    }
    return element;
}

// The frames the feed sends: BGRA at the camera's size, square pixels.
std::string bgraCaps() {
    return "video/x-raw,format=BGRA,width=" + std::to_string(kWidth) +
           ",height=" + std::to_string(kHeight) + ",pixel-aspect-ratio=1/1";
}

GstElement* capsFilter(const char* caps, std::string& missing) {
    GstElement* filter = make("capsfilter", missing);
    if (filter != nullptr) {
        CapsRef parsed(gst_caps_from_string(caps));
        g_object_set(filter, "caps", parsed.get(), nullptr);
    }
    return filter;
}

// Streams that a picture does not need are left undecoded and unlinked.
gboolean keepDecoding(GstElement*, GstPad*, GstCaps* caps, gpointer) {
    if (gst_caps_is_empty(caps) || gst_caps_is_any(caps)) {
        return TRUE;
    }
    const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    for (const char* skipped : {"audio/", "text/", "subpicture/", "subtitle/", "closedcaption/"}) {
        if (g_str_has_prefix(name, skipped)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Links the first raw video pad the decoder exposes to the rest of the chain.
void onDecodedPad(GstElement*, GstPad* pad, gpointer next) {
    CapsRef caps(gst_pad_get_current_caps(pad));
    if (!caps) {
        caps.reset(gst_pad_query_caps(pad, nullptr));
    }
    if (!caps || gst_caps_is_empty(caps.get())) {
        return;
    }
    const char* name = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    if (!g_str_has_prefix(name, "video/x-raw")) {
        return;
    }
    GstPad* sink = gst_element_get_static_pad(static_cast<GstElement*>(next), "sink");
    if (sink != nullptr) {
        if (!gst_pad_is_linked(sink)) {
            gst_pad_link(pad, sink);
        }
        gst_object_unref(sink);
    }
}

// Streaming thread: a PipeWire producer's frame stamped with the time it arrived. Producers stamp
// in clocks of their own (a GStreamer producer in its pipeline's running time), which the feed's
// pipeline would take as times to wait for, or as long past.
GstPadProbeReturn stampOnArrival(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstElement* element = gst_pad_get_parent_element(pad);
    if (element == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    GstClock* clock = gst_element_get_clock(element);
    if (clock != nullptr) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(element);
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_BUFFER_PTS(buffer) = now > base ? now - base : 0;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        gst_object_unref(clock);
    }
    gst_object_unref(element);
    return GST_PAD_PROBE_OK;
}

// A file to read: present and readable, or why not.
host::Result<void> checkFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return host::failure(errno == ENOENT ? "no such file" : std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return host::failure("not a regular file");
    }
    if (access(path.c_str(), R_OK) != 0) {
        return host::failure(std::strerror(errno));
    }
    return {};
}

host::Result<void> checkDevice(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return host::failure(errno == ENOENT ? "no such device" : std::strerror(errno));
    }
    if (!S_ISCHR(info.st_mode)) {
        return host::failure("not a video device");
    }
    return {};
}

// Converts to BGRA at the source's own size, then scales with black borders to keep the aspect,
// to the camera's size. In that order: a YUV picture scaled first would be read by the next
// conversion with the matrix its new size implies (BT.709 for HD) rather than its own (BT.601 for
// SD), shifting every colour. For a camera's SD picture, converting before it is upscaled is also
// the cheaper. For frames that come thirty a second (`perFrame`), chroma is taken from its nearest
// sample rather than interpolated, as realtime converters do: half the conversion's cost, and the
// upscaling that follows smooths it anyway. A still picture is converted once, with the full
// filter.
void appendFit(std::vector<GstElement*>& chain, bool perFrame, std::string& missing) {
    GstElement* convert = make("videoconvert", missing);
    if (convert != nullptr && perFrame) {
        gst_util_set_object_arg(G_OBJECT(convert), "chroma-mode", "none");
        gst_util_set_object_arg(G_OBJECT(convert), "dither", "none");
    }
    chain.push_back(convert);
    chain.push_back(capsFilter("video/x-raw,format=BGRA", missing));
    GstElement* scale = make("videoscale", missing);
    if (scale != nullptr) {
        g_object_set(scale, "add-borders", TRUE, nullptr);
    }
    chain.push_back(scale);
    chain.push_back(capsFilter(bgraCaps().c_str(), missing));
}

// Puts the elements made into the bin; one GStreamer lacks (null) is left out.
void addAll(GstElement* bin, const std::vector<GstElement*>& elements) {
    for (GstElement* element : elements) {
        if (element != nullptr) {
            gst_bin_add(GST_BIN(bin), element);
        }
    }
}

// Decodes a picture once and scales it as `fit` does: the BGRA frame of the camera's size, or
// why not. The decoding pipeline and the picture at its own size (a 10000 x 10000
// PNG is 400 MB decoded) are gone when this returns: only the frame the feed repeats is kept.
host::Result<GstBufferRef> decodePicture(const std::string& path) {
    std::string failure;
    std::string missing;
    GstElement* pipeline = gst_pipeline_new("travenly-cam-feed-picture");
    gst_object_ref_sink(pipeline);
    std::vector<GstElement*> tail;
    GstElement* file = make("filesrc", missing);
    GstElement* decoder = make("decodebin", missing);
    appendFit(tail, false, missing);
    GstElement* sink = make("appsink", missing);
    tail.push_back(sink);
    addAll(pipeline, {file, decoder});
    addAll(pipeline, tail);
    GstBuffer* frame = nullptr;
    if (!missing.empty()) {
        failure = "GStreamer has no element '" + missing +
                  "' (install gstreamer1.0-plugins-base and -good)";
    } else {
        g_object_set(file, "location", path.c_str(), nullptr);
        g_object_set(sink, "sync", FALSE, "max-buffers", 1u, nullptr);
        bool linked = gst_element_link(file, decoder);
        for (std::size_t i = 1; i < tail.size(); ++i) {
            linked = linked && gst_element_link(tail[i - 1], tail[i]);
        }
        g_signal_connect(decoder, "autoplug-continue", G_CALLBACK(keepDecoding), nullptr);
        g_signal_connect(decoder, "pad-added", G_CALLBACK(onDecodedPad), tail.front());
        if (!linked) {
            failure = "its pipeline does not link";
        } else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            failure = "it cannot be decoded";
        } else if (GstSample* sample =
                       gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kOpenBound)) {
            // A copy of its own, apart from the decoding pipeline's buffer pool.
            frame = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
            gst_sample_unref(sample);
        }
        if (frame == nullptr && failure.empty()) {
            BusRef bus(gst_element_get_bus(pipeline));
            MessageRef message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
            failure = message ? errorText(message.get())
                              : std::string("it holds no picture that can be decoded whole");
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // The decoder's threads freed their pieces of the picture into arenas of their own, which
    // keep them: hand what is free back to the system.
    malloc_trim(0);
    if (frame == nullptr) {
        return host::failure(failure);
    }
    return GstBufferRef(frame);
}

}  // namespace

struct SourcePipeline::Private {
    // Fixed after construction.
    Events events;
    PipelineRef pipeline;
    GstElement* appsink = nullptr;  // owned by the pipeline
    GstElement* clock = nullptr;    // the pattern's clock overlay, owned by the pipeline

    // Streaming thread: one frame out.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        Private* self = static_cast<Private*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) {
            return GST_FLOW_OK;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        GstVideoFrame frame;
        if (buffer != nullptr && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            GST_VIDEO_INFO_WIDTH(&info) == kWidth && GST_VIDEO_INFO_HEIGHT(&info) == kHeight &&
            gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            // The pipeline runs on the system clock, which is CLOCK_MONOTONIC: base time plus the
            // frame's running time is when it is due, on the host clock.
            std::uint64_t ptsNs = monotonicNowNs();
            const GstSegment* segment = gst_sample_get_segment(sample);
            const GstClockTime running =
                segment != nullptr
                    ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                    : GST_CLOCK_TIME_NONE;
            const GstClockTime base = gst_element_get_base_time(self->appsink);
            if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(base)) {
                ptsNs = base + running;
            }
            Frame out;
            out.pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
            out.stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            out.ptsNs = ptsNs;
            out.still = self->still;
            if (self->clock != nullptr && self->placeClock(buffer)) {
                out.painter = {&Private::paintClock, self};
            }
            self->events.frame(out);
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Any GStreamer thread: hands errors and the end of a video on; nothing is queued on the bus.
    static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer data) {
        const Private* self = static_cast<const Private*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR:
                self->events.failed(errorText(message));
                break;
            case GST_MESSAGE_EOS:
                self->events.ended();
                break;
            default:
                break;
        }
        return GST_BUS_DROP;
    }

    // Streaming thread. The clock comes as an overlay of its own, drawn again only when its
    // text changes; this takes a copy of it that can be moved, and moves it along a slow ellipse by
    // the frame's time. A camera pattern that stands still is hard to tell from a frozen one.
    bool placeClock(GstBuffer* buffer) {
        GstVideoOverlayCompositionMeta* meta =
            gst_buffer_get_video_overlay_composition_meta(buffer);
        if (meta == nullptr || meta->overlay == nullptr) {
            return false;
        }
        const guint seqnum = gst_video_overlay_composition_get_seqnum(meta->overlay);
        if (clockOverlay == nullptr || seqnum != clockSeqnum) {
            if (clockOverlay != nullptr) {
                gst_video_overlay_composition_unref(clockOverlay);
            }
            // A copy holds the only references to its rectangles, so they may be moved.
            clockOverlay = gst_video_overlay_composition_copy(meta->overlay);
            clockSeqnum = seqnum;
            placedCount = 0;
            const guint n = gst_video_overlay_composition_n_rectangles(clockOverlay);
            for (guint i = 0; i < n && placedCount < placed.size(); ++i) {
                Placed& p = placed[placedCount++];
                gst_video_overlay_rectangle_get_render_rectangle(
                    gst_video_overlay_composition_get_rectangle(clockOverlay, i), &p.x, &p.y,
                    &p.width, &p.height);
            }
        }
        const double seconds =
            GST_BUFFER_PTS_IS_VALID(buffer)
                ? static_cast<double>(GST_BUFFER_PTS(buffer)) / static_cast<double>(GST_SECOND)
                : 0.0;
        const double phase = 2.0 * M_PI * seconds / kGlidePeriodSeconds;
        const int dx = static_cast<int>(0.3 * kWidth * std::sin(phase));
        const int dy = static_cast<int>(0.3 * kHeight * std::cos(phase));
        for (std::size_t i = 0; i < placedCount; ++i) {
            const Placed& p = placed[i];
            const int x = std::clamp(p.x + dx, 0, std::max(0, kWidth - static_cast<int>(p.width)));
            const int y =
                std::clamp(p.y + dy, 0, std::max(0, kHeight - static_cast<int>(p.height)));
            gst_video_overlay_rectangle_set_render_rectangle(
                gst_video_overlay_composition_get_rectangle(clockOverlay, static_cast<guint>(i)), x,
                y, p.width, p.height);
        }
        return true;
    }

    // The sending thread, within the send: blends the clock into the frame's copy. The camera's
    // buffers are few and fixed, so each is wrapped for GStreamer once.
    static Rect paintClock(void* context, std::uint8_t* pixels, std::size_t stride) {
        Private* self = static_cast<Private*>(context);
        if (stride != static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&self->bgra, 0))) {
            return {};
        }
        GstBuffer* target = nullptr;
        for (std::size_t i = 0; i < self->wrappedCount; ++i) {
            if (self->wrapped[i].pixels == pixels) {
                target = self->wrapped[i].buffer;
            }
        }
        if (target == nullptr) {
            if (self->wrappedCount == self->wrapped.size()) {
                self->releaseWrapped();
            }
            const gsize size = GST_VIDEO_INFO_SIZE(&self->bgra);
            target = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_NO_SHARE, pixels, size, 0, size,
                                                 nullptr, nullptr);
            self->wrapped[self->wrappedCount++] = {pixels, target};
        }
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &self->bgra, target, GST_MAP_READWRITE)) {
            return {};
        }
        gst_video_overlay_composition_blend(self->clockOverlay, &frame);
        gst_video_frame_unmap(&frame);
        // Where it went: the bounds of the clock's rectangles.
        int left = kWidth, top = kHeight, right = 0, bottom = 0;
        const guint n = gst_video_overlay_composition_n_rectangles(self->clockOverlay);
        for (guint i = 0; i < n; ++i) {
            gint x = 0, y = 0;
            guint w = 0, h = 0;
            gst_video_overlay_rectangle_get_render_rectangle(
                gst_video_overlay_composition_get_rectangle(self->clockOverlay, i), &x, &y, &w, &h);
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + static_cast<int>(w));
            bottom = std::max(bottom, y + static_cast<int>(h));
        }
        return right > left && bottom > top ? Rect{left, top, right - left, bottom - top} : Rect{};
    }

    void releaseWrapped() {
        for (std::size_t i = 0; i < wrappedCount; ++i) {
            gst_buffer_unref(wrapped[i].buffer);
        }
        wrappedCount = 0;
    }

    // Streaming thread: tells the clock overlay that frames may carry it as an overlay rather
    // than have it blended in, which would copy every frame once more.
    static GstPadProbeReturn onSinkQuery(GstPad*, GstPadProbeInfo* info, gpointer) {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        if (query != nullptr && GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION) {
            gst_query_add_allocation_meta(query, GST_VIDEO_OVERLAY_COMPOSITION_META_API_TYPE,
                                          nullptr);
        }
        return GST_PAD_PROBE_OK;
    }

    ~Private() {
        releaseWrapped();
        if (clockOverlay != nullptr) {
            gst_video_overlay_composition_unref(clockOverlay);
        }
    }

    // The streaming thread only (the clock's overlay and the wrapped camera buffers).
    struct Placed {
        gint x = 0;
        gint y = 0;
        guint width = 0;
        guint height = 0;
    };
    struct Wrapped {
        std::uint8_t* pixels = nullptr;
        GstBuffer* buffer = nullptr;
    };
    GstVideoOverlayComposition* clockOverlay = nullptr;
    guint clockSeqnum = 0;
    std::array<Placed, 4> placed{};
    std::size_t placedCount = 0;
    std::array<Wrapped, 16> wrapped{};
    std::size_t wrappedCount = 0;
    GstVideoInfo bgra{};
    // The sink's settings and callbacks, and the caps that let the clock overlay's meta through.
    void attachSink() {
        // At most one frame waits, and only the newest: a slow moment never turns into latency.
        g_object_set(appsink, "sync", TRUE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample",
                     FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Private::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, this, nullptr);
        if (clock != nullptr) {
            gst_video_info_set_format(&bgra, GST_VIDEO_FORMAT_BGRA, kWidth, kHeight);
            // The overlay offers the meta beside system memory; both spellings are taken.
            const std::string shape = ",format=BGRA,width=" + std::to_string(kWidth) +
                                      ",height=" + std::to_string(kHeight) + ";";
            CapsRef caps(gst_caps_from_string(
                ("video/x-raw(" GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY
                 ", " GST_CAPS_FEATURE_META_GST_VIDEO_OVERLAY_COMPOSITION ")" +
                 shape + "video/x-raw(" GST_CAPS_FEATURE_META_GST_VIDEO_OVERLAY_COMPOSITION ")" +
                 shape + bgraCaps())
                    .c_str()));
            g_object_set(appsink, "caps", caps.get(), nullptr);
            GstPad* pad = gst_element_get_static_pad(appsink, "sink");
            if (pad != nullptr) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &Private::onSinkQuery,
                                  nullptr, nullptr);
                gst_object_unref(pad);
            }
        }
    }

    // Opens the pipeline: a camera's device is opened and closed again (so its light stays off
    // until someone watches); anything else is decoded up to its first frame and waits there.
    // Why not, when it does not open.
    host::Result<void> openToFirstFrame(const Source& source, bool camera) {
        GstElement* pipeline = this->pipeline.get();
        BusRef bus(gst_element_get_bus(pipeline));
        const GstStateChangeReturn change =
            gst_element_set_state(pipeline, camera ? GST_STATE_READY : GST_STATE_PAUSED);
        std::string failure;
        if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
            const auto types =
                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE);
            MessageRef message(gst_bus_timed_pop_filtered(bus.get(), kOpenBound, types));
            if (!message) {
                failure =
                    "it did not open within " + std::to_string(kOpenBound / GST_SECOND) + " s";
            } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                failure = errorText(message.get());
            }
        }
        if (failure.empty() && camera) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
        }
        // A file that decoded to no picture at all (a truncated PNG ends its stream without one)
        // prerolls all the same, on its end: it would be fed as nothing, for good.
        if (failure.empty() && !camera) {
            GstSample* first = gst_app_sink_try_pull_preroll(GST_APP_SINK(appsink), 0);
            if (first == nullptr) {
                failure = source.kind == Source::Kind::image
                              ? "it holds no picture that can be decoded whole"
                              : "it holds no frame that can be decoded";
            } else {
                gst_sample_unref(first);
            }
        }
        if (!failure.empty()) {
            return host::failure("cannot open " + source.spec + ": " + failure);
        }
        return {};
    }

    // Fixed after construction.
    bool still = false;
};

namespace {

// Why the source cannot be fed, as the feed says it; empty when it is there to try.
host::Result<void> problemWithSource(const Source& source) {
    const std::string& spec = source.spec;
    if (source.kind == Source::Kind::image || source.kind == Source::Kind::video) {
        if (const host::Result<void> file = checkFile(source.path); !file) {
            return host::failure("cannot open " + spec + ": " + file.error().message);
        }
    } else if (source.kind == Source::Kind::camera) {
        if (const host::Result<void> device = checkDevice(source.path); !device) {
            return host::failure("cannot open " + spec + ": " + device.error().message);
        }
    } else if (source.kind == Source::Kind::pipewire) {
        if (const host::Result<void> there = checkPipeWireSource(source.path, kCameraWait);
            !there) {
            return host::failure("cannot feed from " + spec + ": " + there.error().message);
        }
    }
    return {};
}

// A pipeline's elements in order; a decoder splits them in two where its pads appear. `missing`
// names the first element GStreamer lacks.
struct Chain {
    std::vector<GstElement*> head;
    std::vector<GstElement*> tail;
    GstElement* decoder = nullptr;
    std::string missing;
};

// Left to right, when asked.
void appendMirror(const Source& source, std::vector<GstElement*>& elements, std::string& missing) {
    if (!source.mirror) {
        return;
    }
    GstElement* flip = make("videoflip", missing);
    if (flip != nullptr) {
        gst_util_set_object_arg(G_OBJECT(flip), "method", "horizontal-flip");
    }
    elements.push_back(flip);
}

// A still picture, made once (and flipped once) and repeated at the rate: nothing is drawn or
// decoded per frame.
void appendFreeze(const Source& source, std::vector<GstElement*>& elements, std::string& missing) {
    appendMirror(source, elements, missing);
    elements.push_back(make("imagefreeze", missing));
    const std::string rate = bgraCaps() + ",framerate=" + std::to_string(kFramesPerSecond) + "/1";
    elements.push_back(capsFilter(rate.c_str(), missing));
}

// Decoded frames dropped or repeated to the rate, then converted and scaled with black borders
// to keep the aspect.
void appendToRate(Chain& chain) {
    chain.decoder = make("decodebin", chain.missing);
    chain.head.push_back(chain.decoder);
    chain.tail.push_back(make("videorate", chain.missing));
    chain.tail.push_back(
        capsFilter(("video/x-raw,framerate=" + std::to_string(kFramesPerSecond) + "/1").c_str(),
                   chain.missing));
    appendFit(chain.tail, true, chain.missing);
}

// The test pattern with its clock (in `clock`), or a solid colour.
void appendTestPicture(const Source& source, Chain& chain, GstElement** clock) {
    std::string& missing = chain.missing;
    std::vector<GstElement*>& head = chain.head;
    GstElement* test = make("videotestsrc", missing);
    if (test != nullptr) {
        g_object_set(test, "num-buffers", 1, nullptr);
        if (source.kind == Source::Kind::color) {
            gst_util_set_object_arg(G_OBJECT(test), "pattern", "solid-color");
            g_object_set(test, "foreground-color", 0xFF000000u | source.rgb, nullptr);
        } else {
            gst_util_set_object_arg(G_OBJECT(test), "pattern", "smpte");
        }
    }
    head.push_back(test);
    head.push_back(capsFilter(bgraCaps().c_str(), missing));
    appendFreeze(source, head, missing);
    if (source.kind == Source::Kind::pattern) {
        *clock = make("clockoverlay", missing);
        if (*clock != nullptr) {
            g_object_set(*clock, "time-format", "%H:%M:%S", "font-desc", "Sans Bold 40",
                         "shaded-background", TRUE, nullptr);
            gst_util_set_object_arg(G_OBJECT(*clock), "halignment", "center");
            gst_util_set_object_arg(G_OBJECT(*clock), "valignment", "center");
        }
        head.push_back(*clock);
    }
}

// A picture file, decoded once here; the reason when it holds none.
host::Result<void> appendPicture(const Source& source, Chain& chain) {
    std::string& missing = chain.missing;
    std::vector<GstElement*>& head = chain.head;
    const std::string& spec = source.spec;
    host::Result<GstBufferRef> decoded = decodePicture(source.path);
    if (!decoded) {
        return host::failure("cannot open " + spec + ": " + decoded.error().message);
    }
    GstBuffer* picture = decoded->release();
    GstElement* feeder = make("appsrc", missing);
    if (feeder != nullptr) {
        // A still picture, as a decoder gives one: framerate 0/1.
        CapsRef caps(gst_caps_from_string((bgraCaps() + ",framerate=0/1").c_str()));
        g_object_set(feeder, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        GST_BUFFER_PTS(picture) = 0;
        gst_app_src_push_buffer(GST_APP_SRC(feeder), picture);  // takes it
        gst_app_src_end_of_stream(GST_APP_SRC(feeder));
    } else {
        gst_buffer_unref(picture);
    }
    head.push_back(feeder);
    appendFreeze(source, head, missing);
    return {};
}

// A video file, decoded as it plays.
void appendVideoFile(const Source& source, Chain& chain) {
    std::string& missing = chain.missing;
    GstElement* file = make("filesrc", missing);
    if (file != nullptr) {
        g_object_set(file, "location", source.path.c_str(), nullptr);
    }
    chain.head.push_back(file);
    appendToRate(chain);
}

// A V4L2 camera or a PipeWire one: raw or MJPEG, decoded.
void appendCamera(const Source& source, Chain& chain) {
    std::string& missing = chain.missing;
    std::vector<GstElement*>& head = chain.head;
    GstElement* camera = nullptr;
    if (source.kind == Source::Kind::camera) {
        camera = make("v4l2src", missing);
        if (camera != nullptr) {
            g_object_set(camera, "device", source.path.c_str(), nullptr);
        }
    } else {
        camera = make("pipewiresrc", missing);
        if (camera != nullptr) {
            // That node or none: were it gone, the session manager would otherwise link
            // the stream to the default camera, which may be Travenly Cam itself.
            GstStructure* properties =
                gst_structure_new("properties", PW_KEY_NODE_DONT_RECONNECT, G_TYPE_STRING, "true",
                                  PW_KEY_MEDIA_ROLE, G_TYPE_STRING, "Camera", PW_KEY_NODE_NAME,
                                  G_TYPE_STRING, "travenly-cam-feed-source", nullptr);
            // Its own eight buffers are plenty for a chain that holds one or two frames;
            // a producer would otherwise map sixteen or more into the feed.
            g_object_set(camera, "target-object", source.path.c_str(), "stream-properties",
                         properties, "min-buffers", 4, "max-buffers", 8, nullptr);
            gst_structure_free(properties);
            GstPad* pad = gst_element_get_static_pad(camera, "src");
            if (pad != nullptr) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &stampOnArrival, nullptr,
                                  nullptr);
                gst_object_unref(pad);
            }
        }
    }
    head.push_back(camera);
    // The camera's own 720p at 30 when it has it, raw or MJPEG, else whatever it offers.
    head.push_back(
        capsFilter("video/x-raw,width=1280,height=720,framerate=30/1;"
                   "image/jpeg,width=1280,height=720,framerate=30/1;"
                   "video/x-raw,framerate=30/1;image/jpeg,framerate=30/1;video/x-raw;image/jpeg",
                   missing));
    appendToRate(chain);
}

// The elements from the source to the last one before the sink, by the source's kind; the
// pattern's clock overlay in `clock`. Why not when the source cannot be read.
host::Result<void> buildChain(const Source& source, Chain& chain, GstElement** clock) {
    switch (source.kind) {
        case Source::Kind::pattern:
        case Source::Kind::color:
            appendTestPicture(source, chain, clock);
            return {};
        case Source::Kind::image:
            return appendPicture(source, chain);
        case Source::Kind::video:
            appendVideoFile(source, chain);
            break;
        case Source::Kind::camera:
        case Source::Kind::pipewire:
            appendCamera(source, chain);
            break;
    }
    appendMirror(source, chain.tail, chain.missing);  // each frame, once it has the camera's size
    return {};
}

// The chain in the pipeline, linked; why not when an element is missing or a link fails.
host::Result<void> assembleChain(const Source& source, GstElement* pipeline, Chain& chain) {
    const std::string& spec = source.spec;
    const std::string& missing = chain.missing;
    std::vector<GstElement*>& head = chain.head;
    std::vector<GstElement*>& tail = chain.tail;
    GstElement* decoder = chain.decoder;
    if (!missing.empty()) {
        for (GstElement* element : head) {
            if (element != nullptr) {
                gst_object_unref(gst_object_ref_sink(element));
            }
        }
        for (GstElement* element : tail) {
            if (element != nullptr) {
                gst_object_unref(gst_object_ref_sink(element));
            }
        }
        return host::failure("cannot open " + spec + ": GStreamer has no element '" + missing +
                             "' (install gstreamer1.0-plugins-base, -good and gstreamer1.0-libav)");
    }

    addAll(pipeline, head);
    addAll(pipeline, tail);
    bool linked = true;
    for (std::size_t i = 1; i < head.size(); ++i) {
        linked = linked && gst_element_link(head[i - 1], head[i]);
    }
    for (std::size_t i = 1; i < tail.size(); ++i) {
        linked = linked && gst_element_link(tail[i - 1], tail[i]);
    }
    if (decoder != nullptr) {
        g_signal_connect(decoder, "autoplug-continue", G_CALLBACK(keepDecoding), nullptr);
        g_signal_connect(decoder, "pad-added", G_CALLBACK(onDecodedPad), tail.front());
    } else if (!tail.empty()) {
        linked = linked && gst_element_link(head.back(), tail.front());
    }
    if (!linked) {
        return host::failure("cannot open " + spec + ": its pipeline does not link");
    }
    return {};
}

}  // namespace

SourcePipeline::SourcePipeline(Source source, std::unique_ptr<Private> state)
    : source_(std::move(source)), private_(std::move(state)) {}

SourcePipeline::~SourcePipeline() {
    GstElement* pipeline = private_->pipeline.get();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    BusRef bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
}

host::Result<std::unique_ptr<SourcePipeline>> SourcePipeline::open(const Source& source,
                                                                   Events events) {
    if (const host::Result<void> there = problemWithSource(source); !there) {
        return there.error();
    }
    auto state = std::make_unique<Private>();
    state->events = std::move(events);
    state->still = source.kind == Source::Kind::pattern || source.kind == Source::Kind::color ||
                   source.kind == Source::Kind::image;
    state->pipeline.reset(gst_pipeline_new("travenly-cam-feed"));
    GstElement* pipeline = state->pipeline.get();
    gst_object_ref_sink(pipeline);
    // Frames are stamped on the host clock; the system clock is CLOCK_MONOTONIC.
    GstClock* systemClock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), systemClock);
    gst_object_unref(systemClock);

    Chain chain;
    if (const host::Result<void> built = buildChain(source, chain, &state->clock); !built) {
        return built.error();
    }
    state->appsink = make("appsink", chain.missing);
    chain.tail.push_back(state->appsink);
    if (const host::Result<void> assembled = assembleChain(source, pipeline, chain); !assembled) {
        return assembled.error();
    }
    state->attachSink();
    const bool camera =
        source.kind == Source::Kind::camera || source.kind == Source::Kind::pipewire;
    if (const host::Result<void> opened = state->openToFirstFrame(source, camera); !opened) {
        return opened.error();
    }
    // From here on messages are handled as they are posted, on the thread that posts them.
    BusRef bus(gst_element_get_bus(pipeline));
    while (MessageRef stale{gst_bus_pop(bus.get())}) {
    }
    gst_bus_set_sync_handler(bus.get(), &Private::onMessage, state.get(), nullptr);
    return std::make_unique<SourcePipeline>(source, std::move(state));
}

void SourcePipeline::run() {
    gst_element_set_state(private_->pipeline.get(), GST_STATE_PLAYING);
}

void SourcePipeline::pause() {
    const bool camera =
        source_.kind == Source::Kind::camera || source_.kind == Source::Kind::pipewire;
    gst_element_set_state(private_->pipeline.get(), camera ? GST_STATE_NULL : GST_STATE_PAUSED);
}

void SourcePipeline::rewind() {
    gst_element_seek_simple(private_->pipeline.get(), GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            0);
}

}  // namespace feed
