#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/Result.h"

namespace capture {

// What one run of travenly-cam-capture does.
struct Options {
    std::string outDir;
    std::uint32_t format = 0x42475241;  // BGRA
    double seconds = 3.0;
    int consumers = 1;
    std::optional<double> appJoin;
    std::optional<std::pair<double, double>> appSend;
    std::uint32_t appColor = 0x2060A0;  // RRGGBB
    std::optional<double> appLeave;
    struct Snapshot {
        double seconds;
        std::string text;  // as given, for the file name
    };
    std::vector<Snapshot> snapshots;
    bool help = false;     // --help: nothing else is read
    bool version = false;  // --version: nothing else is read
};

// The options, or a one-line message saying what is wrong with them.
host::Result<Options> parseOptions(const std::vector<std::string>& arguments);

// The text of --help.
std::string helpText();

}  // namespace capture
