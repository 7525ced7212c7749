/*
 * Turns the command line into Options and a source spec into a Source, reporting the first problem
 * found as a one-line failure. parseOptions lets the shared command-line parser split the
 * arguments, checks what that allows but the feed does not, and passes the --source value to
 * parseSource. parseSource works on the text alone: it opens no file or device, so a well-formed
 * spec can still name something that does not exist. It leaves the mirror flag at its default for
 * the caller to set.
 */
#include "tools/travenly-cam-feed/FeedOptions.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "host/cli/CommandLine.h"

namespace feed {
namespace {

// Takes exactly six hexadecimal digits of either case, with no prefix or sign. Each digit shifts
// the earlier ones up four bits: "2060A0" goes 0x2, 0x20, 0x206 and so on to 0x2060A0. Six digits
// fill at most 24 bits, so the value cannot overflow.
std::optional<std::uint32_t> parseRgb(std::string_view text) {
    if (text.size() != 6) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Printable, with no space or control character.
bool printableWord(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and be rejected as below the space. Empty text passes, so the caller
    // tests for that itself.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; });
}

}  // namespace

host::Result<Source> parseSource(const std::string& spec) {
    Source source;
    // Set before any branch, so every Source returned carries the user's own wording.
    source.spec = spec;
    // The one kind without a colon, so it is matched whole before the split. "pattern:" with
    // nothing after it is split like the rest and ends as an unknown kind.
    if (spec == "pattern") {
        source.kind = Source::Kind::pattern;
        return source;
    }
    // Only the first colon separates, so later ones stay in the value: "image:/tmp/a:b.png" gives
    // the kind "image" and the path "/tmp/a:b.png".
    const std::size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        return host::failure(
            "unknown source '" + spec +
            "' (expected pattern, color:RRGGBB, image:PATH, video:PATH, camera:/dev/videoN or "
            "pipewire:NAME-OR-SERIAL)");
    }
    const std::string kind = spec.substr(0, colon);
    const std::string rest = spec.substr(colon + 1);
    if (kind == "color") {
        const auto rgb = parseRgb(rest);
        if (!rgb) {
            return host::failure(
                "color needs six hexadecimal digits RRGGBB, as in color:2060A0, not '" + rest +
                "'");
        }
        source.kind = Source::Kind::color;
        source.rgb = *rgb;
        return source;
    }
    if (kind == "image" || kind == "video") {
        // Only an empty path is refused here; a relative one is kept as written.
        if (rest.empty()) {
            return host::failure(kind + ": needs a file, as in " + kind + ":/path/to/file");
        }
        source.kind = kind == "image" ? Source::Kind::image : Source::Kind::video;
        source.path = rest;
        return source;
    }
    if (kind == "camera") {
        // The empty test comes first because front() on an empty string is undefined.
        if (rest.empty() || rest.front() != '/') {
            return host::failure(
                "camera: needs the device's absolute path, as in camera:/dev/video0");
        }
        source.kind = Source::Kind::camera;
        source.path = rest;
        return source;
    }
    if (kind == "pipewire") {
        // A node's name or serial, passed to PipeWire as a property value and nothing else.
        if (rest.empty() || !printableWord(rest)) {
            return host::failure(
                std::string("pipewire: needs a video source's node name or serial, as "
                            "--list-sources prints them, e.g. pipewire:v4l2_input.usb-cam"));
        }
        source.kind = Source::Kind::pipewire;
        source.path = rest;
        return source;
    }
    return host::failure("unknown source kind '" + kind +
                         "' (expected color, image, video, camera or pipewire)");
}

// Checks run in a fixed order: the parser's own error, stray operands, a repeated --source, then
// the spec itself. Only the first failure is returned.
host::Result<Options> parseOptions(const std::vector<std::string>& arguments) {
    static constexpr host::cli::Option known[] = {
        {"source", true}, {"mirror", false}, {"list-sources", false}};
    const host::cli::Parsed parsed = host::cli::parse(arguments, known);
    if (!parsed.error.empty()) {
        return host::failure(parsed.error);
    }
    if (!parsed.operands.empty()) {
        return host::failure("unexpected argument '" + parsed.operands.front() + "'");
    }
    // Refused rather than letting the last one win, which is what the call to last() below would
    // otherwise do silently.
    if (parsed.count("source") > 1) {
        return host::failure(std::string("--source given more than once"));
    }
    Options options;
    options.help = parsed.help;
    options.version = parsed.version;
    // A default Source already has the pattern kind but an empty spec; this gives messages a name
    // to show when no --source is given.
    options.source.spec = "pattern";
    options.sourceGiven = parsed.count("source") > 0;
    if (const std::optional<std::string> value = parsed.last("source")) {
        auto source = parseSource(*value);
        if (!source) {
            // Passes parseSource's message on unchanged. This happens even when help or version is
            // set, as neither skips the source check.
            return source.error();
        }
        options.source = std::move(source).value();
    }
    // Must follow the assignment of the parsed source, which replaces the whole struct and would
    // reset the flag to false. Being set outside that branch, it also applies to the default
    // pattern, and repeating --mirror changes nothing.
    options.source.mirror = parsed.count("mirror") > 0;
    options.listSources = parsed.count("list-sources") > 0;
    return options;
}

// The kinds and options are written out by hand here, so a change to parseSource or to the table
// in parseOptions needs a matching edit in this text.
std::string helpText() {
    return "Usage: travenly-cam-feed [--source SPEC] [--mirror]\n"
           "       travenly-cam-feed --list-sources\n"
           "\n"
           "Shows a picture as the camera \"Travenly Cam\" in every video application, and does\n"
           "work only while one of them is watching.\n"
           "\n"
           "Options:\n"
           "  --source SPEC   what the camera shows (default: pattern)\n"
           "                    pattern             a moving test pattern with the time on it\n"
           "                    color:RRGGBB        one solid colour, e.g. color:2060A0\n"
           "                    image:PATH          a PNG or JPEG picture, shown still\n"
           "                    video:PATH          a video file GStreamer can decode, looped\n"
           "                    camera:/dev/videoN  a V4L2 camera, e.g. camera:/dev/video0\n"
           "                    pipewire:NAME       a PipeWire camera, by node name or serial\n"
           "  --mirror        flip the picture left to right, as a self view is shown\n"
           "  --list-sources  print the cameras one can feed from, one a line, each as its\n"
           "                  SPEC for --source, and exit\n"
           "  -h, --help      show this help and exit\n"
           "  -V, --version   show the version and exit\n"
           "\n"
           "Pictures are scaled to 1280 x 720 with their aspect kept (black borders), at 30\n"
           "frames a second. Without --source, the source is the one named in\n"
           "$XDG_CONFIG_HOME/travenly-cam/feed.conf ([feed] source=SPEC, mirror=true), else the\n"
           "pattern; SIGHUP (systemctl --user reload travenly-cam-feed) switches to the one\n"
           "the file names now.\n"
           "\n"
           "Examples:\n"
           "  travenly-cam-feed\n"
           "  travenly-cam-feed --source color:2060A0\n"
           "  travenly-cam-feed --source image:$HOME/Pictures/away.png\n"
           "  travenly-cam-feed --source video:$HOME/Videos/loop.mp4\n"
           "  travenly-cam-feed --source camera:/dev/video0\n"
           "  travenly-cam-feed --list-sources\n"
           "\n"
           "Exit status: 0 when stopped with Ctrl-C, 1 when the source cannot be opened or\n"
           "fails, 2 for bad options, 3 when PipeWire refuses the feed (its socket is not\n"
           "this user's to open) or Travenly Cam refuses it (it takes frames only from its\n"
           "own user's companion app).\n";
}

}  // namespace feed
