#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/Result.h"

namespace feed {

// What the feed shows.
struct Source {
    enum class Kind { pattern, color, image, video, camera, pipewire };
    Kind kind = Kind::pattern;
    // RRGGBB, for a colour.
    std::uint32_t rgb = 0;
    // The file or the device, for the others; the PipeWire node's name or serial for pipewire.
    std::string path;

    // The source as the user wrote it ("pattern", "color:2060A0", "video:/tmp/a.mp4"), for
    // messages that must name it.
    std::string spec;

    // Flipped left to right, as a self view is shown (--mirror).
    bool mirror = false;
};

// What one run of travenly-cam-feed does.
struct Options {
    Source source;
    bool sourceGiven = false;  // --source was given: the configuration file's does not count
    bool listSources = false;  // --list-sources: print the cameras one can feed from, and exit
    bool help = false;
    bool version = false;
};

// A source spec ("pattern", "color:2060A0", …), or a one-line message saying what is wrong.
host::Result<Source> parseSource(const std::string& spec);

// The options, or a one-line message saying what is wrong with them. Reads nothing but the
// arguments (no files, no environment).
host::Result<Options> parseOptions(const std::vector<std::string>& arguments);

// The text of --help: every option, with examples.
std::string helpText();

}  // namespace feed
