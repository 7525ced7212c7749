/*
 * Gives the benchmarks a stateless way into the device's queue and its two per-frame steps, so
 * they time the steps themselves. Callers run the steps as tasks on that queue.
 */
#pragma once

#include <cstdint>

#include "device/DeviceSource.h"

namespace device {

// The per-frame steps of the device, reached from the benchmark only.
struct BenchAccess {
    static const host::dispatch::SerialQueueRef& queue(DeviceSource& camera) {
        return camera.queue;
    }
    static host::media::SampleBufferRef makeOutputSample(
        DeviceSource& camera, const host::media::PixelBufferRef& image,
        const host::media::SampleTimingInfo& timing) {
        // Needed only to satisfy the call; its value is discarded, so callers have just the
        // returned sample.
        bool droppedByHost = false;
        return camera.makeOutputSample(image, timing, &droppedByHost);
    }
    static void forwardAppFrame(DeviceSource& camera, const host::media::SampleBufferRef& sample,
                                std::uint64_t sequenceNumber) {
        camera.forwardAppFrame(sample, sequenceNumber);
    }
};

}  // namespace device
