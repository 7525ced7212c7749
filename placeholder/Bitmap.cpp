/*
 * Hands out zeroed pixel memory for drawing surfaces and lets images share it by reference count.
 * A snapshot copies the pointer alone; the next request for memory to draw on sees the second
 * owner and moves the surface to a duplicate first.
 */
#include "placeholder/Bitmap.h"

#include <cstring>
#include <new>

namespace placeholder {
namespace {

// Owned pixel memory, or none when the heap has none: the frame path reports, never throws.
std::shared_ptr<std::uint8_t[]> allocatePixels(std::size_t bytes) {
    return std::shared_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]());
}

}  // namespace

std::optional<ColourSpace> ColourSpace::srgb() {
    return ColourSpace{"sRGB"};
}

std::optional<Bitmap> Bitmap::create(std::int64_t width, std::int64_t height) {
    // Surfaces above this size are refused rather than attempted.
    constexpr std::int64_t kMaximumSide = 1 << 15;
    if (width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide) {
        return std::nullopt;
    }
    // Rounds the row up to a multiple of 64 bytes: a width of 100 needs 400 bytes and gets a
    // stride of 448.
    const std::size_t bytesPerRow =
        (static_cast<std::size_t>(width) * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment *
        kRowAlignment;
    auto pixels = allocatePixels(bytesPerRow * static_cast<std::size_t>(height));
    if (!pixels) {
        return std::nullopt;
    }
    return Bitmap(std::move(pixels), width, height, bytesPerRow);
}

Bitmap::Bitmap(std::shared_ptr<std::uint8_t[]> pixels, std::int64_t width, std::int64_t height,
               std::size_t bytesPerRow)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {}

std::uint8_t* Bitmap::pixelsForDrawing() {
    // A pointer fetched before a snapshot still addresses the shared memory, so ask again after
    // taking one, or the image changes with the drawing.
    if (pixels_.use_count() > 1) {
        auto copy = allocatePixels(byteSize());
        if (!copy) {
            return nullptr;
        }
        std::memcpy(copy.get(), pixels_.get(), byteSize());
        pixels_ = std::move(copy);
    }
    return pixels_.get();
}

Image Bitmap::snapshot() const {
    return Image(pixels_, width_, height_, bytesPerRow_);
}

}  // namespace placeholder
