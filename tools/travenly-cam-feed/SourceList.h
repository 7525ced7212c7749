#pragma once

#include <string>
#include <vector>

#include "backends/pipewire/VideoSources.h"
#include "host/Result.h"

namespace feed {

// A PipeWire node of class Video/Source, as the registry shows it.
using PipeWireVideoSource = backends::pipewire::VideoSourceNode;

// A V4L2 device that captures video.
struct CaptureDevice {
    std::string path;  // /dev/videoN
    std::string card;  // the driver's name for it
};

// What --list-sources prints, one camera a line: first what to paste after --source (the node's
// name, or its serial when the name would not survive a paste), then what it is. The camera's
// own output is left out: feeding it to the camera would loop its frames back into it.
std::vector<std::string> sourceLines(const std::vector<PipeWireVideoSource>& pipewire,
                                     const std::vector<CaptureDevice>& devices);

// The video source that pipewire:TARGET names, by name first, then by serial; or a one-line
// message saying why there is none to feed from (absent, or the camera's own output).
host::Result<PipeWireVideoSource> findPipeWireSource(
    const std::string& target, const std::vector<PipeWireVideoSource>& sources);

}  // namespace feed
