/*
 * Turns the capture tool's command line into an Options value or a one-line failure. parseOptions
 * hands the arguments to the shared parser, then passes the resulting name and value pairs in
 * order to applyOption, which checks each value and writes it into the one Options being filled.
 * Times go through parseSeconds, so they share one syntax and one range. The first refused value
 * ends the parse and the half-filled Options is dropped, which is why applyOption may store a
 * value before judging it.
 */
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
    // The whole text must be consumed: "1.5s" stops at the s and is refused, as is empty text. The
    // finite test is needed because from_chars reads "nan" as a number, and a NaN would pass both
    // range comparisons.
    if (ec != std::errc{} || ptr != end || !std::isfinite(value) || value < 0 ||
        value > kLongestRun) {
        return std::nullopt;
    }
    return value;
}

// Sets the option of that name (with its leading dashes) from its value; false for a value it
// does not take.
bool applyOption(const std::string& name, const std::string& value, Options& options) {
    if (name == "--out") {
        options.outDir = value;
        return !value.empty();
    }
    if (name == "--format") {
        // Zero marks a name that is neither format; the match is exact, so "bgra" is refused.
        options.format = value == "BGRA" ? 0x42475241u : value == "420v" ? 0x34323076u : 0u;
        return options.format != 0;
    }
    if (name == "--seconds") {
        const auto s = parseSeconds(value);
        options.seconds = s.value_or(0);
        // A run of zero length is refused here, since parseSeconds itself lets 0 through for
        // moments such as --app-join 0.
        return s && *s > 0;
    }
    if (name == "--consumers") {
        int n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        options.consumers = n;
        return ec == std::errc{} && ptr == value.data() + value.size() && n >= 0 && n <= 64;
    }
    if (name == "--app-join" || name == "--app-leave" || name == "--snapshot") {
        const auto s = parseSeconds(value);
        if (!s) {
            return false;
        }
        if (name == "--app-join") {
            options.appJoin = *s;
        } else if (name == "--app-leave") {
            options.appLeave = *s;
        } else {
            // Snapshots add up where the other options overwrite. The text is kept beside the
            // number so that "1.50" names snapshot-1.50.png, not a reformatted 1.5.
            options.snapshots.push_back({*s, value});
        }
        return true;
    }
    if (name == "--app-send") {
        const auto dash = value.find('-');
        // Splits at the first dash: "1-2.5" gives 1 and 2.5. A leading dash leaves an empty start,
        // which parseSeconds refuses; with no dash the end stays empty and the value is refused
        // below.
        const auto from = parseSeconds(value.substr(0, dash));
        const auto to =
            dash != std::string::npos ? parseSeconds(value.substr(dash + 1)) : std::nullopt;
        if (!from || !to || *to < *from) {
            return false;
        }
        options.appSend = std::pair{*from, *to};
        return true;
    }
    if (name == "--app-color") {
        unsigned int rgb = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), rgb, 16);
        options.appColor = rgb;
        // Exactly six hex digits, without a prefix: "0x2060" has six characters, but parsing stops
        // at the x.
        return value.size() == 6 && ec == std::errc{} && ptr == value.data() + value.size();
    }
    // An option added to known[] needs a branch above, or its value is accepted here and ignored.
    return true;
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
    // Returns before the --out check, so that --help works alone; a stray operand still fails
    // first.
    if (parsed.help || parsed.version) {
        return options;
    }
    bool haveOut = false;
    for (const auto& [given, value] : parsed.options) {
        const std::string name = "--" + given;
        if (!applyOption(name, value, options)) {
            return host::failure("bad value for " + name + ": " + value);
        }
        haveOut = haveOut || name == "--out";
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
