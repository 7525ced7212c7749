// Construction, failures and the status dot of the placeholder card, on rendered buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TestCard.h"
#include "host/media/PixelFormat.h"

namespace placeholder {
namespace {

using testsupport::bgra;
using testsupport::Card;

// An empty palette and a width or height of zero or less all make create return null, not a card
// that fails later. Callers have to check the result.
TEST(PlaceholderConstruction, FailsWithoutPaletteOrPool) {
    EXPECT_EQ(Placeholder::create(1280, 720, {}), nullptr);
    for (auto [width, height] :
         {std::pair<std::int64_t, std::int64_t>{0, 720}, {1280, 0}, {-4, 8}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        EXPECT_EQ(Placeholder::create(width, height, cardPalette), nullptr);
    }
}

TEST(PlaceholderConstruction, CardPaletteHasTheFiveLightsInOrder) {
    ASSERT_EQ(cardPalette.size(), 5u);
    // In the order blue, green, red, alpha. The status dot is drawn in this first colour, and its
    // green of 107 is what DotProbe goes by.
    EXPECT_EQ(bgra(cardPalette[0]), (std::array<int, 4>{158, 107, 255, 255}));
    EXPECT_EQ(bgra(cardPalette[4]), (std::array<int, 4>{102, 224, 255, 255}));
}

TEST(PlaceholderFrame, IsABgraBufferOfTheCardsSize) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    ASSERT_NE(placeholder, nullptr);
    Card card(placeholder->makeFrame(Message::openApp, 0));
    ASSERT_TRUE(card.valid());
    EXPECT_EQ(card.buffer()->pixelFormat(), host::media::pixelformat::bgra);
    EXPECT_EQ(card.width(), 1280);
    EXPECT_EQ(card.height(), 720);
    // The frame is handed over unlocked, so whoever takes it has to lock it before touching its
    // bytes.
    EXPECT_FALSE(card.buffer()->isLocked());
}

TEST(PlaceholderFrame, SameTimeGivesTheSameCard) {
    auto first = Placeholder::create(1280, 720, cardPalette);
    auto second = Placeholder::create(1280, 720, cardPalette);
    for (Message message : {Message::openApp, Message::switching}) {
        SCOPED_TRACE(std::string(messageText(message)));
        Card a(first->makeFrame(message, 2.5));
        // A renderer may keep things from one frame to the next, but the picture may depend on the
        // message and the time only. The third card, from a renderer that has drawn nothing else,
        // checks the same from the other side.
        first->makeFrame(message, 7.0);  // another time in between changes nothing
        Card b(first->makeFrame(message, 2.5));
        Card c(second->makeFrame(message, 2.5));
        for (std::int64_t row = 0; row < 720; ++row) {
            ASSERT_TRUE(a.sameRow(b, row)) << "row " << row;
            ASSERT_TRUE(a.sameRow(c, row)) << "row " << row;
        }
    }
}

TEST(PlaceholderFrame, NoPoolBufferMeansNoFrameAndNothingDrawn) {
    Placeholder::Faults faults;
    faults.noPoolBuffers = true;
    auto placeholder = Placeholder::create(1280, 720, cardPalette, faults);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->makeFrame(Message::switching, 0), nullptr);
    // With no buffer to draw into, neither the pill nor the aurora's context may have been made
    // along the way.
    EXPECT_EQ(PlaceholderProbe::pillCount(*placeholder), 0u);
    EXPECT_FALSE(PlaceholderProbe::auroraContext(*placeholder).has_value());
}

// Where the dot is drawn: its centre 40 pixels right of the pill's left edge, on row 594.
struct DotProbe {
    std::int64_t centreX;
    // Counted from the top, 126 rows above the lower edge of a card 720 high. The probe does not
    // fit cards of other heights.
    std::int64_t centreRow = 594;

    // Pixels along the dot's middle row, and down its middle column, that are mostly dot: the
    // dot's green (107) is far below the white pill's (above 216).
    static bool mostlyDot(const std::array<int, 4>& p) { return p[1] < 162; }

    // Counts over 40 pixels, more than the widest dot of 24, so the count is the dot's diameter:
    // 18 for a radius of 9. The limit of 162 lies halfway between 107 and 216, so an edge pixel
    // counts when the dot covers about half of it or more.
    std::int64_t widthOn(const Card& card) const {
        std::int64_t count = 0;
        for (std::int64_t x = centreX - 20; x < centreX + 20; ++x) {
            count += mostlyDot(card.at(x, centreRow)) ? 1 : 0;
        }
        return count;
    }
    std::int64_t heightOn(const Card& card) const {
        std::int64_t count = 0;
        for (std::int64_t row = centreRow - 20; row < centreRow + 20; ++row) {
            count += mostlyDot(card.at(centreX, row)) ? 1 : 0;
        }
        return count;
    }
};

// The pill has to exist, as the optional is read without a check: do not call this for a
// placeholder made with noPillSurface. The pill's left edge loses its fraction before the 40 is
// added.
DotProbe dotOf(Placeholder& placeholder, Message message) {
    const std::optional<Pill> pill = placeholder.messagePill(message);
    return DotProbe{static_cast<std::int64_t>(pill->frame.x) + 40};
}

TEST(PlaceholderStatusDot, SitsOnThePillsLeftEndInThePaletteColour) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    for (Message message : {Message::openApp, Message::switching}) {
        SCOPED_TRACE(std::string(messageText(message)));
        Card card(placeholder->makeFrame(message, 0));
        const DotProbe dot = dotOf(*placeholder, message);
        // The centre is a pixel corner: the four pixels around it are wholly dot.
        for (auto [dx, dy] : {std::pair{-1, -1}, {0, -1}, {-1, 0}, {0, 0}}) {
            EXPECT_EQ(card.at(dot.centreX + dx, dot.centreRow + dy), bgra(cardPalette[0]));
        }
        // Symmetric about the centre: 9 pixels each way on the middle row and column.
        for (int side : {-1, 1}) {
            // The centre lies between two pixels, so nine pixels to the left begin at centreX - 9
            // and nine to the right end at centreX + 8. One step further out, at -10 and +9, must
            // be pill again.
            const std::int64_t inner = side < 0 ? dot.centreX - 9 : dot.centreX + 8;
            EXPECT_TRUE(DotProbe::mostlyDot(card.at(inner, dot.centreRow)));
            EXPECT_FALSE(DotProbe::mostlyDot(card.at(inner + side, dot.centreRow)));
        }
    }
}

TEST(PlaceholderStatusDot, PulsesWhileSwitchingAndStaysSteadyForOpenApp) {
    struct Case {
        Message message;
        double seconds;
        std::int64_t radius;
    };
    // The radius swings by 3 around 9 with a period of 1.25 seconds: 12 after a quarter (0.3125),
    // 9 at the half, 6 after three quarters (0.9375) and 9 again at the end. For openApp the same
    // times must leave it at 9.
    const Case cases[] = {
        {Message::switching, 0, 9},     {Message::switching, 0.3125, 12},
        {Message::switching, 0.625, 9}, {Message::switching, 0.9375, 6},
        {Message::switching, 1.25, 9},  {Message::openApp, 0, 9},
        {Message::openApp, 0.3125, 9},  {Message::openApp, 0.9375, 9},
    };
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(messageText(c.message)) + " at " + std::to_string(c.seconds));
        Card card(placeholder->makeFrame(c.message, c.seconds));
        const DotProbe dot = dotOf(*placeholder, c.message);
        EXPECT_EQ(dot.widthOn(card), 2 * c.radius);
        EXPECT_EQ(dot.heightOn(card), 2 * c.radius);
    }
}

TEST(PlaceholderStatusDot, IsDrawnAtAnyFiniteTime) {
    // Times whose product with an angular speed overflows: the dot and the lights must still be
    // placed, not lost to a sine of infinity.
    const double times[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                            1e300, 1e18};
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    for (const double seconds : times) {
        SCOPED_TRACE(seconds);
        Card card(placeholder->makeFrame(Message::switching, seconds));
        ASSERT_TRUE(card.valid());
        const DotProbe dot = dotOf(*placeholder, Message::switching);
        // The phase at such times is not predicted, only bounded: 12 and 24 are the diameters of
        // the smallest and the largest radius, 6 and 12. A dot lost to a NaN would count 0.
        EXPECT_GE(dot.widthOn(card), 12);
        EXPECT_LE(dot.widthOn(card), 24);
    }
}

TEST(PlaceholderFrame, WithoutAuroraStillCarriesPillAndDot) {
    Placeholder::Faults faults;
    faults.noAuroraSurface = true;
    auto placeholder = Placeholder::create(1280, 720, cardPalette, faults);
    // The missing surface shows as an empty optional and not as a failed frame: makeFrame below
    // still returns a card.
    EXPECT_FALSE(placeholder->renderAurora(0).has_value());
    Card card(placeholder->makeFrame(Message::openApp, 0));
    ASSERT_TRUE(card.valid());
    EXPECT_FALSE(PlaceholderProbe::auroraContext(*placeholder).has_value());
    const DotProbe dot = dotOf(*placeholder, Message::openApp);
    EXPECT_EQ(card.at(dot.centreX, dot.centreRow), bgra(cardPalette[0]));
    // The steady dot's full diameter, twice 9, so the dot is whole and not just right at its
    // centre.
    EXPECT_EQ(dot.widthOn(card), 18);
}

TEST(PlaceholderFrame, WithoutPillCarriesTheAuroraOnly) {
    Placeholder::Faults faults;
    faults.noPillSurface = true;
    auto placeholder = Placeholder::create(1280, 720, cardPalette, faults);
    auto plain = Placeholder::create(1280, 720, cardPalette);
    Card card(placeholder->makeFrame(Message::switching, 1.5));
    ASSERT_TRUE(card.valid());
    EXPECT_FALSE(placeholder->messagePill(Message::switching).has_value());
    EXPECT_EQ(PlaceholderProbe::pillCount(*placeholder), 0u);
    // The background alone, drawn over a frame of the plain renderer, is the same card.
    Card background(plain->makeFrame(Message::switching, 1.5));
    // The buffer is locked while its bytes are written and unlocked before the rows are compared.
    // The range 0 to 720 covers the whole card, so the pill and dot of the plain frame are painted
    // over, and the null overlay puts no new pill there.
    background.buffer()->lockBaseAddress(0);
    plain->drawBackground(*plain->renderAurora(1.5), background.buffer()->baseAddress(),
                          background.buffer()->bytesPerRow(), 0, 720, nullptr);
    background.buffer()->unlockBaseAddress(0);
    // The fault must take the dot away with the pill: a dot left on the card would make its rows
    // differ from the bare background.
    for (std::int64_t row = 0; row < 720; ++row) {
        ASSERT_TRUE(card.sameRow(background, row)) << "row " << row;
    }
}

TEST(PlaceholderFrame, CardsOfOddSizesRenderWhole) {
    // 1282 and 641 leave 2 and 1 when divided by four, and a side of 3 is less than four, so a
    // quarter of it rounds down to zero. Each size must still give a frame of exactly the size
    // asked for.
    for (auto [width, height] :
         {std::pair<std::int64_t, std::int64_t>{1282, 722}, {641, 359}, {3, 3}, {100, 50}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        auto placeholder = Placeholder::create(width, height, cardPalette);
        ASSERT_NE(placeholder, nullptr);
        Card card(placeholder->makeFrame(Message::openApp, 0.5));
        ASSERT_TRUE(card.valid());
        EXPECT_EQ(card.width(), width);
        EXPECT_EQ(card.height(), height);
    }
}

}  // namespace
}  // namespace placeholder
