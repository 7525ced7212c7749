#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/Result.h"
#include "tools/travenly-cam-feed/SourceList.h"

namespace feed {

// The /dev/video* devices that capture video, in name order. Each is opened without blocking and
// asked what it can do; none is started, so no camera light comes on.
std::vector<CaptureDevice> captureDevices();

// Whether pipewire:TARGET can be fed from, and why not. A camera not there yet (at login,
// WirePlumber publishes cameras a moment after PipeWire starts) is waited for, up to `wait`;
// the camera's own output is refused at once. Blocks the calling thread meanwhile.
host::Result<void> checkPipeWireSource(const std::string& target, std::chrono::milliseconds wait);

}  // namespace feed
