#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace placeholder {

// The colour space of every bitmap and colour of the card. The drawing code keeps no colour
// management of its own: all values are sRGB-encoded 8-bit components, blended as they are.
// So the space is a fixed description; it is made like the other resources of the card so
// that a renderer without it cannot be built. Fixed after construction.
struct ColourSpace {
    const char* name;

    // The sRGB space; none if it cannot be had.
    static std::optional<ColourSpace> srgb();
};

// Pixels of every card bitmap: 4 bytes each, in memory order B, G, R, A, colour premultiplied
// by alpha; rows from the top of the picture to the bottom.
constexpr std::size_t kBytesPerPixel = 4;

// Row stride of drawing surfaces: a whole number of cache lines.
constexpr std::size_t kRowAlignment = 64;

// A read-only picture. It shares its memory with the surface it was taken from until that
// surface is drawn on again, which then moves to memory of its own (copy on write), so an
// image never changes. Copies share the pixels.
class Image {
  public:
    Image(std::shared_ptr<const std::uint8_t[]> pixels, std::int64_t width, std::int64_t height,
          std::size_t bytesPerRow)
        : pixels_(std::move(pixels)), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    const std::uint8_t* data() const { return pixels_.get(); }
    const std::uint8_t* row(std::int64_t y) const {
        return pixels_.get() + static_cast<std::size_t>(y) * bytesPerRow_;
    }

  private:
    // Fixed after construction.
    std::shared_ptr<const std::uint8_t[]> pixels_;
    std::int64_t width_;
    std::int64_t height_;
    std::size_t bytesPerRow_;
};

// A drawing surface that allocates and owns its memory, in the card's bitmap format.
// Not thread-safe: its owner draws on it from one queue.
class Bitmap {
  public:
    // A transparent surface; none for a size that is not positive or memory that cannot be had.
    static std::optional<Bitmap> create(std::int64_t width, std::int64_t height);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }

    // Memory to draw on. If an image still shares the current memory, the surface moves to a
    // copy first, so the image keeps what it showed.
    std::uint8_t* pixelsForDrawing();

    // An image of what the surface shows now.
    Image snapshot() const;

  private:
    Bitmap(std::shared_ptr<std::uint8_t[]> pixels, std::int64_t width, std::int64_t height,
           std::size_t bytesPerRow);

    std::size_t byteSize() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }

    // Fixed after construction.
    std::int64_t width_;
    std::int64_t height_;
    std::size_t bytesPerRow_;
    // Replaced only by a copy on write.
    std::shared_ptr<std::uint8_t[]> pixels_;
};

}  // namespace placeholder
