#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/Result.h"
#include "tools/travenly-cam-feed/FeedOptions.h"
#include "tools/travenly-cam-feed/Frame.h"

namespace feed {

struct ElementRelease {
    void operator()(GstElement* element) const {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
};
using PipelineRef = std::unique_ptr<GstElement, ElementRelease>;

// One source as a GStreamer pipeline ending in BGRA 1280 x 720 frames at 30 a second, letterboxed
// with the aspect kept. User input (paths, colours) only ever sets element properties; it is never
// parsed as a pipeline description.
class SourcePipeline {
  public:
    // Runs on GStreamer's streaming thread, once per frame.
    using FrameHandler = std::function<void(const Frame& frame)>;
    // Runs on any of GStreamer's threads; must not block or call back into the pipeline.
    struct Events {
        FrameHandler frame;
        // The source failed for good; the text says why.
        std::function<void(std::string)> failed;
        // A video reached its end; rewind() starts it again.
        std::function<void()> ended;
    };

    // Builds the pipeline and opens the source (files decoded up to the first frame, the camera's
    // device opened) within a bound, leaving it paused. Else a message saying what failed.
    static host::Result<std::unique_ptr<SourcePipeline>> open(const Source& source, Events events);

    ~SourcePipeline();
    SourcePipeline(const SourcePipeline&) = delete;
    SourcePipeline& operator=(const SourcePipeline&) = delete;

    // The next three run on the feed's control queue.
    // Frames flow.
    void run();
    // Frames stop; a camera is released (its light goes off), a video stops decoding and keeps
    // its place.
    void pause();
    // Starts a video again from its beginning.
    void rewind();

    struct Private;
    SourcePipeline(Source source, std::unique_ptr<Private> state);

  private:
    // Fixed after construction.
    const Source source_;
    const std::unique_ptr<Private> private_;
};

}  // namespace feed
