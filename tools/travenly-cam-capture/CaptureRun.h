#pragma once

#include <cstdint>
#include <string>

#include "host/Result.h"
#include "tools/travenly-cam-capture/CaptureOptions.h"

namespace capture {

// What a run measured, for its summary line.
struct CaptureSummary {
    std::size_t framesReceived = 0;
    std::size_t appFramesReceived = 0;
    double seconds = 0;
    double cpuPercent = 0;          // of one core, over the whole run
    double steadyCpuPercent = 0;    // of one core, from one second in to the end
    double appLatencyMedianMs = 0;  // app frame sent to consumer received
    double appLatencyP99Ms = 0;
};

// Runs the extension on the in-process host in real time, plays the consumers and the companion
// app as the options say, and writes frames.csv, the snapshots and log.txt into the out folder.
// Why not, when it fails. Leaves no thread running.
host::Result<void> runCapture(const Options& options, CaptureSummary& summary);

}  // namespace capture
