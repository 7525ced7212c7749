#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "placeholder/Placeholder.h"

namespace placeholder {

// The renderer's caches, for tests that show what was made and kept. In the renderer's
// namespace: the renderer names it as its friend.
struct PlaceholderProbe {
    static std::size_t pillCount(const Placeholder& p) { return p.pills.size(); }
    static const std::optional<Bitmap>& auroraContext(const Placeholder& p) {
        return p.auroraContext;
    }
    static const host::media::PixelBufferPoolRef& pool(const Placeholder& p) { return p.pool; }
};

}  // namespace placeholder

namespace testsupport {

// One rendered card, read by pixel with rows counted from the top.
class Card {
  public:
    explicit Card(host::media::PixelBufferRef buffer) : buffer_(std::move(buffer)) {}

    bool valid() const { return buffer_ != nullptr; }
    const host::media::PixelBufferRef& buffer() const { return buffer_; }
    std::int64_t width() const { return buffer_->width(); }
    std::int64_t height() const { return buffer_->height(); }

    // B, G, R, A.
    std::array<int, 4> at(std::int64_t x, std::int64_t rowFromTop) const {
        const std::uint8_t* p =
            buffer_->baseAddress() + rowFromTop * buffer_->bytesPerRow() + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }

    bool sameRow(const Card& other, std::int64_t row) const {
        return std::equal(buffer_->baseAddress() + row * buffer_->bytesPerRow(),
                          buffer_->baseAddress() + row * buffer_->bytesPerRow() + 4 * width(),
                          other.buffer_->baseAddress() + row * other.buffer_->bytesPerRow());
    }

  private:
    host::media::PixelBufferRef buffer_;
};

// 8-bit B, G, R, A of an opaque colour.
inline std::array<int, 4> bgra(const placeholder::Colour& c) {
    auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
    return {byte(c.blue), byte(c.green), byte(c.red), 255};
}

}  // namespace testsupport
