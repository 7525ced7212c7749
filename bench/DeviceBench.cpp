// The device's per-frame work: wrapping or converting a frame for the consumers, and relaying
// one app frame, each run on the device queue as in the camera.
#include <benchmark/benchmark.h>

#include "backends/inprocess/InProcessHost.h"
#include "bench/BenchAccess.h"
#include "device/DeviceSource.h"
#include "host/dispatch/VirtualTime.h"
#include "host/log/Logger.h"
#include "host/media/HostClock.h"
#include "host/notify/Notifications.h"

namespace {

using device::BenchAccess;

// The camera on the in-process host, with one consumer of the given output format.
class BenchCamera {
  public:
    explicit BenchCamera(std::int64_t formatIndex)
        : time_(host::dispatch::VirtualTime::install()),
          log_(std::make_shared<host::log::CaptureSink>()),
          host_(
              backends::inprocess::InProcessHost::create({.hostThreads = 2, .keepHistory = false})),
          installation_(host_->install()) {
        host::log::installSink(log_);
        camera_ = device::DeviceSource::create("Travenly Cam");
        consumer_ = host_->addConsumer();
        consumer_->setActiveFormatIndex(formatIndex);
        host_->settle();
    }
    ~BenchCamera() {
        consumer_.reset();
        camera_.reset();
        host_->settle();
        host::log::installSink(nullptr);
    }

    // Runs the benchmark's loop as one task on the device queue.
    template <typename F>
    void onQueue(F body) {
        BenchAccess::queue(*camera_)->async(std::move(body));
        time_->runUntilIdle();
    }
    void startConsumer() {
        consumer_->start();
        host_->settle();
    }

    device::DeviceSource& camera() { return *camera_; }

  private:
    // Declared first, so it runs last: real time again for the benchmarks after this one, once
    // every queue made under virtual time is gone.
    struct RealTimeAfter {
        ~RealTimeAfter() { host::dispatch::VirtualTime::uninstall(); }
    } realTimeAfter_;
    std::shared_ptr<host::dispatch::VirtualTime> time_;
    std::shared_ptr<host::log::CaptureSink> log_;
    std::shared_ptr<backends::inprocess::InProcessHost> host_;
    backends::inprocess::InProcessHost::Installation installation_;
    std::shared_ptr<device::DeviceSource> camera_;
    std::shared_ptr<backends::inprocess::Consumer> consumer_;
};

host::media::PixelBufferRef frame() {
    auto buffer = host::media::PixelBuffer::create(host::media::pixelformat::bgra, 1280, 720);
    const auto& plane = buffer->plane(0);
    for (std::size_t y = 0; y < plane.height; ++y) {
        for (std::size_t x = 0; x < plane.bytesPerRow; ++x) {
            plane.data[y * plane.bytesPerRow + x] = static_cast<std::uint8_t>(x * 7 + y * 3);
        }
    }
    return buffer;
}

const host::media::SampleTimingInfo timing{
    host::media::Time::make(1, 30), host::media::Time::make(1, 1), host::media::Time::invalid()};

void outputSample(benchmark::State& state, std::int64_t formatIndex) {
    BenchCamera bench(formatIndex);
    const auto image = frame();
    bench.onQueue([&] {
        for (auto _ : state) {
            auto sample = BenchAccess::makeOutputSample(bench.camera(), image, timing);
            benchmark::DoNotOptimize(sample.get());
        }
    });
}

void outputSampleBgra(benchmark::State& state) {
    outputSample(state, 0);
}
void outputSample420v(benchmark::State& state) {
    outputSample(state, 1);
}
BENCHMARK(outputSampleBgra)->Name("output_sample_bgra")->Unit(benchmark::kMicrosecond);
BENCHMARK(outputSample420v)->Name("output_sample_420v")->Unit(benchmark::kMicrosecond);

// One app frame in, one BGRA sample out to the consumer and the report back: the whole
// in-extension cost of relaying a frame.
void relayAppFrameBgra(benchmark::State& state) {
    BenchCamera bench(0);
    bench.startConsumer();
    const auto image = frame();
    const auto sample = host::media::SampleBuffer::createForImageBuffer(
        image, true, host::media::VideoFormatDescription::createForImageBuffer(image.get()),
        timing);
    bench.onQueue([&] {
        std::uint64_t sequence = 0;
        for (auto _ : state) {
            BenchAccess::forwardAppFrame(bench.camera(), sample, ++sequence);
        }
    });
}
BENCHMARK(relayAppFrameBgra)->Name("relay_app_frame_bgra")->Unit(benchmark::kMicrosecond);

}  // namespace
