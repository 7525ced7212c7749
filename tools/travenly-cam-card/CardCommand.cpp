/*
 * Reads a command line, renders the one placeholder card it describes, and writes that card as a
 * PNG. parseArguments() gives either a request or an error text, and renderCard() gives an empty
 * string on success. run() joins the two: any text left over goes to standard error with exit code
 * 2, whether the arguments or the rendering failed.
 */
#include "CardCommand.h"

#include <cairo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

namespace card {
namespace {

constexpr const char* kUsage =
    "usage: travenly-cam-card --message openApp|switching --time SECONDS --out FILE.png "
    "[--size WIDTHxHEIGHT]";

// Cards above this side are refused: the tool is for looking at cards, not for filling memory.
constexpr std::int64_t kMaximumSide = 8192;

bool parseSeconds(const std::string& text, double& seconds) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    // The whole text must be used up, so "2s" is refused. The finite test is needed because
    // from_chars also accepts "inf" and "nan"; negative times pass.
    return ec == std::errc() && ptr == end && std::isfinite(seconds);
}

bool parseSide(std::string_view text, std::int64_t& side) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, side);
    // "8192" passes while "0", "-5" and "8193" do not. side may have been overwritten even when
    // this returns false, so the caller must drop it.
    return ec == std::errc() && ptr == end && side > 0 && side <= kMaximumSide;
}

bool parseSize(const std::string& text, std::int64_t& width, std::int64_t& height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) {
        return false;
    }
    const std::string_view all(text);
    // The split is at the first x. In "1x2x3" the second part is "2x3", which parseSide() refuses
    // because digits do not fill it; an empty side fails too.
    return parseSide(all.substr(0, x), width) && parseSide(all.substr(x + 1), height);
}

struct SurfaceRelease {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

}  // namespace

Parsed parseArguments(const std::vector<std::string>& arguments) {
    Request request;
    bool haveMessage = false;
    bool haveTime = false;
    // Arguments are taken in pairs of option and value. A repeated option overwrites the earlier
    // one, and without --size the request keeps its default size.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (option != "--message" && option != "--time" && option != "--out" &&
            option != "--size") {
            return {std::nullopt, "unknown argument '" + option + "'; " + kUsage};
        }
        // The name has been checked by now, so an unknown last argument is reported as unknown and
        // not as lacking a value.
        if (i + 1 >= arguments.size()) {
            return {std::nullopt, option + " needs a value; " + kUsage};
        }
        const std::string& value = arguments[i + 1];
        if (option == "--message") {
            if (value == "openApp") {
                request.message = placeholder::Message::openApp;
            } else if (value == "switching") {
                request.message = placeholder::Message::switching;
            } else {
                return {std::nullopt, "unknown message '" + value + "': use openApp or switching"};
            }
            haveMessage = true;
        } else if (option == "--time") {
            if (!parseSeconds(value, request.seconds)) {
                return {std::nullopt, "bad time '" + value + "': give seconds as a number"};
            }
            haveTime = true;
        } else if (option == "--out") {
            request.out = value;
        } else if (!parseSize(value, request.width, request.height)) {
            return {std::nullopt, "bad size '" + value + "': give WIDTHxHEIGHT, each 1 to " +
                                      std::to_string(kMaximumSide)};
        }
    }
    // Message and time need flags because a request cannot show whether they were given. An empty
    // --out value counts as missing.
    if (!haveMessage || !haveTime || request.out.empty()) {
        return {std::nullopt, std::string("--message, --time and --out are needed; ") + kUsage};
    }
    return {request, ""};
}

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
    // Cairo reads the frame's bytes in place, so the lock has to last until the surface is gone.
    frame->lockBaseAddress(host::media::PixelBuffer::readOnly);
    // The card's bytes are Cairo's ARGB32 (premultiplied, B G R A in memory); its PNG writer
    // un-premultiplies to 8-bit RGBA.
    std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create_for_data(
        frame->baseAddress(), CAIRO_FORMAT_ARGB32, static_cast<int>(frame->width()),
        static_cast<int>(frame->height()), static_cast<int>(frame->bytesPerRow())));
    // If the surface could not be made, Cairo returns one in an error state and this call reports
    // it, so a single status covers both failures.
    const cairo_status_t status = cairo_surface_write_to_png(surface.get(), request.out.c_str());
    // The surface borrows the frame's memory, so it goes before the unlock. The status is examined
    // only afterwards, so the failure path unlocks as well.
    surface.reset();
    frame->unlockBaseAddress(host::media::PixelBuffer::readOnly);
    if (status != CAIRO_STATUS_SUCCESS) {
        return "could not write '" + request.out + "': " + cairo_status_to_string(status);
    }
    return "";
}

int run(const std::vector<std::string>& arguments) {
    const Parsed parsed = parseArguments(arguments);
    std::string error = parsed.request ? renderCard(*parsed.request) : parsed.error;
    if (!error.empty()) {
        std::fprintf(stderr, "travenly-cam-card: %s\n", error.c_str());
        return 2;
    }
    return 0;
}

}  // namespace card
