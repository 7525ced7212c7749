#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/travenly-cam-feed/SourceList.h"

namespace feed {

// The /dev/video* devices that capture video, in name order. Each is opened without blocking and
// asked what it can do; none is started, so no camera light comes on.
std::vector<CaptureDevice> captureDevices();

// Why pipewire:TARGET cannot be fed from, or empty when it can. A camera not there yet (at login,
// WirePlumber publishes cameras a moment after PipeWire starts) is waited for, up to `wait`;
// the camera's own output is refused at once. Blocks the calling thread meanwhile.
std::string checkPipeWireSource(const std::string& target, std::chrono::milliseconds wait);

}  // namespace feed
