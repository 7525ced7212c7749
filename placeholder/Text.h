#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "placeholder/GraphicsHandles.h"

namespace placeholder {

// The line's typographic bounds, from the start of its baseline: the advance width, and ascent
// plus descent as the height; minY is the negative descent. In pixels, y upwards.
struct TextBounds {
    double minX;
    double minY;
    double width;
    double height;
};

// The pill's font: the emphasized system font, or the fallback by name, at 30 pixels.
struct PillFont {
    std::string family;
    bool emphasizedSystemFont;  // false: the fallback "Helvetica-Bold"
};

// The bold face of the system's user-interface sans family, or "Helvetica-Bold" when the system
// has no bold face of it. Either is then matched to the installed fonts by fontconfig. Chosen
// once for the process, on first use; thread-safe.
const PillFont& pillFont();

// One line of text laid out in the pill's font, for drawing with Cairo.
class TextLine {
  public:
    // None when the text engine cannot lay the text out.
    static std::optional<TextLine> layOut(std::string_view text);

    TextBounds bounds() const { return bounds_; }

    // Draws the line in the current source colour, its baseline starting at (x, baseline) in
    // the surface's coordinates (origin top-left, y downwards).
    void draw(cairo_t* cairo, double x, double baseline) const;

  private:
    TextLine(GObject<PangoFontMap> fontMap, GObject<PangoContext> context,
             GObject<PangoLayout> layout, TextBounds bounds);

    // Fixed after construction.
    GObject<PangoFontMap> fontMap_;
    GObject<PangoContext> context_;
    GObject<PangoLayout> layout_;
    TextBounds bounds_;
};

}  // namespace placeholder
