// The message pills: texts, font, geometry on the card, translucency and the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TestCard.h"
#include "placeholder/Text.h"

namespace placeholder {
namespace {

using testsupport::Card;

TEST(PillText, IsTheMessagesOwnWithOneEllipsisCharacter) {
    EXPECT_EQ(messageText(Message::openApp), "Open Travenly Cam to start your video");
    // The three escaped bytes are the UTF-8 form of one ellipsis character, so a text ending in
    // three full stops would fail here.
    EXPECT_EQ(messageText(Message::switching), "Switching camera\xE2\x80\xA6");
}

TEST(PillText, UsesTheBoldSystemSans) {
    const PillFont& font = pillFont();
    EXPECT_TRUE(font.emphasizedSystemFont);
    EXPECT_EQ(font.family, "DejaVu Sans");
    const std::optional<TextLine> line = TextLine::layOut("Switching camera\xE2\x80\xA6");
    // Layout returns an optional, so the test stops here when there is no line rather than reading
    // the bounds of nothing.
    ASSERT_TRUE(line.has_value());
    const TextBounds bounds = line->bounds();
    EXPECT_GT(bounds.width, 100);
    EXPECT_LT(bounds.minY, 0);  // the descent, below the baseline
    EXPECT_GT(bounds.height, 30);
    EXPECT_LT(bounds.height, 40);
}

// A card with its pill, and the same card without, so that the pill's pixels show.
struct PillOnCard {
    Message message;
    Card with;
    Card without;
    Pill pill;

    // Draws the same message at the same time with two renderers, one of which cannot make a pill,
    // so a pixel that differs belongs to the pill or its dot and not to the aurora. Both renderers
    // are static: the first call makes them and later calls, from other tests in the process too,
    // reuse them along with the pills they have kept.
    static PillOnCard render(Message message, double seconds = 0) {
        static auto plain = Placeholder::create(1280, 720, cardPalette);
        static auto bare = [] {
            Placeholder::Faults faults;
            faults.noPillSurface = true;
            return Placeholder::create(1280, 720, cardPalette, faults);
        }();
        return PillOnCard{message, Card(plain->makeFrame(message, seconds)),
                          Card(bare->makeFrame(message, seconds)), *plain->messagePill(message)};
    }

    // Compares all four channels exactly, so even the faintest blend at the capsule's edge counts
    // as changed.
    bool changed(std::int64_t x, std::int64_t row) const {
        return with.at(x, row) != without.at(x, row);
    }
};

TEST(PillGeometry, LiesOnRows558To630AndIsCentredAcross) {
    std::int64_t widths[2] = {};
    for (Message message : {Message::openApp, Message::switching}) {
        SCOPED_TRACE(std::string(messageText(message)));
        const PillOnCard card = PillOnCard::render(message);
        // Here -1 means that no changed pixel has been met yet. The bottom is exclusive, one past
        // the last changed row, so bottom minus top is the height: 630 - 558 = 72.
        std::int64_t top = -1;
        std::int64_t bottom = -1;
        for (std::int64_t row = 0; row < 720; ++row) {
            for (std::int64_t x = 0; x < 1280; ++x) {
                if (card.changed(x, row)) {
                    top = top < 0 ? row : top;
                    bottom = row + 1;
                    // One changed pixel is enough to count the row, so the rest of it is skipped.
                    break;
                }
            }
        }
        EXPECT_EQ(top, 558);
        EXPECT_EQ(bottom, 630);
        // Across the middle row the capsule is at its widest.
        std::int64_t left = -1;
        std::int64_t right = -1;
        for (std::int64_t x = 0; x < 1280; ++x) {
            // Row 594 is 558 + 36, half the pill's height down from its top.
            if (card.changed(x, 594)) {
                left = left < 0 ? x : left;
                right = x + 1;
            }
        }
        const std::int64_t width = right - left;
        EXPECT_GE(width, 96);
        // (1280 - W) / 2, halves away from zero.
        EXPECT_EQ(left, (1280 - width + 1) / 2);
        // The frame must agree with the pixels found. Integer division gives the rounding: a pill
        // 501 wide has (1280 - 501 + 1) / 2 = 390 for an exact 389.5, while one 500 wide has 781 /
        // 2 = 390, which is exact.
        EXPECT_EQ(card.pill.frame.x, left);
        // The frame's y counts from the bottom of the card, unlike the rows here: 720 - 630 = 90.
        EXPECT_EQ(card.pill.frame.y, 90);
        EXPECT_EQ(card.pill.frame.width, width);
        EXPECT_EQ(card.pill.frame.height, 72);
        EXPECT_EQ(card.pill.image.width(), width);
        EXPECT_EQ(card.pill.image.height(), 72);
        widths[message == Message::openApp ? 0 : 1] = width;
    }
    // The longer text must give the wider pill, which a fixed width would not.
    EXPECT_GT(widths[0], widths[1]);
}

TEST(PillGeometry, OutsideTheCapsuleTheAuroraShowsUnchanged) {
    for (Message message : {Message::openApp, Message::switching}) {
        SCOPED_TRACE(std::string(messageText(message)));
        const PillOnCard card = PillOnCard::render(message);
        const auto x = static_cast<std::int64_t>(card.pill.frame.x);
        const auto w = static_cast<std::int64_t>(card.pill.frame.width);
        // The corners of the pill's box lie outside its half-circle ends.
        for (auto [px, row] : {std::pair{x, 558L},
                               {x + 5, 560L},
                               {x + w - 1, 629L},
                               {x + w - 6, 627L},
                               {x, 629L},
                               {x + w - 1, 558L}}) {
            // The ends have a radius of 36, half the height. The centre of pixel (x + 5, 560) lies
            // 30.5 across and 33.5 up from the left end's centre at (x + 36, 594), about 45 away
            // and so clear of the curve. The points on the right mirror those on the left.
            EXPECT_FALSE(card.changed(px, row)) << px << "," << row;
        }
        // Just inside the ends, on the middle row, it is drawn.
        EXPECT_TRUE(card.changed(x + 1, 594));
        EXPECT_TRUE(card.changed(x + w - 2, 594));
    }
}

TEST(PillGeometry, InsideTheCapsuleTheAuroraShowsThroughFaintly) {
    const PillOnCard card = PillOnCard::render(Message::openApp, 4);
    const auto x = static_cast<std::int64_t>(card.pill.frame.x);
    // Between the capsule's end and the dot, and right of the text.
    for (auto [px, row] : {std::pair{x + 14, 594L},
                           {x + 40, 565L},
                           {x + static_cast<std::int64_t>(card.pill.frame.width) - 12, 600L}}) {
        // The point at x + 40 shares the dot's centre column but lies near the pill's top, far
        // above the dot, so only the pill's white covers it.
        const auto under = card.without.at(px, row);
        const auto over = card.with.at(px, row);
        // The loop covers blue, green and red. A channel of 100 beneath should come out near 217 +
        // 100 * 38 / 255 = 231.9, and the tolerance of 1 leaves room for rounding to whole values.
        for (int c = 0; c < 3; ++c) {
            // White at alpha 0.85 (217 of 255) over what lies beneath.
            EXPECT_NEAR(over[c], 217 + under[c] * 38.0 / 255, 1.0) << px << "," << row;
        }
        // The card stays opaque under the translucent pill: 217 + 255 * 38 / 255 = 255.
        EXPECT_EQ(over[3], 255);
    }
}

TEST(PillGeometry, TextStartsAt64AndSitsInTheMiddle) {
    for (Message message : {Message::openApp, Message::switching}) {
        SCOPED_TRACE(std::string(messageText(message)));
        const PillOnCard card = PillOnCard::render(message);
        const auto x = static_cast<std::int64_t>(card.pill.frame.x);
        // Ink: the violet's red (61) far below the pill's.
        std::int64_t inkLeft = 1280;
        // The starting values lie at the opposite extremes, so the first ink pixel replaces them.
        // If no ink is found, the left edge stays at 1280 and the upper limit on it below fails.
        std::int64_t inkTop = 720;
        std::int64_t inkBottom = 0;
        for (std::int64_t row = 558; row < 630; ++row) {
            // The scan starts past the dot, which ends at 40 + 9 = 49 at time 0, yet 8 pixels
            // before the text is due at 64, so text that starts too early is still caught.
            for (std::int64_t px = x + 56; px < x + card.pill.frame.width; ++px) {
                // Index 2 is red, because a card's pixels are read as B, G, R, A.
                if (card.with.at(px, row)[2] < 150) {
                    inkLeft = std::min(inkLeft, px);
                    inkTop = std::min(inkTop, row);
                    inkBottom = std::max(inkBottom, row + 1);
                }
            }
        }
        EXPECT_GE(inkLeft, x + 64);
        EXPECT_LE(inkLeft, x + 68);  // the first letter's side bearing
        // Capitals and descenders of a 30-pixel line, well inside the pill's 72 rows.
        EXPECT_GE(inkTop, 558 + 10);
        EXPECT_LE(inkBottom, 630 - 8);
    }
}

TEST(PillCache, EachMessageIsRenderedOnceAndReused) {
    auto placeholder = Placeholder::create(1280, 720, cardPalette);
    // Creating the renderer draws no pill; the first request for a message does.
    EXPECT_EQ(PlaceholderProbe::pillCount(*placeholder), 0u);
    const std::optional<Pill> first = placeholder->messagePill(Message::switching);
    ASSERT_TRUE(first.has_value());
    for (int frame = 0; frame < 3; ++frame) {
        placeholder->makeFrame(Message::switching, frame / 30.0);
    }
    const std::optional<Pill> again = placeholder->messagePill(Message::switching);
    // Compares the addresses of the pixels, not their values, so a second pill with identical
    // contents would fail.
    EXPECT_EQ(again->image.data(), first->image.data());  // the same pixels, not drawn anew
    EXPECT_EQ(again->frame.x, first->frame.x);
    EXPECT_EQ(again->frame.width, first->frame.width);
    // Two direct requests and three frames have left one entry, so makeFrame and messagePill share
    // the same cache.
    EXPECT_EQ(PlaceholderProbe::pillCount(*placeholder), 1u);
    // A frame alone is enough to add the other message's pill.
    placeholder->makeFrame(Message::openApp, 0);
    EXPECT_EQ(PlaceholderProbe::pillCount(*placeholder), 2u);
    EXPECT_NE(placeholder->messagePill(Message::openApp)->image.data(), first->image.data());
}

TEST(PillGeometry, OnNarrowerCardsThePillStaysCentred) {
    // 1282 and 1281 differ in parity, so whatever whole width the pill has, one of them leaves
    // half a pixel to round.
    for (std::int64_t width : {1282, 1281, 900}) {
        SCOPED_TRACE(std::to_string(width));
        auto placeholder = Placeholder::create(width, 722, cardPalette);
        const std::optional<Pill> pill = placeholder->messagePill(Message::openApp);
        ASSERT_TRUE(pill.has_value());
        const double exact = (static_cast<double>(width) - pill->frame.width) / 2;
        // Adding 0.5 before floor takes halves up: a pill 500 wide on a card of 1281 has an exact
        // x of 390.5 and must be placed at 391.
        EXPECT_EQ(pill->frame.x, std::floor(exact + 0.5));
    }
}

}  // namespace
}  // namespace placeholder
