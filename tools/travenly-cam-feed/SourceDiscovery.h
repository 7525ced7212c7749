#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/travenly-cam-feed/SourceList.h"

namespace feed {

// The Video/Source nodes PipeWire has now, from one pass over its registry (bounded to a few
// seconds); none, with the reason, when PipeWire cannot be reached. Runs on the calling thread.
std::optional<std::vector<PipeWireVideoSource>> pipewireVideoSources(std::string* failure);

// The /dev/video* devices that capture video, in name order. Each is opened without blocking and
// asked what it can do; none is started, so no camera light comes on.
std::vector<CaptureDevice> captureDevices();

// Why pipewire:TARGET cannot be fed from now, or empty when it can.
std::string checkPipeWireSource(const std::string& target);

}  // namespace feed
