// Relaying one app frame through the PipeWire host, as the extension does it per frame: the
// input node's read of the producer's buffer, then the device's forwarding on the device queue
// into the output node, which a real consumer on a private PipeWire reads in BGRA or NV12.
#include <benchmark/benchmark.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <stdlib.h>

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/pipewire/BufferCheck.h"
#include "backends/pipewire/InputNode.h"
#include "backends/pipewire/PipeWireHost.h"
#include "bench/BenchAccess.h"
#include "host/log/Logger.h"
#include "host/media/ForeignRead.h"
#include "host/media/PixelBufferPool.h"
#include "host/transfer/PixelTransferSession.h"
#include "provider/ProviderSource.h"
#include "tests/backends/pipewire/PipeWireFixture.h"

namespace {

const host::media::Time kFrameDuration = host::media::Time::make(1, 30);

using namespace std::chrono_literals;
using device::BenchAccess;

// A producer's BGRA frame as PipeWire hands it to the input node: one mapped data block, a
// chunk with the stride left 0 (as pipewiresink leaves it) and a header with its time.
struct ProducerBuffer {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(1280 * 720 * 4);
    spa_chunk chunk{};
    spa_data data{};
    spa_meta_header header{};
    spa_meta meta{};
    spa_buffer buffer{};
    pw_buffer pw{};

    ProducerBuffer() {
        for (std::size_t i = 0; i < memory.size(); ++i) {
            memory[i] = static_cast<std::uint8_t>(i * 7 + i / 5120);
        }
        chunk.size = static_cast<std::uint32_t>(memory.size());
        data.type = SPA_DATA_MemPtr;
        data.maxsize = static_cast<std::uint32_t>(memory.size());
        data.data = memory.data();
        data.chunk = &chunk;
        meta.type = SPA_META_Header;
        meta.size = sizeof header;
        meta.data = &header;
        buffer.n_metas = 1;
        buffer.metas = &meta;
        buffer.n_datas = 1;
        buffer.datas = &data;
        pw.buffer = &buffer;
    }
};

// The extension on the PipeWire host of a private daemon, with one consumer of the format.
class PipeWireCamera {
  public:
    explicit PipeWireCamera(const std::string& format) {
        daemon_ = testsupport::PrivatePipeWire::start({});
        if (!daemon_) {
            error_ = "pipewire is not installed or did not start";
            return;
        }
        for (const std::string& entry : daemon_->environment()) {
            const auto equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        unsetenv("PIPEWIRE_REMOTE");
        host::log::installSink(log_);
        host::Result<std::shared_ptr<backends::pipewire::PipeWireHost>> made =
            backends::pipewire::PipeWireHost::create({});
        if (!made) {
            error_ = made.error().message;
            return;
        }
        host_ = std::move(*made);
        installed_ = std::make_unique<host::cmio::ScopedCameraHost>(host_);
        provider_ = provider::ProviderSource::create(nullptr);
        host::cmio::CMIOExtensionProvider::startService(provider_->provider);
        consumer_ =
            testsupport::Process::spawn({"timeout", "600", TRAVENLY_BENCH_CONSUMER_PATH, "--format",
                                         format, "--seconds", "590"},
                                        daemon_->environment(), daemon_->file("consumer.txt"));
        // Cards flowing: the consumer is linked and the device counts it.
        if (!consumer_ ||
            !testsupport::waitUntil([&] { return host_->outputNode()->counts().sent >= 5; }, 10s)) {
            const auto counts = host_->outputNode()->counts();
            error_ = "the consumer did not start reading (consumers " +
                     std::to_string(counts.consumers) + ", sent " + std::to_string(counts.sent) +
                     "): " + (consumer_ ? consumer_->output() : std::string());
        }
    }
    ~PipeWireCamera() {
        consumer_.reset();
        if (host_) {
            host_->stopService();
        }
        provider_.reset();
        installed_.reset();
        host_.reset();
        host::log::installSink(nullptr);
    }

    const std::string& error() const { return error_; }
    device::DeviceSource& camera() { return *provider_->deviceSource; }
    backends::pipewire::OutputNode& output() { return *host_->outputNode(); }

    // Runs the body as one task on the device queue and waits for it.
    template <typename F>
    void onQueue(F body) {
        std::promise<void> done;
        BenchAccess::queue(camera())->async([&] {
            body();
            done.set_value();
        });
        done.get_future().wait();
    }

  private:
    std::unique_ptr<testsupport::PrivatePipeWire> daemon_;
    std::shared_ptr<host::log::CaptureSink> log_ = std::make_shared<host::log::CaptureSink>();
    std::shared_ptr<backends::pipewire::PipeWireHost> host_;
    std::unique_ptr<host::cmio::ScopedCameraHost> installed_;
    std::shared_ptr<provider::ProviderSource> provider_;
    std::unique_ptr<testsupport::Process> consumer_;
    std::string error_;
};

void relayThroughPipeWire(benchmark::State& state, const std::string& format) {
    PipeWireCamera bench(format);
    if (!bench.error().empty()) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    ProducerBuffer producer;
    const auto description =
        host::media::VideoFormatDescription::create(host::media::pixelformat::bgra, 1280, 720);
    host::media::PixelBufferAttributes attributes;
    attributes.pixelFormat = host::media::pixelformat::bgra;
    attributes.width = 1280;
    attributes.height = 720;
    const auto pool = host::media::PixelBufferPool::create(attributes);
    attributes.pixelFormat = host::media::pixelformat::yuv420v;
    const auto nv12Pool = host::media::PixelBufferPool::create(attributes);
    const auto nv12 =
        host::media::VideoFormatDescription::create(host::media::pixelformat::yuv420v, 1280, 720);
    // In the PipeWire host's matrix, as the input converts.
    const auto transfer = host::transfer::PixelTransferSession::create();
    transfer->setProperty(host::transfer::TransferProperty::destinationYCbCrMatrix,
                          host::media::YCbCrMatrix::ituR601_4);
    const auto before = bench.output().counts();
    bench.onQueue([&] {
        std::uint64_t sequence = 0;
        for (auto _ : state) {
            // A frame every few milliseconds, so that the consumer has given its buffer back.
            state.PauseTiming();
            std::this_thread::sleep_for(3ms);
            producer.header.pts = static_cast<std::int64_t>(++sequence) * 33'333'333;
            state.ResumeTiming();
            const auto rows = backends::pipewire::checkBuffer(
                backends::pipewire::claimOf(&producer.pw), 1280, 720);
            // As the camera's input node does: read under the guard against a producer that
            // shrinks its memory; copied into a buffer of the output node where the frame can go
            // out as it is; while the consumer reads NV12, converted into one, or into a pooled
            // frame when none is free.
            host::media::SampleBufferRef sample;
            const host::media::ForeignRead read(
                static_cast<const std::uint8_t*>(producer.pw.buffer->datas[0].data) + rows->offset,
                rows->stride * 719 + 1280 * 4);
            if (host::media::PixelBufferRef into =
                    bench.output().lendForAppFrame(host::media::pixelformat::bgra, 1280, 720)) {
                sample = backends::pipewire::copyPicture(&producer.pw, *rows, std::move(into),
                                                         description, kFrameDuration);
            } else if (bench.output().consumersPixelFormat() == host::media::pixelformat::yuv420v) {
                host::media::PixelBufferRef converted =
                    bench.output().lendForAppFrame(host::media::pixelformat::yuv420v, 1280, 720);
                sample = backends::pipewire::convertPicture(
                    &producer.pw, *rows, converted ? converted : nv12Pool->createPixelBuffer(),
                    nv12, *transfer, kFrameDuration);
            } else {
                sample = backends::pipewire::copyPicture(
                    &producer.pw, *rows, pool->createPixelBuffer(), description, kFrameDuration);
            }
            BenchAccess::forwardAppFrame(bench.camera(), sample, sequence);
        }
    });
    const auto after = bench.output().counts();
    state.counters["sent"] = static_cast<double>(after.sent - before.sent);
    state.counters["sentLent"] = static_cast<double>(after.sentLent - before.sentLent);
    state.counters["dropped"] = static_cast<double>(after.droppedNoBuffer - before.droppedNoBuffer +
                                                    after.droppedMismatch - before.droppedMismatch);
}

void relayAppFramePipeWireBgra(benchmark::State& state) {
    relayThroughPipeWire(state, "BGRA");
}
void relayAppFramePipeWire420v(benchmark::State& state) {
    relayThroughPipeWire(state, "NV12");
}
BENCHMARK(relayAppFramePipeWireBgra)
    ->Name("relay_app_frame_pipewire_bgra")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Iterations(300);
BENCHMARK(relayAppFramePipeWire420v)
    ->Name("relay_app_frame_pipewire_420v")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Iterations(300);

}  // namespace
