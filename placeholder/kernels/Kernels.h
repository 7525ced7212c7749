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

// A plane of 8-bit samples with rows from the top of the picture to the bottom. A sample is
// one byte (luma) or two (a Cb Cr pair); width counts samples.
struct Plane {
    std::uint8_t* data;
    std::size_t bytesPerRow;
    std::int64_t width;
    std::int64_t height;
};

struct ConstPlane {
    const std::uint8_t* data;
    std::size_t bytesPerRow;
    std::int64_t width;
    std::int64_t height;
};

// Fixed-point RGB to video-range Y'CbCr, the formula of the device's own BGRA to 420v kernels:
// luma = (yB B + yG G + yR R + lumaBias) >> 15 on one pixel; Cb = (cbB B + cbG G + cbR R +
// chromaBias) >> 16 on the sums of four pixels (one pixel counts four times), Cr likewise.
struct YCbCrCoefficients {
    std::int32_t yR, yG, yB, lumaBias;
    std::int32_t cbR, cbG, cbB, crR, crG, crB, chromaBias;
};

// Premultiplied pixels to lay over others, source-over, with the top-left pixel at (x, top),
// clipped to the destination.
struct PixelOverlay {
    ConstPixels source;
    std::int64_t x;
    std::int64_t top;
};

// Premultiplied bytes to lay over a plane: each destination byte is kept in proportion to its
// inverse-alpha byte, d = s + d * inverse / 255, rounded. The source's top-left byte lands at
// byte x of row top; clipped to the destination (widths in bytes).
struct ByteOverlay {
    ConstPlane source;
    ConstPlane inverse;
    std::int64_t x;
    std::int64_t top;
};

struct Table {
    const char* name;

    // Fills the surface with the opaque ground colour, then lays each light over it in order,
    // source-over. scratch holds auroraScratchWords(width, count) values.
    void (*paintAurora)(Pixels surface, Colour8 ground, const Light* lights, std::size_t count,
                        std::uint16_t* scratch);

    // Scales source over the whole of destination, bilinear, with the edge pixels extended, and
    // writes destination rows fromRow to toRow - 1 of it (counted from the top); then lays the
    // overlay, if any, over those rows as compositeOver does. The rows that the overlay covers
    // are finished before they are stored, so that no row of destination is read back.
    // scratch holds upscaleScratchWords(destination width) words.
    void (*upscale)(ConstPixels source, Pixels destination, std::int64_t fromRow,
                    std::int64_t toRow, const PixelOverlay* overlay, std::uint32_t* scratch);

    // Lays source over destination with its top-left pixel at (x, top), source-over, clipped
    // to the destination.
    void (*compositeOver)(ConstPixels source, Pixels destination, std::int64_t x, std::int64_t top);

    // The aurora of paintAurora, converted pixel by pixel: its luma into `luma` and one Cb Cr
    // pair per pixel into `chroma`, both of the surface's size. scratch holds
    // auroraScratchWords(width, count) values.
    void (*paintAuroraYCbCr)(Plane luma, Plane chroma, Colour8 ground, const Light* lights,
                             std::size_t count, const YCbCrCoefficients& coefficients,
                             std::uint16_t* scratch);

    // Scales a plane of sampleBytes-byte samples (1 or 2) over the whole of destination, as
    // upscale does each component: halving steps at exactly 2 or 4 times, else bilinear, edges
    // extended; then lays the overlay, if any, over it. The rows that the overlay covers are
    // finished before they are stored, so that no row of destination is read back.
    // scratch holds upscaleScratchWords(destination width) words.
    void (*upscalePlane)(ConstPlane source, Plane destination, int sampleBytes,
                         const ByteOverlay* overlay, std::uint32_t* scratch);
};

std::size_t auroraScratchWords(std::int64_t width, std::size_t lights);
std::size_t upscaleScratchWords(std::int64_t destinationWidth);

// The reference versions.
const Table& reference();

// The fastest versions for this processor, chosen once.
const Table& active();

// Every version that this processor can run, the reference first.
std::span<const Table* const> available();

// Lays the overlay over destination bytes (widths in bytes), where nothing is scaled under it.
void compositeBytes(const ByteOverlay& overlay, Plane destination);

// fillDisc on the planes of a 4:2:0 picture: each luma sample as fillDisc would lay the colour
// over a pixel; each chroma sample with the mean coverage of its 2 x 2 pixels.
void fillDiscYCbCr(Plane luma, Plane chroma, double centreX, double centreYFromTop, double radius,
                   std::uint8_t colourLuma, std::uint8_t colourCb, std::uint8_t colourCr);

// Fills the disc of the radius around (centreX, centreYFromTop), in pixels from the top-left
// corner, with an opaque colour, its edge anti-aliased by the share of each pixel it covers.
void fillDisc(Pixels destination, double centreX, double centreYFromTop, double radius,
              Colour8 colour);

}  // namespace placeholder::kernels
