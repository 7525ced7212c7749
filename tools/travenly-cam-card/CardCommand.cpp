/*
 * Parses the arguments of the card tool, renders one placeholder card at a given moment and writes
 * it as a PNG. run drives it: parseArguments yields an error, a help or version flag, or a
 * complete Request, and renderCard takes that Request through the placeholder renderer and Cairo
 * to the file. Failures travel as text, with an empty string meaning success, and run turns them
 * into messages and exit codes. run must look at the error and the flags before it touches the
 * request, which is set only when neither applies.
 */
#include "CardCommand.h"

#include <cairo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "host/cli/CommandLine.h"

namespace card {
namespace {

// Cards above this side are refused: the tool is for looking at cards, not for filling memory.
constexpr std::int64_t kMaximumSide = 8192;

// On false, seconds may already have changed: "2.5s" stores 2.5 and then fails on the trailing s.
// The caller drops its request in that case. No range is imposed, so a negative time passes.
bool parseSeconds(const std::string& text, double& seconds) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    return ec == std::errc() && ptr == end && std::isfinite(seconds);
}

// Digits only, from 1 to kMaximumSide: "0", "8193", an empty text and a number too large for 64
// bits are all refused. The upper limit also keeps the sides within int, which Cairo's calls take.
bool parseSide(std::string_view text, std::int64_t& side) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, side);
    return ec == std::errc() && ptr == end && side > 0 && side <= kMaximumSide;
}

bool parseSize(const std::string& text, std::int64_t& width, std::int64_t& height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) {
        return false;
    }
    const std::string_view all(text);
    // Splits at the first x, so "1280x720" gives 1280 and 720, while "1280x720x2" leaves "720x2"
    // for the height and fails. Width may already be overwritten when the height is refused.
    return parseSide(all.substr(0, x), width) && parseSide(all.substr(x + 1), height);
}

struct SurfaceRelease {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

}  // namespace

Parsed parseArguments(const std::vector<std::string>& arguments) {
    static constexpr host::cli::Option known[] = {
        {"message", true}, {"time", true}, {"out", true}, {"size", true}};
    const host::cli::Parsed parsed = host::cli::parse(arguments, known);
    Parsed result;
    // The flags are copied before the error is looked at, so a result can carry both; run lets the
    // error win.
    result.help = parsed.help;
    result.version = parsed.version;
    if (!parsed.error.empty()) {
        result.error = parsed.error;
        return result;
    }
    if (parsed.help || parsed.version) {
        return result;
    }
    if (!parsed.operands.empty()) {
        result.error = "unexpected argument '" + parsed.operands.front() + "'";
        return result;
    }
    Request request;
    const std::optional<std::string> message = parsed.last("message");
    const std::optional<std::string> time = parsed.last("time");
    const std::optional<std::string> out = parsed.last("out");
    // An empty --out counts as missing. An empty message or time goes on to its own check below,
    // which gives a more exact error.
    if (!message || !time || !out || out->empty()) {
        result.error = "--message, --time and --out are needed";
        return result;
    }
    // Words, as options read; the card's own name of the message still reads too.
    if (*message == "open-app" || *message == "openApp") {
        request.message = placeholder::Message::openApp;
    } else if (*message == "switching") {
        request.message = placeholder::Message::switching;
    } else {
        result.error = "unknown message '" + *message + "': use open-app or switching";
        return result;
    }
    if (!parseSeconds(*time, request.seconds)) {
        result.error = "bad time '" + *time + "': give seconds as a number";
        return result;
    }
    request.out = *out;
    // Without --size the request keeps the width and height it was constructed with.
    if (const std::optional<std::string> size = parsed.last("size")) {
        if (!parseSize(*size, request.width, request.height)) {
            result.error = "bad size '" + *size + "': give WIDTHxHEIGHT, each 1 to " +
                           std::to_string(kMaximumSide);
            return result;
        }
    }
    result.request = request;
    return result;
}

std::string helpText() {
    // The side limit is printed from kMaximumSide, so the help agrees with parseSide; the default
    // size is plain text and has to be kept in step by hand.
    return std::string(
               "Usage: travenly-cam-card --message open-app|switching --time SECONDS "
               "--out FILE.png\n"
               "                         [--size WIDTHxHEIGHT]\n"
               "Renders the placeholder card of Travenly Cam as it looks SECONDS after "
               "it appeared,\n"
               "and writes it as an 8-bit RGBA PNG.\n"
               "\n"
               "  --message open-app|switching  the card's message\n"
               "  --time SECONDS                the moment of its animation\n"
               "  --out FILE.png                where the picture goes\n"
               "  --size WIDTHxHEIGHT           its size (default 1280x720, each side "
               "at most ") +
           std::to_string(kMaximumSide) +
           ")\n"
           "  -h, --help                    show this text and exit\n"
           "  -V, --version                 show the version and exit\n"
           "\n"
           "Exit status: 0 when the card was written; 2 for bad options or when it could not "
           "be\n"
           "written.\n";
}

// Returns an empty string on success, otherwise the message to show.
std::string renderCard(const Request& request) {
    auto renderer =
        placeholder::Placeholder::create(request.width, request.height, placeholder::cardPalette);
    if (!renderer) {
        return "could not set up the placeholder card";
    }
    host::media::PixelBufferRef frame = renderer->makeFrame(request.message, request.seconds);
    if (!frame) {
        return "could not render the card";
    }
    // The pixels are read in place, not copied, so the lock has to cover the whole life of the
    // surface made below.
    frame->lockBaseAddress(host::media::PixelBuffer::readOnly);
    // The card's bytes are Cairo's ARGB32 (premultiplied, B G R A in memory); its PNG writer
    // un-premultiplies to 8-bit RGBA.
    std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create_for_data(
        frame->baseAddress(), CAIRO_FORMAT_ARGB32, static_cast<int>(frame->width()),
        static_cast<int>(frame->height()), static_cast<int>(frame->bytesPerRow())));
    // Cairo reports a failed surface creation through the surface's own status, which this call
    // returns, so one check below covers both creating and writing.
    const cairo_status_t status = cairo_surface_write_to_png(surface.get(), request.out.c_str());
    // The surface borrows the frame's bytes and must be gone before they are unlocked. The status
    // is a plain value and outlives it.
    surface.reset();
    frame->unlockBaseAddress(host::media::PixelBuffer::readOnly);
    if (status != CAIRO_STATUS_SUCCESS) {
        return "could not write '" + request.out + "': " + cairo_status_to_string(status);
    }
    return "";
}

int run(const std::vector<std::string>& arguments) {
    constexpr const char* program = "travenly-cam-card";
    const Parsed parsed = parseArguments(arguments);
    if (!parsed.error.empty()) {
        return host::cli::usageError(program, parsed.error);
    }
    if (const auto status =
            host::cli::helpOrVersion(program, parsed.help, parsed.version, helpText())) {
        return *status;
    }
    // The request can be dereferenced here because parseArguments leaves it unset only along with
    // an error or a flag, and both have returned above.
    if (const std::string error = renderCard(*parsed.request); !error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        // A failed render or write exits with 2, as the help text promises, not with a code of its
        // own.
        return 2;
    }
    return 0;
}

}  // namespace card
