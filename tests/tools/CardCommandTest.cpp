// travenly-cam-card: its arguments, its errors (exit status 2) and the PNG it writes.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CardCommand.h"

namespace card {
namespace {

const std::string kOutputDir = TRAVENLY_TEST_OUTPUT_DIR;

TEST(CardCommand, ReadsMessageTimeOutputAndSize) {
    const Parsed parsed = parseArguments(
        {"--message", "switching", "--time", "0.3125", "--out", "x.png", "--size", "641x359"});
    // Stops the test before an empty request is dereferenced, and prints the parser's own error.
    ASSERT_TRUE(parsed.request.has_value()) << parsed.error;
    EXPECT_EQ(parsed.request->message, placeholder::Message::switching);
    // 0.3125 is 5/16, which a double holds exactly, so plain equality is enough.
    EXPECT_EQ(parsed.request->seconds, 0.3125);
    EXPECT_EQ(parsed.request->out, "x.png");
    EXPECT_EQ(parsed.request->width, 641);
    EXPECT_EQ(parsed.request->height, 359);
    // The options come in another order and --size is left out, which gives 1280 x 720.
    const Parsed defaults =
        parseArguments({"--out", "y.png", "--time", "2", "--message", "openApp"});
    ASSERT_TRUE(defaults.request.has_value()) << defaults.error;
    EXPECT_EQ(defaults.request->width, 1280);
    EXPECT_EQ(defaults.request->height, 720);
}

TEST(CardCommand, BadArgumentsExitWithStatus2) {
    const std::string out = kOutputDir + "/never.png";
    // 1e999 is past the largest double, about 1.8e308. The sizes fail for a missing x, a zero
    // width and a negative height. The last row is well formed and fails only when the card is
    // written, with the same status.
    const std::vector<std::vector<std::string>> cases = {
        {"--message", "hello", "--time", "0", "--out", out},
        {"--message", "openApp", "--time", "soon", "--out", out},
        {"--message", "openApp", "--time", "1e999", "--out", out},
        {"--message", "openApp", "--time", "0", "--out", out, "--size", "1280"},
        {"--message", "openApp", "--time", "0", "--out", out, "--size", "0x720"},
        {"--message", "openApp", "--time", "0", "--out", out, "--size", "12x-3"},
        {"--message", "openApp", "--time", "0"},
        {"--message", "openApp", "--time", "0", "--out"},
        {"--colour", "red"},
        {"--message", "openApp", "--time", "0", "--out", kOutputDir + "/no/such/dir/card.png"},
    };
    for (const auto& arguments : cases) {
        std::string joined;
        for (const auto& a : arguments) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        EXPECT_EQ(run(arguments), 2);
    }
    // The cases that name this path must fail before they create the file.
    EXPECT_EQ(std::fopen(out.c_str(), "r"), nullptr);
}

TEST(CardCommand, WritesTheCardAsAnRgbaPng) {
    const std::string out = kOutputDir + "/card.png";
    // Removes a card left by an earlier run, so the PNG read below can only come from this one.
    std::remove(out.c_str());
    ASSERT_EQ(run({"--message", "openApp", "--time", "0", "--out", out, "--size", "640x360"}), 0);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> png(
        cairo_image_surface_create_from_png(out.c_str()), &cairo_surface_destroy);
    // Cairo reports a failed load through an error surface, not a null pointer, so the status
    // comes before any use of the pixels.
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png.get()), 640);
    EXPECT_EQ(cairo_image_surface_get_height(png.get()), 360);
    // The top-left corner is the ground, opaque.
    const unsigned char* p = cairo_image_surface_get_data(png.get());
    // Cairo keeps a pixel as a native 32-bit word, so on a little-endian machine the bytes read
    // blue, green, red, alpha: this ground is red 255, green 247, blue 240.
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{240, 247, 255, 255}));
}

}  // namespace
}  // namespace card
