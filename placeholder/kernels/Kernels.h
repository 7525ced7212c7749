#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The per-frame pixel work of the card, on 8-bit premultiplied BGRA memory. Each operation has
// a reference version (plain per-pixel code) and fast versions for the processor; a fast
// version gives the same bytes as the reference, which tests check.
namespace placeholder::kernels {

// An 8-bit opaque colour, in the order of the bytes in memory.
struct Colour8 {
    std::uint8_t blue;
    std::uint8_t green;
    std::uint8_t red;
};

// One light of the aurora in the surface's drawing coordinates (origin at the bottom-left
// corner, y upwards, one unit per pixel). Its alpha falls linearly from 0.8 at the centre to 0
// at the radius, and nothing is drawn beyond.
struct Light {
    float centreX;
    float centreY;
    float radius;
    Colour8 colour;
};

// Memory with rows from the top of the picture to the bottom.
struct Pixels {
    std::uint8_t* data;
    std::size_t bytesPerRow;
    std::int64_t width;
    std::int64_t height;
};

struct ConstPixels {
    const std::uint8_t* data;
    std::size_t bytesPerRow;
    std::int64_t width;
    std::int64_t height;
};

struct Table {
    const char* name;

    // Fills the surface with the opaque ground colour, then lays each light over it in order,
    // source-over. scratch holds auroraScratchWords(width) values.
    void (*paintAurora)(Pixels surface, Colour8 ground, const Light* lights, std::size_t count,
                        std::uint16_t* scratch);

    // Scales source over the whole of destination, bilinear, with the edge pixels extended, and
    // writes destination rows fromRow to toRow - 1 of it (counted from the top).
    // scratch holds upscaleScratchWords(destination width) words.
    void (*upscale)(ConstPixels source, Pixels destination, std::int64_t fromRow,
                    std::int64_t toRow, std::uint32_t* scratch);

    // Lays source over destination with its top-left pixel at (x, top), source-over, clipped
    // to the destination.
    void (*compositeOver)(ConstPixels source, Pixels destination, std::int64_t x, std::int64_t top);
};

std::size_t auroraScratchWords(std::int64_t width);
std::size_t upscaleScratchWords(std::int64_t destinationWidth);

// The reference versions.
const Table& reference();

// The fastest versions for this processor, chosen once.
const Table& active();

// Every version that this processor can run, the reference first.
std::span<const Table* const> available();

// Fills the disc of the radius around (centreX, centreYFromTop), in pixels from the top-left
// corner, with an opaque colour, its edge anti-aliased by the share of each pixel it covers.
void fillDisc(Pixels destination, double centreX, double centreYFromTop, double radius,
              Colour8 colour);

}  // namespace placeholder::kernels
