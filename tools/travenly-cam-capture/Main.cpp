// travenly-cam-capture: runs the whole extension on the in-process host in real time, plays the
// consumers and the companion app, and records what the first consumer receives.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli/CommandLine.h"
#include "host/services/SystemServices.h"
#include "tools/travenly-cam-capture/CaptureOptions.h"
#include "tools/travenly-cam-capture/CaptureRun.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = capture::parseOptions(arguments);
    if (!parsed) {
        return host::cli::usageError("travenly-cam-capture", parsed.error().message);
    }
    const auto& options = parsed.value();
    if (const auto status = host::cli::helpOrVersion("travenly-cam-capture", options.help,
                                                     options.version, capture::helpText())) {
        return *status;
    }
    // A companion app listening on the session bus hears consumers come and go; without a
    // bus the notifications stay in this process, which plays the app itself.
    host::services::installSessionBusNotifications(host::services::WithoutBus::inProcess);
    capture::CaptureSummary summary;
    const host::Result<void> ran = capture::runCapture(options, summary);
    if (!ran) {
        std::fprintf(stderr, "travenly-cam-capture: %s\n", ran.error().message.c_str());
        return 1;
    }
    std::printf(
        "frames %zu (app %zu) in %.2f s; %.1f frames/s; cpu %.1f %% of a core (%.1f %% after the "
        "first "
        "second); app latency "
        "median %.2f ms, p99 %.2f ms\nwritten to %s\n",
        summary.framesReceived, summary.appFramesReceived, summary.seconds,
        summary.seconds > 0 ? static_cast<double>(summary.framesReceived) / summary.seconds : 0.0,
        summary.cpuPercent, summary.steadyCpuPercent, summary.appLatencyMedianMs,
        summary.appLatencyP99Ms, options.outDir.c_str());
    return 0;
}
