#include "placeholder/Text.h"

#include <pango/pangocairo.h>

namespace placeholder {
namespace {

constexpr int kFontPixels = 30;

// The family that fontconfig resolves the user-interface sans to, if it has a bold face.
std::optional<std::string> boldSystemSansFamily() {
    FcPatternHandle pattern(FcPatternCreate());
    if (!pattern) {
        return std::nullopt;
    }
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddDouble(pattern.get(), FC_PIXEL_SIZE, kFontPixels);
    if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) {
        return std::nullopt;
    }
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternHandle match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match || result != FcResultMatch) {
        return std::nullopt;
    }
    FcChar8* family = nullptr;
    int weight = 0;
    if (FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch ||
        FcPatternGetInteger(match.get(), FC_WEIGHT, 0, &weight) != FcResultMatch ||
        weight < FC_WEIGHT_BOLD) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(family));
}

}  // namespace

const PillFont& pillFont() {
    static const PillFont font = [] {
        if (auto family = boldSystemSansFamily()) {
            return PillFont{std::move(*family), true};
        }
        // "Helvetica-Bold" names the bold face of the Helvetica family; fontconfig's aliases
        // give its metric twin where Helvetica itself is missing.
        return PillFont{"Helvetica", false};
    }();
    return font;
}

std::optional<TextLine> TextLine::layOut(std::string_view text) {
    // Chosen before any font map exists: a new font map starts fontconfig on a thread of its
    // own, which must find it set up already.
    const PillFont& font = pillFont();
    GObject<PangoFontMap> fontMap(pango_cairo_font_map_new());
    if (!fontMap) {
        return std::nullopt;
    }
    GObject<PangoContext> context(pango_font_map_create_context(fontMap.get()));
    if (!context) {
        return std::nullopt;
    }
    // Unhinted outlines at fractional positions: the line measures and looks the same at any
    // place on the card.
    CairoFontOptions options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context.get(), options.get());
    pango_context_set_round_glyph_positions(context.get(), FALSE);

    FontDescription description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.family.c_str());
    pango_font_description_set_weight(description.get(), PANGO_WEIGHT_BOLD);
    pango_font_description_set_absolute_size(description.get(), kFontPixels * PANGO_SCALE);

    GObject<PangoLayout> layout(pango_layout_new(context.get()));
    if (!layout) {
        return std::nullopt;
    }
    pango_layout_set_font_description(layout.get(), description.get());
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
    if (line == nullptr) {
        return std::nullopt;
    }
    PangoRectangle logical{};
    pango_layout_line_get_extents(line, nullptr, &logical);
    // Pango measures y downwards from the baseline: the logical box's top is minus the ascent.
    const double scale = PANGO_SCALE;
    const double descent = (logical.y + logical.height) / scale;
    const TextBounds bounds{logical.x / scale, -descent, logical.width / scale,
                            logical.height / scale};
    return TextLine(std::move(fontMap), std::move(context), std::move(layout), bounds);
}

TextLine::TextLine(GObject<PangoFontMap> fontMap, GObject<PangoContext> context,
                   GObject<PangoLayout> layout, TextBounds bounds)
    : fontMap_(std::move(fontMap)),
      context_(std::move(context)),
      layout_(std::move(layout)),
      bounds_(bounds) {}

void TextLine::draw(cairo_t* cairo, double x, double baseline) const {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout_.get(), 0);
    cairo_move_to(cairo, x, baseline);
    pango_cairo_show_layout_line(cairo, line);
}

}  // namespace placeholder

// GCC names the sanitizers by macros, clang by features (the fuzz tree is built with clang).
#if defined(__SANITIZE_ADDRESS__)
#define TRAVENLY_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRAVENLY_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TRAVENLY_RACE_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRAVENLY_RACE_CHECKED 1
#endif
#endif

#if defined(TRAVENLY_LEAK_CHECKED)
// Under the leak checker: fontconfig and Pango keep their caches for the process's life in forms
// the checker cannot follow (fontconfig links its objects by offsets, not pointers), so what
// they allocate is not reported. This file is linked wherever the pills are drawn.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\n";
}
#endif

#if defined(TRAVENLY_RACE_CHECKED)
// Under the race detector: each Pango font map sorts fonts on a thread of its own and hands
// fontconfig and HarfBuzz objects to it through GLib's queues, which lock with bare futexes the
// detector cannot see. Accesses inside those libraries are therefore not reported. GLib also
// makes a lock's POSIX lock on first use and publishes it with its own atomics: the sorting thread
// taking a lock that ours made looks like a race on the new lock, with only GLib's frames in the
// sorting thread's stack.
extern "C" const char* __tsan_default_suppressions() {
    return "race:g_rw_lock_\n"
           "race:g_rec_mutex_\n"
           "race:libharfbuzz.so\n"
           "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n";
}
#endif
