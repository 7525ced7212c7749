#include "placeholder/Placeholder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "placeholder/GraphicsHandles.h"
#include "placeholder/Text.h"

namespace placeholder {

const std::vector<Colour> cardPalette = {
    {1.0, 0.42, 0.62}, {1.0, 0.71, 0.28}, {0.31, 0.82, 0.77}, {0.49, 0.51, 0.99}, {1.0, 0.88, 0.4},
};

namespace {

// The aurora: a warm ground, and lights that trace Lissajous paths around the middle.
constexpr Colour kGround{1.0, 0.97, 0.94};
constexpr double kPhaseStep = 1.7;             // radians between successive lights
constexpr double kBaseSpeed = 0.25;            // radians per second of light 0
constexpr double kSpeedStep = 0.05;            // radians per second added per light
constexpr double kHorizontalFrequency = 1.3;   // of the phase, for the horizontal motion
constexpr double kHorizontalAmplitude = 0.38;  // of the surface width
constexpr double kVerticalAmplitude = 0.35;    // of the surface height
constexpr double kCentre = 0.5;
constexpr double kLightRadius = 0.75;  // of the surface height

// The pill: a capsule 72 high, 90 above the card's lower edge, text 64 from its left edge.
constexpr double kPillHeight = 72;
constexpr double kPillLowerEdge = 90;
constexpr double kTextStart = 64;
constexpr double kPillPadding = 56 + 40;
constexpr double kPillFillAlpha = 0.85;
constexpr Colour kTextColour{0.24, 0.2, 0.54};

// The status dot on the pill's left end.
constexpr double kDotRadius = 9;
constexpr double kDotSwing = 3;
constexpr double kDotCyclesPerSecond = 0.8;
constexpr double kDotInset = 4;

std::uint8_t component8(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

kernels::Colour8 colour8(const Colour& c) {
    return kernels::Colour8{component8(c.blue), component8(c.green), component8(c.red)};
}

}  // namespace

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
    if (palette.empty()) {
        return nullptr;
    }
    host::PixelBufferAttributes attributes;
    attributes.pixelFormat = host::pixelformat::bgra;
    attributes.width = width;
    attributes.height = height;
    attributes.surfaceBacked = true;
    if (faults.noPoolBuffers) {
        attributes.maximumBufferCount = 0;
    }
    host::OSStatus status = host::status::ok;
    host::PixelBufferPoolRef pool = host::PixelBufferPool::create(attributes, &status);
    if (status != host::status::ok || !pool) {
        return nullptr;
    }
    std::optional<ColourSpace> srgb = ColourSpace::srgb();
    if (!srgb) {
        return nullptr;
    }
    return std::unique_ptr<Placeholder>(
        new Placeholder(width, height, std::move(palette), std::move(pool), *srgb, faults));
}

Placeholder::Placeholder(std::int64_t width, std::int64_t height, std::vector<Colour> palette,
                         host::PixelBufferPoolRef pool, ColourSpace srgb, Faults faults)
    : width(width),
      height(height),
      palette(std::move(palette)),
      pool(std::move(pool)),
      srgb(srgb),
      lights(this->palette.size()),
      auroraScratch(kernels::auroraScratchWords(width / 4)),
      upscaleScratch(kernels::upscaleScratchWords(width)),
      faults(faults) {}

host::PixelBufferRef Placeholder::makeFrame(Message message, double seconds) {
    host::OSStatus status = host::status::ok;
    host::PixelBufferRef buffer = pool->createPixelBuffer(&status);
    if (status != host::status::ok || !buffer) {
        return nullptr;
    }
    buffer->lockBaseAddress(0);
    std::uint8_t* card = buffer->baseAddress();
    const std::size_t bytesPerRow = buffer->bytesPerRow();
    if (card == nullptr || buffer->width() != width || buffer->height() != height ||
        bytesPerRow < static_cast<std::size_t>(width) * kBytesPerPixel) {
        buffer->unlockBaseAddress(0);
        return nullptr;
    }
    const std::optional<Image> aurora = renderAurora(seconds);
    const std::optional<Pill> pill = messagePill(message);
    // The rows under the pill get their background last, and the pill and dot right after,
    // while those rows are still in the cache.
    std::int64_t pillTop = height;
    std::int64_t pillBottom = height;
    if (pill) {
        pillBottom =
            std::clamp<std::int64_t>(height - static_cast<std::int64_t>(pill->frame.y), 0, height);
        pillTop = std::clamp<std::int64_t>(
            pillBottom - static_cast<std::int64_t>(pill->frame.height), 0, pillBottom);
    }
    if (aurora) {
        drawBackground(*aurora, card, bytesPerRow, 0, pillTop);
        drawBackground(*aurora, card, bytesPerRow, pillBottom, height);
        drawBackground(*aurora, card, bytesPerRow, pillTop, pillBottom);
    }
    if (pill) {
        drawPill(*pill, card, bytesPerRow);
        drawStatusDot(*pill, message, seconds, card, bytesPerRow);
    }
    buffer->unlockBaseAddress(0);
    return buffer;
}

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
    std::uint8_t* pixels = auroraContext->pixelsForDrawing();
    if (pixels == nullptr) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const double index = static_cast<double>(i);
        const double phase = kPhaseStep * index + seconds * (kSpeedStep * index + kBaseSpeed);
        const double x =
            (std::sin(kHorizontalFrequency * phase) * kHorizontalAmplitude + kCentre) * w;
        const double y = (std::cos(phase) * kVerticalAmplitude + kCentre) * h;
        lights[i] = kernels::Light{static_cast<float>(x), static_cast<float>(y),
                                   static_cast<float>(kLightRadius * h), colour8(palette[i])};
    }
    kernels::active().paintAurora(kernels::Pixels{pixels, auroraContext->bytesPerRow(), w, h},
                                  colour8(kGround), lights.data(), lights.size(),
                                  auroraScratch.data());
    return auroraContext->snapshot();
}

std::optional<Pill> Placeholder::messagePill(Message message) {
    if (auto cached = pills.find(message); cached != pills.end()) {
        return cached->second;
    }
    const std::optional<TextLine> line = TextLine::layOut(messageText(message));
    if (!line) {
        return std::nullopt;
    }
    const TextBounds bounds = line->bounds();
    const double pillWidth = std::ceil(bounds.width + kPillPadding);
    const auto pixelWidth = static_cast<int>(pillWidth);
    const auto pixelHeight = static_cast<int>(kPillHeight);
    if (faults.noPillSurface) {
        return std::nullopt;
    }
    CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    Cairo cairo(cairo_create(surface.get()));
    // Cairo's y runs downwards; the capsule is symmetric, and the baseline is measured from the
    // top edge below.
    const double radius = kPillHeight / 2;
    cairo_new_sub_path(cairo.get());
    cairo_arc(cairo.get(), pillWidth - radius, radius, radius, -std::numbers::pi / 2,
              std::numbers::pi / 2);
    cairo_arc(cairo.get(), radius, radius, radius, std::numbers::pi / 2, 3 * std::numbers::pi / 2);
    cairo_close_path(cairo.get());
    cairo_set_fill_rule(cairo.get(), CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cairo.get(), 1.0, 1.0, 1.0, kPillFillAlpha);
    cairo_fill(cairo.get());

    const double baselineFromBottom = (kPillHeight - bounds.height) * 0.5 - bounds.minY;
    cairo_set_source_rgba(cairo.get(), kTextColour.red, kTextColour.green, kTextColour.blue, 1.0);
    line->draw(cairo.get(), kTextStart - bounds.minX, kPillHeight - baselineFromBottom);
    cairo_surface_flush(surface.get());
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
    for (int y = 0; y < pixelHeight; ++y) {
        std::memcpy(pixels + static_cast<std::size_t>(y) * bitmap->bytesPerRow(),
                    drawn + static_cast<std::size_t>(y) * drawnStride,
                    static_cast<std::size_t>(pixelWidth) * kBytesPerPixel);
    }
    const Rect frame{std::round((static_cast<double>(width) - pillWidth) * 0.5), kPillLowerEdge,
                     pillWidth, kPillHeight};
    Pill pill{bitmap->snapshot(), frame};
    pills.emplace(message, pill);
    return pill;
}

void Placeholder::drawBackground(const Image& aurora, std::uint8_t* card, std::size_t bytesPerRow,
                                 std::int64_t fromRow, std::int64_t toRow) {
    kernels::active().upscale(
        kernels::ConstPixels{aurora.data(), aurora.bytesPerRow(), aurora.width(), aurora.height()},
        kernels::Pixels{card, bytesPerRow, width, height}, fromRow, toRow, upscaleScratch.data());
}

void Placeholder::drawPill(const Pill& pill, std::uint8_t* card, std::size_t bytesPerRow) {
    // The frame's edges are whole pixels, so the pill is copied pixel for pixel.
    const auto x = static_cast<std::int64_t>(pill.frame.x);
    const auto top = height - static_cast<std::int64_t>(pill.frame.y) -
                     static_cast<std::int64_t>(pill.frame.height);
    kernels::active().compositeOver(
        kernels::ConstPixels{pill.image.data(), pill.image.bytesPerRow(), pill.image.width(),
                             pill.image.height()},
        kernels::Pixels{card, bytesPerRow, width, height}, x, top);
}

void Placeholder::drawStatusDot(const Pill& pill, Message message, double seconds,
                                std::uint8_t* card, std::size_t bytesPerRow) {
    double radius = kDotRadius;
    if (message == Message::switching) {
        radius += kDotSwing * std::sin(2 * seconds * std::numbers::pi * kDotCyclesPerSecond);
    }
    const double centreX = pill.frame.x + pill.frame.height * 0.5 + kDotInset;
    const double centreY = pill.frame.y + pill.frame.height * 0.5;
    kernels::fillDisc(kernels::Pixels{card, bytesPerRow, width, height}, centreX,
                      static_cast<double>(height) - centreY, radius, colour8(palette[0]));
}

}  // namespace placeholder
