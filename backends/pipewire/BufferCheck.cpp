/*
 * Turns a producer's buffer claim into the picture's offset and stride through a chain of checks
 * that ends at the first failure.
 */
#include "backends/pipewire/BufferCheck.h"

namespace backends::pipewire {

std::optional<PictureRows> checkBuffer(const BufferClaim& claim, std::uint32_t width,
                                       std::uint32_t height) {
    if (!claim.mapped || claim.corrupted || width == 0 || height == 0) {
        return std::nullopt;
    }
    // Offset first, so the subtraction cannot wrap: offset 120 in a 100-byte block stops here.
    if (claim.chunkOffset > claim.mappedSize ||
        claim.chunkSize > claim.mappedSize - claim.chunkOffset) {
        return std::nullopt;
    }
    // Must precede the unsigned cast, which would make -1 a huge stride.
    if (claim.chunkStride < 0) {
        return std::nullopt;
    }
    // 64-bit arithmetic throughout: 32-bit sizes cannot overflow it.
    const std::uint64_t rowBytes = std::uint64_t{4} * width;
    const std::uint64_t stride =
        claim.chunkStride == 0 ? rowBytes : static_cast<std::uint64_t>(claim.chunkStride);
    if (stride < rowBytes) {
        return std::nullopt;
    }
    // The last row needs its padding too: 640x480 at stride 2600 takes 1248000 bytes.
    if (claim.chunkSize < stride * height) {
        return std::nullopt;
    }
    return PictureRows{claim.chunkOffset, static_cast<std::size_t>(stride)};
}

}  // namespace backends::pipewire
