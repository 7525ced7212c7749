// travenly-cam-bench: times the hot paths and prints each as a ratio to the yardstick, the NV12
// write floor: one 1280 x 720 NV12 frame written with streaming stores into a ring larger than
// twice the last-level cache, so that every byte goes to memory, as a frame the camera sends
// does. That cost is flat whatever the cache, so ratios to it hold across machines.
//
// Every benchmark runs once a round, the floor among them, and a kernel's line is the median
// over the rounds of its CPU time over the floor's in the same round: "ratio <name> <value>".
// memcpy_frame, a copy of one BGRA frame, stays as a line of its own for reference.
#include <benchmark/benchmark.h>

#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 1280 * 720 * 4;     // 3,686,400
constexpr std::size_t kNv12Bytes = 1280 * 720 * 3 / 2;  // 1,382,400
constexpr const char* kYardstick = "nv12_write_floor";
constexpr int kDefaultRounds = 9;

void memcpyFrame(benchmark::State& state) {
    std::vector<unsigned char> from(kFrameBytes, 0x5a);
    std::vector<unsigned char> to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(memcpyFrame)->Name("memcpy_frame")->Unit(benchmark::kMicrosecond);

// The size of the largest cache the machine reports; 64 MiB when it reports none.
std::size_t lastLevelCacheBytes() {
    std::size_t largest = 0;
#if defined(_SC_LEVEL3_CACHE_SIZE)
    largest = static_cast<std::size_t>(std::max(0L, sysconf(_SC_LEVEL3_CACHE_SIZE)));
#endif
    for (int index = 0; index < 8; ++index) {
        std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) +
                         "/size");
        std::string text;
        if (!(in >> text) || text.empty()) {
            continue;
        }
        std::size_t bytes = std::strtoull(text.c_str(), nullptr, 10);
        if (text.back() == 'K') {
            bytes *= 1024;
        } else if (text.back() == 'M') {
            bytes *= 1024 * 1024;
        }
        largest = std::max(largest, bytes);
    }
    return largest != 0 ? largest : std::size_t{64} << 20;
}

// Frames of NV12 back to back, more than twice the last-level cache, each touched once up front
// so that no page is first faulted in while it is timed.
class FloorRing {
  public:
    FloorRing()
        : frames_(std::max<std::size_t>(4, 2 * lastLevelCacheBytes() / kNv12Bytes + 1)),
          memory_(static_cast<std::uint8_t*>(std::aligned_alloc(64, frames_ * kNv12Bytes))) {
        std::memset(memory_.get(), 0, frames_ * kNv12Bytes);
    }
    std::uint8_t* frame(std::size_t index) const { return memory_.get() + index * kNv12Bytes; }
    std::size_t frames() const { return frames_; }

  private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    const std::size_t frames_;
    const std::unique_ptr<std::uint8_t, Free> memory_;
};

// One frame's bytes written past the caches.
void streamFrame(std::uint8_t* to, std::uint8_t value) {
#if defined(__x86_64__)
    const __m128i fill = _mm_set1_epi8(static_cast<char>(value));
    auto* out = reinterpret_cast<__m128i*>(to);
    for (std::size_t i = 0; i < kNv12Bytes / sizeof(__m128i); ++i) {
        _mm_stream_si128(out + i, fill);
    }
    _mm_sfence();
#else
    std::memset(to, value, kNv12Bytes);
#endif
}

void nv12WriteFloor(benchmark::State& state) {
    static const FloorRing ring;
    std::size_t next = 0;
    std::uint8_t value = 0;
    for (auto _ : state) {
        streamFrame(ring.frame(next), ++value);
        next = (next + 1) % ring.frames();
        benchmark::ClobberMemory();
    }
    state.counters["ring_frames"] = static_cast<double>(ring.frames());
}
BENCHMARK(nv12WriteFloor)->Name(kYardstick)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps each benchmark's CPU time per iteration, round by round, and prints the first round's
// table as the console does.
class RoundReporter : public benchmark::ConsoleReporter {
  public:
    explicit RoundReporter(OutputOptions options) : ConsoleReporter(options) {}

    void startRound(int round) { round_ = round; }

    bool ReportContext(const Context& context) override {
        return round_ == 0 ? ConsoleReporter::ReportContext(context) : true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        if (round_ == 0) {
            ConsoleReporter::ReportRuns(runs);
        }
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpu_[run.run_name.function_name].resize(static_cast<std::size_t>(round_) + 1, 0);
                cpu_[run.run_name.function_name][static_cast<std::size_t>(round_)] =
                    run.GetAdjustedCPUTime();
            }
        }
    }

    void printRatios() const {
        std::ostream& out = GetOutputStream();
        const auto floor = cpu_.find(kYardstick);
        if (floor == cpu_.end()) {
            out << "ratio yardstick missing" << std::endl;
            return;
        }
        char line[160];
        out << '\n';  // after the table's last colour reset
        // Every benchmark reports in microseconds.
        std::snprintf(line, sizeof line, "floor %s %.2f us (median CPU time of %zu rounds)",
                      kYardstick, median(floor->second), floor->second.size());
        out << line << '\n';
        for (const auto& [name, times] : cpu_) {
            if (name == kYardstick) {
                continue;
            }
            std::vector<double> ratios;
            for (std::size_t round = 0; round < times.size() && round < floor->second.size();
                 ++round) {
                if (times[round] > 0 && floor->second[round] > 0) {
                    ratios.push_back(times[round] / floor->second[round]);
                }
            }
            std::snprintf(line, sizeof line, "ratio %s %.4f", name.c_str(), median(ratios));
            out << line << '\n';
        }
        out << std::flush;
    }

  private:
    int round_ = 0;
    std::map<std::string, std::vector<double>> cpu_;
};

// --rounds=N, taken out of the arguments; the default when absent.
int takeRounds(std::vector<char*>& args) {
    int rounds = kDefaultRounds;
    for (auto it = args.begin() + 1; it != args.end();) {
        if (std::strncmp(*it, "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(*it + 9));
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    return rounds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const int rounds = takeRounds(args);
    // Short runs, once a round: nine rounds keep a whole run near a minute and give a median.
    std::string minTime = "--benchmark_min_time=0.1";
    const bool given = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_min_time", 20) == 0;
    });
    if (!given) {
        args.push_back(minTime.data());
    }
    // A filter keeps the yardstick too: every ratio is to it.
    std::vector<std::string> filters;
    filters.reserve(args.size());  // no reallocation: args point into it
    for (char*& arg : args) {
        constexpr std::string_view flag = "--benchmark_filter=";
        if (const std::string_view given(arg); given.starts_with(flag)) {
            filters.push_back(std::string(flag) + "(" + std::string(given.substr(flag.size())) +
                              ")|^" + kYardstick + "$");
            arg = filters.back().data();
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Colour only on a terminal: escape codes would run into the ratio lines of a log.
    RoundReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    for (int round = 0; round < rounds; ++round) {
        reporter.startRound(round);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
