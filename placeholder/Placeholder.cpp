/*
 * Draws a card as a BGRA or a 420v buffer: moving lights behind, a pill with a message over them,
 * and a dot on the pill. The lights are painted at a quarter of the card's width and height, then
 * scaled up with the pill blended in on the way; the dot goes on last. Each message's pill is
 * drawn once with Cairo and cached in BGRA, and the 420v path derives its own cached planes from
 * that picture. Both paths write the same lights and scratch memory of the object, so calls on one
 * object must not overlap.
 */
#include "placeholder/Placeholder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "host/transfer/Bgra420vKernels.h"
#include "placeholder/GraphicsHandles.h"
#include "placeholder/Text.h"
#include "placeholder/kernels/Blend.h"

namespace placeholder {

const std::vector<Colour> cardPalette = {
    {1.0, 0.42, 0.62}, {1.0, 0.71, 0.28}, {0.31, 0.82, 0.77}, {0.49, 0.51, 0.99}, {1.0, 0.88, 0.4},
};

namespace {

// The aurora: a warm ground, and lights that trace Lissajous paths around the middle.
constexpr Colour kGround{1.0, 0.97, 0.94};
// Keeps the lights apart at time zero, when their speeds have not yet separated them.
constexpr double kPhaseStep = 1.7;             // radians between successive lights
// Light 0 takes 20 pi / 0.25, about 251 seconds, to come back to its start.
constexpr double kBaseSpeed = 0.25;            // radians per second of light 0
constexpr double kSpeedStep = 0.05;            // radians per second added per light
constexpr double kHorizontalFrequency = 1.3;   // of the phase, for the horizontal motion
// Around the centre at 0.5 this keeps a light's middle between 0.12 and 0.88 of the width.
constexpr double kHorizontalAmplitude = 0.38;  // of the surface width
// A light's middle stays between 0.15 and 0.85 of the height.
constexpr double kVerticalAmplitude = 0.35;    // of the surface height
constexpr double kCentre = 0.5;
// The phase after which a light's path comes round again: ten turns, when the horizontal motion
// has made thirteen.
constexpr double kLightPathPeriod = 20 * std::numbers::pi;
constexpr double kLightRadius = 0.75;  // of the surface height

// The pill: a capsule 72 high, 90 above the card's lower edge, text 64 from its left edge.
constexpr double kPillHeight = 72;
// Measured upwards from the bottom of the card, whereas pixel rows count from the top, so each use
// has to flip it.
constexpr double kPillLowerEdge = 90;
constexpr double kTextStart = 64;
// Added to the text width. With the text starting at 64, the remaining 32 lie to the right of it.
constexpr double kPillPadding = 56 + 40;
constexpr double kPillFillAlpha = 0.85;
constexpr Colour kTextColour{0.24, 0.2, 0.54};

// The status dot on the pill's left end.
constexpr double kDotRadius = 9;
// The pulsing radius runs from 6 to 12.
constexpr double kDotSwing = 3;
constexpr double kDotCyclesPerSecond = 0.8;
// Shifts the dot right of the centre of the pill's round end, to 36 + 4 = 40 from the left edge.
// At its widest it reaches 52, which leaves 12 before the text at 64.
constexpr double kDotInset = 4;

std::uint8_t component8(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// The components go in as blue, green, red, the order of the bytes in a BGRA pixel.
kernels::Colour8 colour8(const Colour& c) {
    return kernels::Colour8{component8(c.blue), component8(c.green), component8(c.red)};
}

// The luma weights of red and blue of a matrix.
struct LumaWeights {
    double kr;
    double kb;
};

LumaWeights weightsOf(host::media::YCbCrMatrix matrix) {
    switch (matrix) {
        case host::media::YCbCrMatrix::ituR601_4:
            return {host::transfer::bt601::kr, host::transfer::bt601::kb};
        case host::media::YCbCrMatrix::ituR709_2:
            break;
    }
    // BT.709 also serves a matrix value that matches no case.
    return {host::transfer::bt709::kr, host::transfer::bt709::kb};
}

// The fixed-point formula of the device's own BGRA to 420v kernels for the matrix.
kernels::YCbCrCoefficients coefficientsOf(host::media::YCbCrMatrix matrix) {
    const LumaWeights weights = weightsOf(matrix);
    const host::transfer::Bgra420vCoefficients c =
        host::transfer::coefficientsFor(weights.kr, weights.kb);
    // The biases come from bt709 for either matrix, because video range puts luma and chroma at
    // the same offsets in both; the weights alone tell the matrices apart.
    return kernels::YCbCrCoefficients{
        c.yR,  c.yG,  c.yB,  host::transfer::bt709::lumaBias,  c.cbR, c.cbG, c.cbB,
        c.crR, c.crG, c.crB, host::transfer::bt709::chromaBias};
}

// Takes a value already on the 0 to 255 scale, unlike component8, which takes 0 to 1.
std::uint8_t byteOf(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// The angle, in radians, of a motion at the speed in radians a second whose path repeats after
// the period in radians. Time is folded into one period first: a card asked for at a time near
// the largest double would overflow the product to infinity, and the sine of that is no number.
double angleAt(double seconds, double radiansPerSecond, double period) {
    // For the dot, 2 pi at 1.6 pi radians a second is a period of 1.25 seconds, so second 3 folds
    // to 0.5 and gives 0.8 pi. Folding by a length that is not a whole period of the motion would
    // make it jump.
    return std::fmod(seconds, period / radiansPerSecond) * radiansPerSecond;
}

// Both pixel formats take the radius from here, so the dot pulses alike in them. It pulses for the
// switching message and stays at 9 otherwise.
double dotRadius(Message message, double seconds) {
    double radius = kDotRadius;
    if (message == Message::switching) {
        radius += kDotSwing * std::sin(angleAt(seconds, 2 * std::numbers::pi * kDotCyclesPerSecond,
                                               2 * std::numbers::pi));
    }
    return radius;
}

// Where the pill lies on the card. The frame's edges are whole pixels, so the pill is laid
// pixel for pixel.
kernels::PixelOverlay overlayOf(const Pill& pill, std::int64_t cardHeight) {
    // The overlay points into the pill's image without sharing ownership, so the pill must outlive
    // it. The top row is flipped from the frame's upward y: on a card 720 high it is 720 - 90 - 72
    // = 558.
    return kernels::PixelOverlay{kernels::ConstPixels{pill.image.data(), pill.image.bytesPerRow(),
                                                      pill.image.width(), pill.image.height()},
                                 static_cast<std::int64_t>(pill.frame.x),
                                 cardHeight - static_cast<std::int64_t>(pill.frame.y) -
                                     static_cast<std::int64_t>(pill.frame.height)};
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run. The pill is cached by
// message, so its text is read again only while no pill has been made for it.
std::string_view messageText(Message message) {
    switch (message) {
        case Message::switching:
            return "Switching camera\u2026";  // one ellipsis character
        case Message::openApp:
            return "Open Travenly Cam to start your video";
    }
    return "";
}

std::unique_ptr<Placeholder> Placeholder::create(std::int64_t width, std::int64_t height,
                                                 std::vector<Colour> palette) {
    return create(width, height, std::move(palette), Faults{});
}

std::unique_ptr<Placeholder> Placeholder::create(std::int64_t width, std::int64_t height,
                                                 std::vector<Colour> palette, Faults faults) {
    // The status dot takes palette[0], so a palette needs at least one colour.
    if (palette.empty()) {
        return nullptr;
    }
    host::media::PixelBufferAttributes attributes;
    attributes.pixelFormat = host::media::pixelformat::bgra;
    attributes.width = width;
    attributes.height = height;
    attributes.surfaceBacked = true;
    // Lowers the pool's limit to zero buffers; makeFrame returns null when the pool hands out
    // none.
    if (faults.noPoolBuffers) {
        attributes.maximumBufferCount = 0;
    }
    host::media::Status status = host::media::status::ok;
    host::media::PixelBufferPoolRef pool =
        host::media::PixelBufferPool::create(attributes, &status);
    if (status != host::media::status::ok || !pool) {
        return nullptr;
    }
    std::optional<ColourSpace> srgb = ColourSpace::srgb();
    if (!srgb) {
        return nullptr;
    }
    return std::unique_ptr<Placeholder>(
        new Placeholder(width, height, std::move(palette), std::move(pool), *srgb, faults));
}

// The sizes are read through this->palette because the parameter of the same name has been moved
// from by then. Members are initialised in the order of their declaration, so palette has to be
// declared before lights and auroraScratch.
Placeholder::Placeholder(std::int64_t width, std::int64_t height, std::vector<Colour> palette,
                         host::media::PixelBufferPoolRef pool, ColourSpace srgb, Faults faults)
    : width(width),
      height(height),
      palette(std::move(palette)),
      pool(std::move(pool)),
      srgb(srgb),
      lights(this->palette.size()),
      auroraScratch(kernels::auroraScratchWords(width / 4, this->palette.size())),
      upscaleScratch(kernels::upscaleScratchWords(width)),
      faults(faults) {}

// Gives null when the pool has no buffer or the buffer does not fit the card. A missing background
// or pill does not fail the frame; it is left out.
host::media::PixelBufferRef Placeholder::makeFrame(Message message, double seconds) {
    host::media::Status status = host::media::status::ok;
    host::media::PixelBufferRef buffer = pool->createPixelBuffer(&status);
    if (status != host::media::status::ok || !buffer || !drawFrame(*buffer, message, seconds)) {
        return nullptr;
    }
    return buffer;
}

bool Placeholder::drawFrame(host::media::PixelBuffer& buffer, Message message, double seconds) {
    std::uint8_t* card = buffer.baseAddress();
    const std::size_t bytesPerRow = buffer.bytesPerRow();
    // The last row needs its pixels but not the padding after them. A card of 1280 x 720 with a
    // stride of 5184 needs 719 * 5184 + 5120 = 3732416 bytes.
    if (card == nullptr || buffer.pixelFormat() != host::media::pixelformat::bgra ||
        buffer.width() != width || buffer.height() != height ||
        bytesPerRow < static_cast<std::size_t>(width) * kBytesPerPixel ||
        buffer.plane(0).byteSize < bytesPerRow * static_cast<std::size_t>(height - 1) +
                                       static_cast<std::size_t>(width) * kBytesPerPixel) {
        return false;
    }
    // Locked after the checks, and nothing returns before the unlock below, so the two stay
    // paired.
    buffer.lockBaseAddress(0);
    const std::optional<Image> aurora = renderAurora(seconds);
    const std::optional<Pill> pill = messagePill(message);
    // With a background the pill is blended in during the scaling, which saves a second pass over
    // its pixels. Without one it goes over whatever the buffer already holds.
    if (aurora) {
        drawBackground(*aurora, card, bytesPerRow, 0, height, pill ? &*pill : nullptr);
    } else if (pill) {
        drawPill(*pill, card, bytesPerRow);
    }
    // The dot comes after the pill because it lies on it, and its position derives from the pill's
    // frame.
    if (pill) {
        drawStatusDot(*pill, message, seconds, card, bytesPerRow);
    }
    buffer.unlockBaseAddress(0);
    return true;
}

// Paints at a quarter size, 320 x 180 for a card of 1280 x 720. The surface is made on first use,
// and a failed attempt is repeated on the next frame. A card less than 4 pixels wide or high gets
// no aurora, since its quarter size is zero.
std::optional<Image> Placeholder::renderAurora(double seconds) {
    const std::int64_t w = width / 4;
    const std::int64_t h = height / 4;
    if (!auroraContext) {
        if (faults.noAuroraSurface) {
            return std::nullopt;
        }
        auroraContext = Bitmap::create(w, h);
        if (!auroraContext) {
            return std::nullopt;
        }
    }
    // Must be asked for on each frame, as the surface moves to new memory if an earlier snapshot
    // is still held. drawFrame drops its snapshot on return, so a run of frames can go on using
    // the same memory.
    std::uint8_t* pixels = auroraContext->pixelsForDrawing();
    if (pixels == nullptr) {
        return std::nullopt;
    }
    // Fills the lights that the paint call below reads, in pixels of this same quarter size.
    placeLights(seconds);
    kernels::active().paintAurora(kernels::Pixels{pixels, auroraContext->bytesPerRow(), w, h},
                                  colour8(kGround), lights.data(), lights.size(),
                                  auroraScratch.data());
    return auroraContext->snapshot();
}

// Writes the shared lights for the given time in aurora pixels. At second 0 light 0 has phase 0,
// so on 320 x 180 it sits at x = 0.5 * 320 = 160 and y = 0.85 * 180 = 153, with a radius of 135.
void Placeholder::placeLights(double seconds) {
    const std::int64_t w = width / 4;
    const std::int64_t h = height / 4;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const double index = static_cast<double>(i);
        // Each light folds time by its own period, about 251 seconds for light 0 and 209 for light
        // 1. The fixed offset is added after the fold, so it cannot disturb where the path
        // repeats.
        const double phase = kPhaseStep * index +
                             angleAt(seconds, kSpeedStep * index + kBaseSpeed, kLightPathPeriod);
        const double x =
            (std::sin(kHorizontalFrequency * phase) * kHorizontalAmplitude + kCentre) * w;
        const double y = (std::cos(phase) * kVerticalAmplitude + kCentre) * h;
        // The radius follows the height alone, so a wider card does not get larger lights.
        lights[i] = kernels::Light{static_cast<float>(x), static_cast<float>(y),
                                   static_cast<float>(kLightRadius * h), colour8(palette[i])};
    }
}

// Draws the message's pill with Cairo, copies it into a bitmap and caches it with its place on the
// card. Failures return before the cache is written, so a later frame tries again.
std::optional<Pill> Placeholder::messagePill(Message message) {
    if (auto cached = pills.find(message); cached != pills.end()) {
        // The copy shares its pixels with the cached pill, so a hit costs no pixel copying.
        return cached->second;
    }
    const std::optional<TextLine> line = TextLine::layOut(messageText(message));
    if (!line) {
        return std::nullopt;
    }
    const TextBounds bounds = line->bounds();
    // Rounded up so that the surface has whole pixels and still holds the padding: a text width of
    // 300.4 gives 396.4 and then 397.
    const double pillWidth = std::ceil(bounds.width + kPillPadding);
    const auto pixelWidth = static_cast<int>(pillWidth);
    const auto pixelHeight = static_cast<int>(kPillHeight);
    if (faults.noPillSurface) {
        return std::nullopt;
    }
    // ARGB32 is premultiplied and stored as native 32-bit words, which on a little-endian machine
    // lie in memory as B, G, R, A. That is the layout of Image, so the rows can be copied
    // unchanged below.
    CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    Cairo cairo(cairo_create(surface.get()));
    // Cairo's y runs downwards; the capsule is symmetric, and the baseline is measured from the
    // top edge below.
    const double radius = kPillHeight / 2;
    cairo_new_sub_path(cairo.get());
    // The right end runs from the top to the bottom and the left end from the bottom to the top.
    // Cairo joins the two arcs with a line along the lower edge, and closing the path draws the
    // upper one.
    cairo_arc(cairo.get(), pillWidth - radius, radius, radius, -std::numbers::pi / 2,
              std::numbers::pi / 2);
    cairo_arc(cairo.get(), radius, radius, radius, std::numbers::pi / 2, 3 * std::numbers::pi / 2);
    cairo_close_path(cairo.get());
    cairo_set_fill_rule(cairo.get(), CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cairo.get(), 1.0, 1.0, 1.0, kPillFillAlpha);
    cairo_fill(cairo.get());

    // Centres the text's bounds vertically. With a height of 30 and minY of -7 the baseline lies
    // 21 + 7 = 28 above the bottom, hence 44 below the top, and 21 remain on either side.
    const double baselineFromBottom = (kPillHeight - bounds.height) * 0.5 - bounds.minY;
    cairo_set_source_rgba(cairo.get(), kTextColour.red, kTextColour.green, kTextColour.blue, 1.0);
    // Taking off minX puts the left edge of the bounds, not the text's origin, at 64.
    line->draw(cairo.get(), kTextStart - bounds.minX, kPillHeight - baselineFromBottom);
    // Cairo may hold drawing back, so it must be flushed before the surface's memory is read
    // directly.
    cairo_surface_flush(surface.get());
    // A Cairo context keeps its first error, so one check here covers the drawing calls above.
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }

    std::optional<Bitmap> bitmap = Bitmap::create(pixelWidth, pixelHeight);
    std::uint8_t* pixels = bitmap ? bitmap->pixelsForDrawing() : nullptr;
    const unsigned char* drawn = cairo_image_surface_get_data(surface.get());
    if (pixels == nullptr || drawn == nullptr) {
        return std::nullopt;
    }
    const auto drawnStride =
        static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    // Copied row by row because Cairo's stride and the bitmap's can differ.
    for (int y = 0; y < pixelHeight; ++y) {
        std::memcpy(pixels + static_cast<std::size_t>(y) * bitmap->bytesPerRow(),
                    drawn + static_cast<std::size_t>(y) * drawnStride,
                    static_cast<std::size_t>(pixelWidth) * kBytesPerPixel);
    }
    // Rounded to a whole pixel so that the later casts to integers lose nothing: a pill of 397 on
    // a card of 1280 starts at 441.5, rounded to 442.
    const Rect frame{std::round((static_cast<double>(width) - pillWidth) * 0.5), kPillLowerEdge,
                     pillWidth, kPillHeight};
    // The snapshot shares ownership of the pixels, so they outlive the local bitmap.
    Pill pill{bitmap->snapshot(), frame};
    pills.emplace(message, pill);
    return pill;
}

void Placeholder::drawBackground(const Image& aurora, std::uint8_t* card, std::size_t bytesPerRow,
                                 std::int64_t fromRow, std::int64_t toRow, const Pill* pill) {
    // Kept in this scope because the kernel receives a pointer to it.
    std::optional<kernels::PixelOverlay> overlay;
    if (pill != nullptr) {
        overlay = overlayOf(*pill, height);
    }
    kernels::active().upscale(
        kernels::ConstPixels{aurora.data(), aurora.bytesPerRow(), aurora.width(), aurora.height()},
        kernels::Pixels{card, bytesPerRow, width, height}, fromRow, toRow,
        overlay ? &*overlay : nullptr, upscaleScratch.data());
}

void Placeholder::drawPill(const Pill& pill, std::uint8_t* card, std::size_t bytesPerRow) {
    const kernels::PixelOverlay overlay = overlayOf(pill, height);
    kernels::active().compositeOver(
        overlay.source, kernels::Pixels{card, bytesPerRow, width, height}, overlay.x, overlay.top);
}

void Placeholder::drawStatusDot(const Pill& pill, Message message, double seconds,
                                std::uint8_t* card, std::size_t bytesPerRow) {
    const double radius = dotRadius(message, seconds);
    const double centreX = pill.frame.x + pill.frame.height * 0.5 + kDotInset;
    const double centreY = pill.frame.y + pill.frame.height * 0.5;
    // The frame's y runs upwards and the rows run downwards, so the centre is flipped: on a card
    // 720 high, 720 - (90 + 36) = 594.
    kernels::fillDisc(kernels::Pixels{card, bytesPerRow, width, height}, centreX,
                      static_cast<double>(height) - centreY, radius, colour8(palette[0]));
}

// The 420v pool is made on the first request, so a card used for BGRA alone never makes one. After
// a failure the next call tries again.
host::media::PixelBufferRef Placeholder::makeFrame420v(Message message, double seconds,
                                                       host::media::YCbCrMatrix matrix) {
    if (!pool420v) {
        host::media::PixelBufferAttributes attributes;
        attributes.pixelFormat = host::media::pixelformat::yuv420v;
        attributes.width = width;
        attributes.height = height;
        attributes.surfaceBacked = true;
        if (faults.noPoolBuffers) {
            attributes.maximumBufferCount = 0;
        }
        host::media::Status status = host::media::status::ok;
        pool420v = host::media::PixelBufferPool::create(attributes, &status);
        // The test at the top looks at the pointer alone, so a pool that came with an error status
        // must not stay.
        if (status != host::media::status::ok) {
            pool420v.reset();
        }
        if (!pool420v) {
            return nullptr;
        }
    }
    host::media::Status status = host::media::status::ok;
    host::media::PixelBufferRef buffer = pool420v->createPixelBuffer(&status);
    if (status != host::media::status::ok || !buffer ||
        !drawFrame420v(*buffer, message, seconds, matrix)) {
        return nullptr;
    }
    return buffer;
}

namespace {

// Whether the buffer is 420v of the card's size with planes that hold it.
bool holds420v(const host::media::PixelBuffer& buffer, std::int64_t cardWidth,
               std::int64_t cardHeight) {
    if (buffer.pixelFormat() != host::media::pixelformat::yuv420v || buffer.planeCount() != 2 ||
        buffer.width() != cardWidth || buffer.height() != cardHeight) {
        return false;
    }
    // As for BGRA, the last row may end without its padding.
    const auto fits = [](const host::media::PixelBuffer::Plane& plane, std::size_t rowBytes,
                         std::int64_t rows) {
        return plane.data != nullptr && plane.bytesPerRow >= rowBytes &&
               plane.byteSize >= plane.bytesPerRow * static_cast<std::size_t>(rows - 1) + rowBytes;
    };
    // Chroma is one row of Cb Cr pairs for two rows of luma, with odd sizes rounded up: a width of
    // 1279 needs 640 pairs, or 1280 bytes.
    return fits(buffer.plane(0), static_cast<std::size_t>(cardWidth), cardHeight) &&
           fits(buffer.plane(1), 2 * static_cast<std::size_t>((cardWidth + 1) / 2),
                (cardHeight + 1) / 2);
}

// The prepared pill as overlays of the luma plane and of the chroma pairs.
kernels::ByteOverlay lumaOverlayOf(const PillYCbCr& pill) {
    // The prepared planes are packed without padding, so the stride equals the width. The overlay
    // points into the pill's vectors, which must stay unchanged while it is in use.
    const auto row = static_cast<std::size_t>(pill.lumaWidth);
    return kernels::ByteOverlay{
        kernels::ConstPlane{pill.luma.data(), row, pill.lumaWidth, pill.lumaHeight},
        kernels::ConstPlane{pill.lumaInverse.data(), row, pill.lumaWidth, pill.lumaHeight},
        pill.lumaX, pill.lumaTop};
}

// Horizontal values are counted in bytes, two to a pair, so x and width are doubled while top and
// height are not: block 221 starts at byte 442.
kernels::ByteOverlay chromaOverlayOf(const PillYCbCr& pill) {
    const std::int64_t pairBytes = 2 * pill.chromaWidth;
    const auto row = static_cast<std::size_t>(pairBytes);
    return kernels::ByteOverlay{
        kernels::ConstPlane{pill.chroma.data(), row, pairBytes, pill.chromaHeight},
        kernels::ConstPlane{pill.chromaInverse.data(), row, pairBytes, pill.chromaHeight},
        2 * pill.chromaX, pill.chromaTop};
}

// The status dot on the pill's left end, in the colour.
void drawDot420v(const PillYCbCr& pill, kernels::Colour8 colour, double radius,
                 const kernels::YCbCrCoefficients& coefficients, const kernels::Plane& luma,
                 const kernels::Plane& chroma) {
    const double frameHeight = static_cast<double>(pill.lumaHeight);
    const double centreX = static_cast<double>(pill.lumaX) + frameHeight * 0.5 + kDotInset;
    // lumaTop already counts from the top of the card, so unlike drawStatusDot this needs no flip.
    const double centreYFromTop = static_cast<double>(pill.lumaTop) + frameHeight * 0.5;
    kernels::fillDiscYCbCr(luma, chroma, centreX, centreYFromTop, radius,
                           kernels::lumaOf(coefficients, colour.blue, colour.green, colour.red),
                           kernels::cbOf(coefficients, colour.blue, colour.green, colour.red),
                           kernels::crOf(coefficients, colour.blue, colour.green, colour.red));
}

}  // namespace

// Fails only for a buffer that does not fit the card. A missing aurora or pill is left out, as in
// drawFrame.
bool Placeholder::drawFrame420v(host::media::PixelBuffer& buffer, Message message, double seconds,
                                host::media::YCbCrMatrix matrix) {
    const std::int64_t chromaWidth = (width + 1) / 2;
    const std::int64_t chromaHeight = (height + 1) / 2;
    if (!holds420v(buffer, width, height)) {
        return false;
    }
    const host::media::PixelBuffer::Plane& lumaPlane = buffer.plane(0);
    const host::media::PixelBuffer::Plane& chromaPlane = buffer.plane(1);
    buffer.lockBaseAddress(0);
    const kernels::Plane luma{lumaPlane.data, lumaPlane.bytesPerRow, width, height};
    const kernels::Plane chroma{chromaPlane.data, chromaPlane.bytesPerRow, chromaWidth,
                                chromaHeight};
    const kernels::YCbCrCoefficients coefficients = coefficientsOf(matrix);
    const kernels::Table& table = kernels::active();

    // The lights in Y'CbCr at the aurora's size, then their planes scaled up over the card with
    // the pill laid over them on the way.
    const PillYCbCr* pill = messagePill420v(message, matrix);
    std::optional<kernels::ByteOverlay> lumaPill;
    std::optional<kernels::ByteOverlay> chromaPill;
    if (pill != nullptr) {
        lumaPill = lumaOverlayOf(*pill);
        chromaPill = chromaOverlayOf(*pill);
    }
    const std::int64_t w = width / 4;
    const std::int64_t h = height / 4;
    // The size is tested here because this path paints into plain vectors and has no
    // Bitmap::create to refuse an empty surface.
    if (w > 0 && h > 0 && !faults.noAuroraSurface) {
        const auto samples = static_cast<std::size_t>(w * h);
        // The chroma has a pair for each aurora pixel, not one for each 2 x 2 block: 320 x 180
        // takes 57600 luma and 115200 chroma bytes. Luma is then scaled up by four and chroma by
        // two. The two vectors change size together, so testing one is enough.
        if (auroraLuma.size() != samples) {
            auroraLuma.assign(samples, 0);
            auroraChroma.assign(2 * samples, 0);
        }
        placeLights(seconds);
        const auto lumaRow = static_cast<std::size_t>(w);
        table.paintAuroraYCbCr(kernels::Plane{auroraLuma.data(), lumaRow, w, h},
                               kernels::Plane{auroraChroma.data(), 2 * lumaRow, w, h},
                               colour8(kGround), lights.data(), lights.size(), coefficients,
                               auroraScratch.data());
        // This pass and the next use the same upscaleScratch, so they have to run one after the
        // other.
        table.upscalePlane(kernels::ConstPlane{auroraLuma.data(), lumaRow, w, h}, luma, 1,
                           lumaPill ? &*lumaPill : nullptr, upscaleScratch.data());
        table.upscalePlane(kernels::ConstPlane{auroraChroma.data(), 2 * lumaRow, w, h}, chroma, 2,
                           chromaPill ? &*chromaPill : nullptr, upscaleScratch.data());
    } else if (pill != nullptr) {
        // No aurora: the pill over whatever the buffer holds.
        kernels::compositeBytes(*lumaPill, luma);
        // The byte compositor needs the row width in bytes, so the pairs are doubled to match the
        // overlay.
        kernels::compositeBytes(*chromaPill, kernels::Plane{chroma.data, chroma.bytesPerRow,
                                                            2 * chroma.width, chroma.height});
    }

    // Drawn after the pill in both branches, since either would otherwise cover it.
    if (pill != nullptr) {
        drawDot420v(*pill, colour8(palette[0]), dotRadius(message, seconds), coefficients, luma,
                    chroma);
    }
    buffer.unlockBaseAddress(0);
    return true;
}

namespace {

// The pill's pixels at card positions as premultiplied B, G, R, A (zero outside it), and their
// video-range samples under the matrix, which carry the offsets in proportion to alpha.
class PillSamples {
  public:
    struct Premultiplied {
        double b, g, r, a;
    };

    // Keeps a reference to the image, which must outlive this object.
    PillSamples(const Image& image, std::int64_t left, std::int64_t top, LumaWeights weights)
        : image_(image), left_(left), top_(top), weights_(weights) {}

    Premultiplied at(std::int64_t x, std::int64_t y) const {
        const std::int64_t px = x - left_;
        const std::int64_t py = y - top_;
        // Positions outside the pill count as transparent, so a chroma block that straddles its
        // edge needs no special case.
        if (px < 0 || py < 0 || px >= image_.width() || py >= image_.height()) {
            return Premultiplied{0, 0, 0, 0};
        }
        const std::uint8_t* p = image_.row(py) + 4 * px;
        return Premultiplied{static_cast<double>(p[0]), static_cast<double>(p[1]),
                             static_cast<double>(p[2]), static_cast<double>(p[3])};
    }
    // The offset of 16 is scaled by alpha, so a transparent pixel gives 0 and not 16. Opaque white
    // gives 16 + 219 = 235; a pixel with all four bytes at 217 gives about 200, which is 235 * 217
    // / 255.
    double luma(const Premultiplied& p) const { return 16.0 * p.a / 255 + 219.0 / 255 * y(p); }
    // A grey pixel has b equal to y, which leaves 128 scaled by alpha. Opaque pure blue gives 128
    // + 112 = 240, the top of the range.
    double cb(const Premultiplied& p) const {
        return 128.0 * p.a / 255 + 224.0 / 255 * (p.b - y(p)) / (2 * (1 - weights_.kb));
    }
    double cr(const Premultiplied& p) const {
        return 128.0 * p.a / 255 + 224.0 / 255 * (p.r - y(p)) / (2 * (1 - weights_.kr));
    }

  private:
    // The three weights add up to 1, so a grey keeps its value.
    double y(const Premultiplied& p) const {
        return weights_.kr * p.r + (1.0 - weights_.kr - weights_.kb) * p.g + weights_.kb * p.b;
    }

    const Image& image_;
    const std::int64_t left_;
    const std::int64_t top_;
    const LumaWeights weights_;
};

// Premultiplied luma and its inverse alpha for each pixel the pill covers.
void fillLuma(PillYCbCr& prepared, const PillSamples& samples) {
    // The position and size in prepared must be set before this runs, as they decide which pixels
    // are read.
    const auto lumaSamples = static_cast<std::size_t>(prepared.lumaWidth * prepared.lumaHeight);
    prepared.luma.resize(lumaSamples);
    prepared.lumaInverse.resize(lumaSamples);
    for (std::int64_t y = 0; y < prepared.lumaHeight; ++y) {
        for (std::int64_t x = 0; x < prepared.lumaWidth; ++x) {
            const PillSamples::Premultiplied p =
                samples.at(prepared.lumaX + x, prepared.lumaTop + y);
            const auto i = static_cast<std::size_t>(y * prepared.lumaWidth + x);
            prepared.luma[i] = byteOf(samples.luma(p));
            prepared.lumaInverse[i] = byteOf(255 - p.a);
        }
    }
}

// The mean premultiplied Cb Cr and the inverse of the mean alpha of each 2 x 2 block.
void fillChroma(PillYCbCr& prepared, const PillSamples& samples) {
    // Needs the chroma position and size in prepared. Two bytes are stored for each block, in the
    // order Cb, Cr.
    const auto chromaBytes =
        static_cast<std::size_t>(2 * prepared.chromaWidth * prepared.chromaHeight);
    prepared.chroma.resize(chromaBytes);
    prepared.chromaInverse.resize(chromaBytes);
    for (std::int64_t by = 0; by < prepared.chromaHeight; ++by) {
        for (std::int64_t bx = 0; bx < prepared.chromaWidth; ++bx) {
            double cb = 0;
            double cr = 0;
            double alpha = 0;
            for (std::int64_t j = 0; j < 2; ++j) {
                for (std::int64_t i = 0; i < 2; ++i) {
                    // Blocks are counted from the card's corner, not the pill's, so they line up
                    // with the chroma samples of the buffer even when the pill starts at an odd
                    // pixel.
                    const PillSamples::Premultiplied p = samples.at(
                        2 * (prepared.chromaX + bx) + i, 2 * (prepared.chromaTop + by) + j);
                    cb += samples.cb(p);
                    cr += samples.cr(p);
                    alpha += p.a;
                }
            }
            const auto at = static_cast<std::size_t>(2 * (by * prepared.chromaWidth + bx));
            // Divides by 4 even when some pixels lie outside the pill, so a block fades with its
            // cover. With two opaque pixels and two outside, the mean alpha is 127.5 and the
            // inverse is stored as 128.
            prepared.chroma[at] = byteOf(cb / 4);
            prepared.chroma[at + 1] = byteOf(cr / 4);
            prepared.chromaInverse[at] = byteOf(255 - alpha / 4);
            // Stored twice so that the Cb and Cr bytes each find their inverse alpha at their own
            // index.
            prepared.chromaInverse[at + 1] = prepared.chromaInverse[at];
        }
    }
}

}  // namespace

// Keeps one prepared pill for each message, for the matrix last asked for. Another matrix converts
// the cached BGRA picture again and overwrites the entry, so a pointer handed out earlier then
// shows the new samples.
const PillYCbCr* Placeholder::messagePill420v(Message message, host::media::YCbCrMatrix matrix) {
    if (auto cached = pills420v.find(message);
        cached != pills420v.end() && cached->second.matrix == matrix) {
        return &cached->second;
    }
    const std::optional<Pill> pill = messagePill(message);
    if (!pill) {
        return nullptr;
    }
    const Image& image = pill->image;
    PillYCbCr prepared{};
    prepared.matrix = matrix;
    prepared.lumaX = static_cast<std::int64_t>(pill->frame.x);
    prepared.lumaTop = height - static_cast<std::int64_t>(pill->frame.y) - image.height();
    prepared.lumaWidth = image.width();
    prepared.lumaHeight = image.height();
    // The 2 x 2 blocks of the card that the pill touches; pixels of a block outside the pill are
    // transparent.
    const auto floorHalf = [](std::int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); };
    // Plain division rounds towards zero, which would miss a block when a pill wider than the card
    // starts left of it: for -3 it gives -1, while the pixel lies in block -2.
    prepared.chromaX = floorHalf(prepared.lumaX);
    prepared.chromaTop = floorHalf(prepared.lumaTop);
    // Adding 1 rounds the far edge up to a whole block. A pill at 442 with width 397 ends at 839,
    // so the blocks run from 221 to 420, which makes 199, and the last one has a column outside
    // the pill.
    prepared.chromaWidth = floorHalf(prepared.lumaX + image.width() + 1) - prepared.chromaX;
    prepared.chromaHeight = floorHalf(prepared.lumaTop + image.height() + 1) - prepared.chromaTop;

    const PillSamples samples(image, prepared.lumaX, prepared.lumaTop, weightsOf(matrix));
    fillLuma(prepared, samples);
    fillChroma(prepared, samples);
    // A plain emplace would leave an entry made for another matrix in place.
    pills420v.insert_or_assign(message, std::move(prepared));
    // Looked up again because the local copy has been moved from and the caller needs the address
    // of the stored one.
    return &pills420v.find(message)->second;
}

}  // namespace placeholder
