// The placeholder card, warm (pill cached, aurora surface made, pool buffer recycled): a whole
// frame for each message, and its stages one by one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "placeholder/Placeholder.h"

namespace {

using placeholder::Message;
using placeholder::Placeholder;

constexpr double kFrameSeconds = 1.0 / 30;

std::unique_ptr<Placeholder> warmCard() {
    auto card = Placeholder::create(1280, 720, placeholder::cardPalette);
    for (Message message : {Message::openApp, Message::switching}) {
        card->makeFrame(message, 0);
    }
    return card;
}

void makeFrame(benchmark::State& state, Message message) {
    auto card = warmCard();
    double seconds = 0;
    for (auto _ : state) {
        host::media::PixelBufferRef frame = card->makeFrame(message, seconds);
        benchmark::DoNotOptimize(frame.get());
        seconds += kFrameSeconds;
    }
}

void makeFrameOpenApp(benchmark::State& state) {
    makeFrame(state, Message::openApp);
}
void makeFrameSwitching(benchmark::State& state) {
    makeFrame(state, Message::switching);
}
BENCHMARK(makeFrameOpenApp)->Name("make_frame_open_app")->Unit(benchmark::kMicrosecond);
BENCHMARK(makeFrameSwitching)->Name("make_frame_switching")->Unit(benchmark::kMicrosecond);

// The card drawn straight in 420v, as a 420v consumer of the PipeWire host gets it.
void makeFrame420v(benchmark::State& state) {
    auto card = warmCard();
    card->makeFrame420v(Message::openApp, 0, host::media::YCbCrMatrix::ituR601_4);
    double seconds = 0;
    for (auto _ : state) {
        host::media::PixelBufferRef frame =
            card->makeFrame420v(Message::openApp, seconds, host::media::YCbCrMatrix::ituR601_4);
        benchmark::DoNotOptimize(frame.get());
        seconds += kFrameSeconds;
    }
}
BENCHMARK(makeFrame420v)->Name("make_frame_420v")->Unit(benchmark::kMicrosecond);

// As make_frame_420v, with the caches flushed between frames (timing paused): the running
// camera draws a frame every 33 ms into a buffer its consumer has just read, never into one
// still in this core's cache.
void makeFrame420vCold(benchmark::State& state) {
    auto card = warmCard();
    card->makeFrame420v(Message::openApp, 0, host::media::YCbCrMatrix::ituR601_4);
    std::vector<std::uint8_t> flush(std::size_t{64} << 20);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(flush.data(), static_cast<int>(seconds), flush.size());
        benchmark::ClobberMemory();
        state.ResumeTiming();
        host::media::PixelBufferRef frame =
            card->makeFrame420v(Message::openApp, seconds, host::media::YCbCrMatrix::ituR601_4);
        benchmark::DoNotOptimize(frame.get());
        seconds += kFrameSeconds;
    }
}
BENCHMARK(makeFrame420vCold)
    ->Name("make_frame_420v_cold")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void stageAurora(benchmark::State& state) {
    auto card = warmCard();
    double seconds = 0;
    for (auto _ : state) {
        auto aurora = card->renderAurora(seconds);
        benchmark::DoNotOptimize(aurora->data());
        seconds += kFrameSeconds;
    }
}
BENCHMARK(stageAurora)->Name("make_frame_stage_aurora")->Unit(benchmark::kMicrosecond);

// A card buffer held for the whole run, as makeFrame holds one for a frame.
struct HeldBuffer {
    host::media::PixelBufferRef buffer;
    explicit HeldBuffer(host::media::PixelBufferRef b) : buffer(std::move(b)) {
        buffer->lockBaseAddress(0);
    }
    ~HeldBuffer() { buffer->unlockBaseAddress(0); }
};

void stageUpscale(benchmark::State& state) {
    auto card = warmCard();
    const auto aurora = card->renderAurora(0);
    HeldBuffer held(card->makeFrame(Message::openApp, 0));
    for (auto _ : state) {
        card->drawBackground(*aurora, held.buffer->baseAddress(), held.buffer->bytesPerRow(), 0,
                             720, nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(stageUpscale)->Name("make_frame_stage_upscale")->Unit(benchmark::kMicrosecond);

void stageComposite(benchmark::State& state) {
    auto card = warmCard();
    const auto pill = card->messagePill(Message::openApp);
    HeldBuffer held(card->makeFrame(Message::openApp, 0));
    double seconds = 0;
    for (auto _ : state) {
        card->drawPill(*pill, held.buffer->baseAddress(), held.buffer->bytesPerRow());
        card->drawStatusDot(*pill, Message::switching, seconds, held.buffer->baseAddress(),
                            held.buffer->bytesPerRow());
        benchmark::ClobberMemory();
        seconds += kFrameSeconds;
    }
}
BENCHMARK(stageComposite)->Name("make_frame_stage_composite")->Unit(benchmark::kMicrosecond);

}  // namespace
