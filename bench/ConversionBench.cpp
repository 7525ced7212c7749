// Frame conversion to 420v: the hot path on its best and its scalar code, and its peers on the
// same frame: libyuv's ARGBToNV12 (BT.601, video range: libyuv's "ARGB" is BGRA in memory) and
// libswscale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include <libyuv/convert_from_argb.h>

#include "conversion/FrameConverter.h"
#include "host/media/PixelFormat.h"
#include "host/transfer/ScalerCache.h"

namespace {

namespace pf = host::media::pixelformat;

// A 1280 x 720 BGRA frame of noise, so no path gains from flat content.
host::media::PixelBufferRef noiseFrame() {
    auto frame = host::media::PixelBuffer::create(pf::bgra, 1280, 720);
    // The fixed seed gives each benchmark and each run the same noise, so their times compare.
    std::mt19937 engine(11);
    const auto& plane = frame->plane(0);
    for (std::size_t y = 0; y < plane.height; ++y) {
        // Rows are found by bytesPerRow, which may exceed the 1280 * 4 = 5120 bytes of pixels; any
        // padding stays unwritten.
        auto* row = reinterpret_cast<std::uint32_t*>(plane.data + y * plane.bytesPerRow);
        for (std::size_t x = 0; x < plane.width; ++x) {
            // One 32-bit draw fills a whole pixel, alpha included.
            row[x] = engine();
        }
    }
    return frame;
}

// Gives the label shown beside a result; a value without a case of its own falls through to
// "scalar".
const char* pathName(host::transfer::CodePath path) {
    switch (path) {
        case host::transfer::CodePath::avx512:
            return "avx512";
        case host::transfer::CodePath::avx2:
            return "avx2";
        case host::transfer::CodePath::scalar:
            break;
    }
    return "scalar";
}

// The path argument only labels the result, while options alone steer the converter, so a caller
// must pass a pair that agrees. The converter and the source frame are made before the loop and
// stay out of the timing.
void convertFrames(benchmark::State& state, const conversion::FrameConverterOptions& options,
                   host::transfer::CodePath path) {
    auto converter = conversion::FrameConverter::create(pf::yuv420v, 1280, 720, options);
    auto frame = noiseFrame();
    if (!converter) {
        state.SkipWithError("no converter");
        return;
    }
    for (auto _ : state) {
        // The reference is dropped at the end of each pass, so the loop never holds more than one
        // converted frame.
        host::media::PixelBufferRef converted = converter->convert(frame);
        benchmark::DoNotOptimize(converted.get());
    }
    state.SetLabel(pathName(path));
}

void convertBgra420v(benchmark::State& state) {
    // Empty options leave the matrix and code path at their defaults; the label is the path of the
    // best kernels.
    convertFrames(state, {}, host::transfer::bestKernels().path);
}
BENCHMARK(convertBgra420v)->Name("convert_bgra_420v")->Unit(benchmark::kMicrosecond);

// The same in BT.601, the PipeWire host's matrix.
void convertBgra420v601(benchmark::State& state) {
    conversion::FrameConverterOptions options;
    options.matrix = host::media::YCbCrMatrix::ituR601_4;
    convertFrames(state, options, host::transfer::bestKernels().path);
}
BENCHMARK(convertBgra420v601)->Name("convert_bgra_420v_601")->Unit(benchmark::kMicrosecond);

void convertBgra420vScalar(benchmark::State& state) {
    conversion::FrameConverterOptions options;
    // Forces the scalar code on the same frame and loop, so the gap to convert_bgra_420v is what
    // the faster path gains.
    options.codePath = host::transfer::CodePath::scalar;
    convertFrames(state, options, host::transfer::CodePath::scalar);
}
BENCHMARK(convertBgra420vScalar)->Name("convert_bgra_420v_scalar")->Unit(benchmark::kMicrosecond);

void convertSwscale(benchmark::State& state) {
    // Lives outside the loop, so whatever it caches carries over from pass to pass.
    host::transfer::ScalerCache scalers(1);
    auto frame = noiseFrame();
    auto converted = host::media::PixelBuffer::create(pf::yuv420v, 1280, 720);
    for (auto _ : state) {
        const host::media::Status status =
            scalers.scale(*frame, *converted, host::media::YCbCrMatrix::ituR709_2);
        benchmark::DoNotOptimize(status);
        // The pixels are written through memory that nothing here reads back; this makes the
        // compiler treat those writes as seen.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(convertSwscale)->Name("convert_swscale")->Unit(benchmark::kMicrosecond);

// libyuv into one frame, again and again, as the converter fills the frames of its pool.
void convertLibyuv(benchmark::State& state) {
    auto frame = noiseFrame();
    auto converted = host::media::PixelBuffer::create(pf::yuv420v, 1280, 720);
    const auto& in = frame->plane(0);
    const auto& luma = converted->plane(0);
    // Chroma is one interleaved plane at half size each way: 360 rows of 640 pairs, 1280 bytes a
    // row before padding.
    const auto& chroma = converted->plane(1);
    for (auto _ : state) {
        const int status = libyuv::ARGBToNV12(in.data, static_cast<int>(in.bytesPerRow), luma.data,
                                              static_cast<int>(luma.bytesPerRow), chroma.data,
                                              static_cast<int>(chroma.bytesPerRow), 1280, 720);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(convertLibyuv)->Name("convert_libyuv_argb_to_nv12")->Unit(benchmark::kMicrosecond);

}  // namespace
