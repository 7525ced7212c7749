#include "tools/travenly-cam-capture/CaptureOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "host/cli/CommandLine.h"

namespace capture {
namespace {

// No run is longer, and no time within one later: every time in seconds stays far from what
// a nanosecond count can hold.
constexpr double kLongestRun = 3600;

std::optional<double> parseSeconds(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || !std::isfinite(value) || value < 0 ||
        value > kLongestRun) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

host::Result<Options> parseOptions(const std::vector<std::string>& arguments) {
    static constexpr host::cli::Option known[] = {
        {"out", true},       {"format", true},    {"seconds", true},
        {"consumers", true}, {"app-join", true},  {"app-send", true},
        {"app-color", true}, {"app-leave", true}, {"snapshot", true}};
    const host::cli::Parsed parsed = host::cli::parse(arguments, known);
    if (!parsed.error.empty()) {
        return host::failure(parsed.error);
    }
    if (!parsed.operands.empty()) {
        return host::failure("unexpected argument '" + parsed.operands.front() + "'");
    }
    Options options;
    options.help = parsed.help;
    options.version = parsed.version;
    if (parsed.help || parsed.version) {
        return options;
    }
    bool haveOut = false;
    for (const auto& entry : parsed.options) {
        // Plain names: clang 14 cannot capture a structured binding in the lambda below.
        const std::string name = "--" + entry.first;
        const std::string& value = entry.second;
        auto badValue = [&] { return "bad value for " + name + ": " + value; };
        if (name == "--out") {
            if (value.empty()) {
                return host::failure(badValue());
            }
            options.outDir = value;
            haveOut = true;
        } else if (name == "--format") {
            if (value == "BGRA") {
                options.format = 0x42475241;
            } else if (value == "420v") {
                options.format = 0x34323076;
            } else {
                return host::failure(badValue());
            }
        } else if (name == "--seconds") {
            const auto s = parseSeconds(value);
            if (!s || *s <= 0) {
                return host::failure(badValue());
            }
            options.seconds = *s;
        } else if (name == "--consumers") {
            int n = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || ptr != value.data() + value.size() || n < 0 || n > 64) {
                return host::failure(badValue());
            }
            options.consumers = n;
        } else if (name == "--app-join" || name == "--app-leave" || name == "--snapshot") {
            const auto s = parseSeconds(value);
            if (!s) {
                return host::failure(badValue());
            }
            if (name == "--app-join") {
                options.appJoin = *s;
            } else if (name == "--app-leave") {
                options.appLeave = *s;
            } else {
                options.snapshots.push_back({*s, value});
            }
        } else if (name == "--app-send") {
            const auto dash = value.find('-');
            if (dash == std::string::npos) {
                return host::failure(badValue());
            }
            const auto from = parseSeconds(value.substr(0, dash));
            const auto to = parseSeconds(value.substr(dash + 1));
            if (!from || !to || *to < *from) {
                return host::failure(badValue());
            }
            options.appSend = std::pair{*from, *to};
        } else if (name == "--app-color") {
            unsigned int rgb = 0;
            const auto [ptr, ec] =
                std::from_chars(value.data(), value.data() + value.size(), rgb, 16);
            if (value.size() != 6 || ec != std::errc{} || ptr != value.data() + value.size()) {
                return host::failure(badValue());
            }
            options.appColor = rgb;
        }
    }
    if (!haveOut) {
        return host::failure(std::string("--out DIR is required"));
    }
    return options;
}

std::string helpText() {
    return "Usage: travenly-cam-capture --out DIR [--format BGRA|420v] [--seconds S]\n"
           "           [--consumers N] [--app-join T] [--app-send T1-T2] [--app-color RRGGBB]\n"
           "           [--app-leave T] [--snapshot T]...\n"
           "Runs the camera in real time on an in-process host, plays its consumers and the\n"
           "companion app, and writes frames.csv, snapshot-T.png and log.txt into DIR.\n"
           "\n"
           "  --out DIR              where the files go\n"
           "  --format BGRA|420v     the consumers' pixel format (default BGRA)\n"
           "  --seconds S            how long it runs (default 3)\n"
           "  --consumers N          how many consumers read (default 1, at most 64)\n"
           "  --app-join T           when the app connects, in seconds from the start\n"
           "  --app-send T1-T2       when it sends frames, 30 a second\n"
           "  --app-color RRGGBB     the colour of its frames (default 2060A0)\n"
           "  --app-leave T          when it disconnects\n"
           "  --snapshot T           save the frame a consumer gets then (may repeat)\n"
           "  -h, --help             show this text and exit\n"
           "  -V, --version          show the version and exit\n"
           "\n"
           "Exit status: 0 when the run completed, 1 when it failed, 2 for bad options.\n";
}

}  // namespace capture
