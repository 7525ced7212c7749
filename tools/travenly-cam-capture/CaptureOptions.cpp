/*
 * Turns the capture tool's arguments into Options, or into an error text for the first thing found
 * wrong. Arguments are read as pairs: a name is looked up in a fixed list, then the next argument
 * is converted, range checked and stored. Repeating an option replaces its earlier value, except
 * --snapshot, which adds one more. Only --out is required, which is checked once the loop has seen
 * everything.
 */
#include "tools/travenly-cam-capture/CaptureOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace capture {
namespace {

// No run is longer, and no time within one later: every time in seconds stays far from what
// a nanosecond count can hold.
constexpr double kLongestRun = 3600;

std::optional<double> parseSeconds(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be one number from 0 to 3600, so "5s" and an empty text fail. from_chars
    // also reads "nan", which passes both range comparisons, so isfinite is what stops it.
    if (ec != std::errc{} || ptr != end || !std::isfinite(value) || value < 0 ||
        value > kLongestRun) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool haveOut = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        static const char* const known[] = {"--out",       "--format",    "--seconds",
                                            "--consumers", "--app-join",  "--app-send",
                                            "--app-color", "--app-leave", "--snapshot"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
            return "unknown option " + name;
        }
        if (i + 1 >= arguments.size()) {
            return "option " + name + " needs a value";
        }
        // Steps past the value, so the loop's own increment lands on the next name. The value is
        // taken as it stands: in "--out --format", the directory is "--format".
        const std::string& value = arguments[++i];
        auto badValue = [&] { return "bad value for " + name + ": " + value; };
        if (name == "--out") {
            if (value.empty()) {
                return badValue();
            }
            options.outDir = value;
            haveOut = true;
        } else if (name == "--format") {
            if (value == "BGRA") {
                options.format = 0x42475241;
            } else if (value == "420v") {
                options.format = 0x34323076;
            } else {
                return badValue();
            }
        } else if (name == "--seconds") {
            const auto s = parseSeconds(value);
            // parseSeconds accepts 0, which is a valid moment in a run but not a valid length for
            // one.
            if (!s || *s <= 0) {
                return badValue();
            }
            options.seconds = *s;
        } else if (name == "--consumers") {
            int n = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || ptr != value.data() + value.size() || n < 0 || n > 64) {
                return badValue();
            }
            options.consumers = n;
        } else if (name == "--app-join" || name == "--app-leave" || name == "--snapshot") {
            const auto s = parseSeconds(value);
            if (!s) {
                return badValue();
            }
            if (name == "--app-join") {
                options.appJoin = *s;
            } else if (name == "--app-leave") {
                options.appLeave = *s;
            } else {
                // Keeps the typed text beside the number, so "1.50" stays available next to 1.5.
                options.snapshots.push_back({*s, value});
            }
        } else if (name == "--app-send") {
            // The first dash splits the range: "2-5.5" gives 2 and 5.5, while "-1-3" has an empty
            // start and fails. Equal ends are accepted.
            const auto dash = value.find('-');
            if (dash == std::string::npos) {
                return badValue();
            }
            const auto from = parseSeconds(value.substr(0, dash));
            const auto to = parseSeconds(value.substr(dash + 1));
            if (!from || !to || *to < *from) {
                return badValue();
            }
            options.appSend = std::pair{*from, *to};
        } else if (name == "--app-color") {
            unsigned int rgb = 0;
            const auto [ptr, ec] =
                std::from_chars(value.data(), value.data() + value.size(), rgb, 16);
            // Both the length and the end of parsing matter: "FFF" is valid hex but too short, and
            // "0x12AB" has six characters but parsing stops at the x.
            if (value.size() != 6 || ec != std::errc{} || ptr != value.data() + value.size()) {
                return badValue();
            }
            options.appColor = rgb;
        }
    }
    if (!haveOut) {
        return std::string("--out DIR is required");
    }
    return options;
}

}  // namespace capture
