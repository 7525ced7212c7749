#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/media/PixelBuffer.h"
#include "host/media/PixelBufferPool.h"
#include "host/media/YCbCrMatrix.h"
#include "placeholder/Bitmap.h"
#include "placeholder/kernels/Kernels.h"

namespace placeholder {

// What the card's pill says.
enum class Message {
    switching,  // "Switching camera…", with a pulsing status dot
    openApp,    // "Open Travenly Cam to start your video", with a steady dot
};

// The text on the message's pill, UTF-8.
std::string_view messageText(Message message);

// An sRGB colour, components from 0 to 1.
struct Colour {
    double red;
    double green;
    double blue;
};

// The colours of the card's lights, in drawing order; the first also colours the status dot.
extern const std::vector<Colour> cardPalette;

// A rectangle in card coordinates: origin at the bottom-left corner, y upwards, in pixels.
struct Rect {
    double x;
    double y;
    double width;
    double height;
};

// A rendered message pill and its place on the card.
struct Pill {
    Image image;
    Rect frame;
};

// A pill prepared for laying over 4:2:0 planes: premultiplied luma and its inverse alphas per
// pixel, and for each 2 x 2 block of the card that the pill touches the mean premultiplied Cb
// Cr and the inverse of the block's mean alpha (twice, one per byte of the pair).
struct PillYCbCr {
    host::media::YCbCrMatrix matrix;
    std::int64_t lumaX;  // card column of the first luma sample
    std::int64_t lumaTop;
    std::int64_t lumaWidth;
    std::int64_t lumaHeight;
    std::int64_t chromaX;  // chroma sample column of the first pair
    std::int64_t chromaTop;
    std::int64_t chromaWidth;  // in pairs
    std::int64_t chromaHeight;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> lumaInverse;
    std::vector<std::uint8_t> chroma;
    std::vector<std::uint8_t> chromaInverse;
};

// Renders the placeholder card that consumers see while the companion app sends nothing: drifting
// colour lights on a warm ground, a message pill and a status dot, into pooled BGRA buffers, or
// straight into pooled 420v buffers for consumers that read that.
//
// No lock: every operation runs on the device queue (makeFrame fills the caches).
class Placeholder {
  public:
    // Ways to take resources away from a renderer, so that the paths without them can be shown.
    struct Faults {
        bool noPoolBuffers = false;    // the pool hands out no buffer
        bool noAuroraSurface = false;  // the aurora surface cannot be made
        bool noPillSurface = false;    // no pill surface can be made
    };

    // None when the palette is empty or the pool or the colour space cannot be made.
    static std::unique_ptr<Placeholder> create(std::int64_t width, std::int64_t height,
                                               std::vector<Colour> palette);
    static std::unique_ptr<Placeholder> create(std::int64_t width, std::int64_t height,
                                               std::vector<Colour> palette, Faults faults);

    Placeholder(const Placeholder&) = delete;
    Placeholder& operator=(const Placeholder&) = delete;

    // One card for the message at the time in seconds since the placeholder began to show, in a
    // new buffer that the caller owns; none when no buffer can be had or drawn on.
    // Runs on the device queue.
    host::media::PixelBufferRef makeFrame(Message message, double seconds);

    // The same card as a 420v buffer (8-bit 4:2:0, video range) in the matrix, drawn without
    // a BGRA frame: the lights are converted at the aurora's quarter size and their planes
    // scaled up, and the pill and dot are laid over in Y'CbCr. It matches makeFrame's card
    // converted to 420v within a level or two. None when no buffer can be had.
    // Runs on the device queue.
    host::media::PixelBufferRef makeFrame420v(Message message, double seconds,
                                              host::media::YCbCrMatrix matrix);

    // The two cards drawn into a buffer the caller provides (one the host lends, so that the
    // card is drawn straight into the memory consumers read): BGRA for drawFrame, 420v for
    // drawFrame420v, at the card's size, with planes that hold every row. False, with nothing
    // drawn, for any other buffer. Run on the device queue.
    bool drawFrame(host::media::PixelBuffer& buffer, Message message, double seconds);
    bool drawFrame420v(host::media::PixelBuffer& buffer, Message message, double seconds,
                       host::media::YCbCrMatrix matrix);

    // The pill of the message prepared for the matrix's planes, made on first use and kept
    // (made again only for another matrix); none without a pill. Runs on the device queue.
    const PillYCbCr* messagePill420v(Message message, host::media::YCbCrMatrix matrix);

    // The background at a quarter of the card's width and height, or none when its surface
    // cannot be made. Runs on the device queue.
    std::optional<Image> renderAurora(double seconds);

    // The pill of the message, rendered on first use and cached; none when it cannot be
    // rendered (nothing is cached then). Runs on the device queue.
    std::optional<Pill> messagePill(Message message);

    // The steps of makeFrame on memory of the card's size, rows top to bottom; also timed one
    // by one. drawBackground draws card rows fromRow to toRow - 1, counted from the top, with
    // the pill, if given, laid over them on the way (drawPill is for a card with no aurora).
    // Run on the device queue.
    void drawBackground(const Image& aurora, std::uint8_t* card, std::size_t bytesPerRow,
                        std::int64_t fromRow, std::int64_t toRow, const Pill* pill);
    void drawPill(const Pill& pill, std::uint8_t* card, std::size_t bytesPerRow);
    void drawStatusDot(const Pill& pill, Message message, double seconds, std::uint8_t* card,
                       std::size_t bytesPerRow);

  private:
    friend struct PlaceholderProbe;

    // Places the lights of the aurora at the time into `lights`. Runs on the device queue.
    void placeLights(double seconds);

    Placeholder(std::int64_t width, std::int64_t height, std::vector<Colour> palette,
                host::media::PixelBufferPoolRef pool, ColourSpace srgb, Faults faults);

    // Fixed after construction.
    std::int64_t width;
    std::int64_t height;
    std::vector<Colour> palette;
    host::media::PixelBufferPoolRef pool;
    ColourSpace srgb;

    // Used only on the device queue.
    std::unordered_map<Message, Pill> pills;
    std::optional<Bitmap> auroraContext;

    // Scratch of the per-frame kernels, sized at construction and reused. Used only on the
    // device queue.
    std::vector<kernels::Light> lights;
    std::vector<std::uint16_t> auroraScratch;
    std::vector<std::uint32_t> upscaleScratch;

    // The 420v card's resources, made on its first frame. Used only on the device queue.
    host::media::PixelBufferPoolRef pool420v;
    std::unordered_map<Message, PillYCbCr> pills420v;
    std::vector<std::uint8_t> auroraLuma;    // the aurora's luma, tightly packed
    std::vector<std::uint8_t> auroraChroma;  // one Cb Cr pair per aurora pixel

    // Fixed after construction.
    Faults faults;
};

}  // namespace placeholder
