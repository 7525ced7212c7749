// travenly-cam-bench: times the hot paths and prints each as a ratio to the yardstick, a memcpy
// of one 1280 x 720 BGRA frame, on lines "ratio <name> <value>". A benchmark's name is its ratio
// name; the median over the repetitions is compared.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 1280 * 720 * 4;  // 3,686,400
constexpr const char* kYardstick = "memcpy_frame";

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
BENCHMARK(memcpyFrame)->Name(kYardstick)->Unit(benchmark::kMicrosecond);

// Prints as the console does, and keeps each benchmark's median real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    void printRatios() const {
        std::ostream& out = GetOutputStream();
        const auto yardstick = medians_.find(kYardstick);
        if (yardstick == medians_.end() || yardstick->second <= 0) {
            out << "ratio yardstick missing" << std::endl;
            return;
        }
        out << '\n';  // after the table's last colour reset
        char line[160];
        for (const auto& [name, time] : medians_) {
            if (name != kYardstick) {
                std::snprintf(line, sizeof line, "ratio %s %.4f", name.c_str(),
                              time / yardstick->second);
                out << line << '\n';
            }
        }
        out << std::flush;
    }

  private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // Nine short repetitions by default keep a whole run under a minute and give a median.
    std::string repetitions = "--benchmark_repetitions=9";
    std::string minTime = "--benchmark_min_time=0.1";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    // Repetitions of all benchmarks interleave, so a slow phase of the machine hits the
    // yardstick as much as what is compared with it.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    const bool given = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    });
    if (!given) {
        args.push_back(repetitions.data());
        args.push_back(minTime.data());
        args.push_back(aggregates.data());
        args.push_back(interleave.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Colour only on a terminal: escape codes would run into the ratio lines of a log.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
